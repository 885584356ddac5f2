// The session store on a file system that cannot take a write: a full one
// and a read-only one, made for the test with a 64 KiB tmpfs in a private
// mount namespace (root only; elsewhere the cases are skipped). QSettings
// commits its temporary file without looking at the flush: the store's own
// format writes and syncs, so that the write is refused, the stored session
// stays whole and the failure is said once.
#include "confighelper/initconfig.h"
#include "config/tessavidconfig.h"
#include "smallfilesystem.h"
#include "utils/morlentcryptodatamanager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Messages of one type while it lives.
struct Captured
{
    static QStringList &lines()
    {
        static QStringList l;
        return l;
    }
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &msg)
    {
        if (type == QtCriticalMsg)
            lines() << msg;
    }
    QtMessageHandler previous;
    Captured() : previous(qInstallMessageHandler(&Captured::handler)) { lines().clear(); }
    ~Captured() { qInstallMessageHandler(previous); }
};

} // namespace

class TestCryptoStoreDisk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
        SmallFileSystem::privateMounts();
    }

    void unwritable_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("said");
        QTest::newRow("full") << "full" << "no space left on device";
        QTest::newRow("read-only") << "read-only" << "read-only file system";
    }

    void unwritable()
    {
        QFETCH(QString, fault);
        QFETCH(QString, said);
        if (!SmallFileSystem::privateMounts())
            QSKIP("needs root and a private mount namespace");
        QTemporaryDir home;
        QVERIFY(home.isValid());
        qputenv("ALLUSERSPROFILE", QFile::encodeName(home.path()));
        const QString store = TessavidConfig().sessionFile();
        const QString folder = QFileInfo(store).absolutePath();
        QVERIFY(QDir().mkpath(folder));
        SmallFileSystem small(folder, "64k");
        QVERIFY(small.mounted());
        const QVariantMap first{{"idSession", "SID-1"}, {"login", "u.42"}};
        const QVariantMap second{{"idSession", "SID-2"}, {"login", "u.42"}};
        QVERIFY(MorlentCryptoDataManager().setSessionData(first));
        const QByteArray before = contentOf(store);
        QVERIFY(!before.isEmpty());
        QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);

        QVERIFY(small.fault(fault));
        if (fault == "full")
            files << "filler";
        files.sort();
        {
            Captured critical;
            QVERIFY(!MorlentCryptoDataManager().setSessionData(second));
            QVERIFY(!MorlentCryptoDataManager().setSessionData(second));
            QCOMPARE(contentOf(store), before);
            QStringList after = QDir(folder).entryList(QDir::Files | QDir::Hidden);
            after.sort();
            QCOMPARE(after, files);
            QCOMPARE(MorlentCryptoDataManager().sessionData(), first);
            const QStringList lines = Captured::lines().filter(QStringLiteral("FILE %1 : %2").arg(store, said));
            QVERIFY2(lines.size() == 1, qPrintable(Captured::lines().join('\n')));
        }

        QVERIFY(small.mend(fault));
        QVERIFY(MorlentCryptoDataManager().setSessionData(second));
        QCOMPARE(MorlentCryptoDataManager().sessionData(), second);
    }
};

QTEST_GUILESS_MAIN(TestCryptoStoreDisk)
#include "tst_cryptostoredisk.moc"
