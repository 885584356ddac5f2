// The writers of the files the programs keep, on a file system that cannot
// take the write: a full one and a read-only one, made for the test with a
// 64 KiB tmpfs in a private mount namespace (root only; elsewhere the cases
// are skipped). Every writer keeps the old file whole (never an empty one in
// its place), leaves no temporary file, tells its caller, and the log says
// the failure once with the file and the system's error, and its end once a
// write succeeds again.
#include "confighelper/ownerfile.h"
#include "confighelper/settingswriter.h"
#include "logcapture.h"
#include "agedfile.h"
#include "smallfilesystem.h"
#include "versions/appversionmanager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <sys/stat.h>

// A writer: writes its file at the path, true when it did.
using Write = std::function<bool(const QString &path)>;
Q_DECLARE_METATYPE(Write)

namespace {

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace

class TestFileWriters : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { SmallFileSystem::privateMounts(); }

    // What a written file looks like without a fault: whole, with its mode.
    void writesWhole()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("kept");
        QVERIFY(brass::OwnerFile::writeAtomic(path, "first", nullptr));
        QCOMPARE(modeOf(path), 0600);
        QVERIFY(brass::OwnerFile::writeAtomic(path, "second", nullptr, 0640));
        QCOMPARE(contentOf(path), QByteArray("second"));
        QCOMPARE(modeOf(path), 0640);
        QString error;
        QVERIFY(!brass::OwnerFile::createExclusive(path, "third", &error));
        QCOMPARE(contentOf(path), QByteArray("second"));
        QVERIFY(QFile::link(path, dir.filePath("link")));
        QVERIFY(!brass::OwnerFile::writeAtomic(dir.filePath("link"), "fourth", &error));
        QCOMPARE(error, QString("refused: not a regular file"));
        QCOMPARE(contentOf(path), QByteArray("second"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::System).size(), 2);
    }

    // A program killed between a write's temporary file and its rename
    // leaves that file beside the kept one. The first write of a file in a
    // process removes those of that file a minute old (younger ones may be
    // another process's write in progress), nothing else of the folder, and
    // later writes do not look again.
    void leftoversRemovedAtTheFirstWrite()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString kept = dir.filePath("kept");
        const QString created = dir.filePath("created");
        const QStringList gone = {kept + ".tmp-aB3dE9", created + ".tmp-Qq11Rr"};
        // A neighbour named as an earlier version named its temporary
        // files may be a person's copy (a backup, say): left alone.
        const QStringList stay = {kept + ".tmp-Fresh1", dir.filePath("other.tmp-aB3dE9"), kept + ".aB3dE9",
                                  kept + ".backup", kept + ".tmp-abc", kept + ".tmp-ab-d_9", kept + ".tmp-aB3dE9x"};
        for (const QString &name : gone + stay)
            QVERIFY2(writeAgedFile(name, "cut", name.endsWith("Fresh1") ? 5 : 120), qPrintable(name));
        LogCapture log(QtInfoMsg);
        QVERIFY(brass::OwnerFile::writeAtomic(kept, "first", nullptr));
        QVERIFY(brass::OwnerFile::createExclusive(created, "made", nullptr));
        for (const QString &name : gone)
            QVERIFY2(!QFile::exists(name), qPrintable(name));
        for (const QString &name : stay)
            QVERIFY2(QFile::exists(name), qPrintable(name));
        QCOMPARE(contentOf(kept), QByteArray("first"));
        QCOMPARE(contentOf(created), QByteArray("made"));
        QVERIFY(log.contains(kept + ".tmp-aB3dE9 : left by a write cut off, removed"));
        const QString later = kept + ".tmp-Zz99Yy";
        QVERIFY(writeAgedFile(later, "cut", 120));
        QVERIFY(brass::OwnerFile::writeAtomic(kept, "second", nullptr));
        QVERIFY(QFile::exists(later));
    }

    void unwritable_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("file"); // the file written, in the folder
        QTest::addColumn<QByteArray>("old"); // what is there before (null: nothing)
        QTest::addColumn<Write>("write");
        QTest::addColumn<QByteArray>("written"); // a part of what a write that succeeds leaves

        const Write atomic = [](const QString &path) {
            QString error;
            return brass::OwnerFile::writeAtomic(path, "new content", &error);
        };
        const Write exclusive = [](const QString &path) {
            QString error;
            return brass::OwnerFile::createExclusive(path, "{\"services\": []}", &error);
        };
        const Write settings = [](const QString &path) {
            QString error;
            return brass::SettingsWriter::setValues(path, {{"INIT/locale", "ru_RU"}}, &error);
        };
        const Write version = [](const QString &path) {
            return brass::AppVersionManager::saveCurrentVersions(QFileInfo(path).absolutePath(), "filewriters");
        };
        const QByteArray ini = "[INIT]\nlocale=en_US\nkeep=1\n[LOGS]\nkeepLogsDays=30\n";
        for (const QString &fault : QStringList{"full", "read-only"}) {
            const QByteArray tag = fault.toLatin1();
            QTest::newRow(tag + " owner file") << fault << "token" << QByteArray("old content") << atomic
                                               << QByteArray("new content");
            QTest::newRow(tag + " run queue") << fault << "services.q" << QByteArray() << exclusive
                                              << QByteArray("services");
            QTest::newRow(tag + " settings") << fault << "morlentconfig.conf" << ini << settings
                                             << QByteArray("locale=ru_RU");
            QTest::newRow(tag + " version file") << fault << "filewriters.ver" << QByteArray("{\"old\": 1}")
                                                 << version << QByteArray("brasscore");
        }
    }

    // The write fails twice and the old file stays as it was, with nothing
    // beside it; the log names the file and the system's error once. Once
    // there is room (or the file system is writable again) the write takes.
    void unwritable()
    {
        QFETCH(QString, fault);
        QFETCH(QString, file);
        QFETCH(QByteArray, old);
        QFETCH(Write, write);
        QFETCH(QByteArray, written);
        if (!SmallFileSystem::privateMounts())
            QSKIP("needs root and a private mount namespace");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath("small");
        QVERIFY(QDir().mkpath(folder));
        SmallFileSystem small(folder, "64k");
        QVERIFY(small.mounted());
        const QString path = folder + '/' + file;
        if (!old.isNull()) {
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            QCOMPARE(out.write(old), qint64(old.size()));
            out.close();
            QVERIFY(out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }
        QStringList before = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
        QVERIFY(small.fault(fault));
        if (fault == "full")
            before << "filler";
        before.sort();

        const QString said = fault == "full" ? "no space left on device" : "read-only file system";
        {
            LogCapture critical(QtCriticalMsg);
            QVERIFY(!write(path));
            QVERIFY(!write(path));
            QCOMPARE(contentOf(path), old.isNull() ? QByteArray() : old);
            QCOMPARE(QFileInfo::exists(path), !old.isNull());
            QStringList after = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
            after.sort();
            QCOMPARE(after, before);
            const QString line = QStringLiteral("FILE %1 : %2 (").arg(path, said);
            int times = 0;
            for (const QString &message : critical.messages())
                times += message.startsWith(line) ? 1 : 0;
            QVERIFY2(times == 1, qPrintable(critical.messages().join('\n')));
        }

        QVERIFY(small.mend(fault));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^FILE " + QRegularExpression::escape(path) + " : writable again"));
        QVERIFY(write(path));
        QVERIFY2(contentOf(path).contains(written), contentOf(path).constData());
        QVERIFY(modeOf(path) & 0600);
        QCOMPARE(modeOf(path) & 0137, 0);
    }
};

QTEST_GUILESS_MAIN(TestFileWriters)
#include "tst_filewriters.moc"
