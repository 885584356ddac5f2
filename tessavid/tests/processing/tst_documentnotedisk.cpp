// A register's note and journal on a file system that cannot take them: a
// full one and a read-only one, made for the test with a 64 KiB tmpfs in a
// private mount namespace (root only; elsewhere the cases are skipped). The
// write is refused with what kept it, the files stay as they were (never an
// empty file in their place, which the next start would move aside as
// damaged), and the note is written once there is room.
#include "processing/documentnote.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

const QString kKey = QStringLiteral("5##100001");

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void fill(const QString &file)
{
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return;
    QByteArray block(4096, 'f');
    while (block.size() > 0) {
        if (out.write(block) != block.size())
            block.resize(block.size() / 2);
    }
}

DocumentNote begun(const QString &task, quint32 lastDoc)
{
    DocumentNote note;
    note.taskId = task;
    note.kind = 0x16;
    note.lastDoc = lastDoc;
    note.stage = DocumentNote::Opening;
    return note;
}

} // namespace

class TestDocumentNoteDisk : public QObject
{
    Q_OBJECT

private:
    bool m_mounts = false;
    QScopedPointer<QTemporaryDir> m_dir;
    QString m_folder;

private slots:
    void initTestCase()
    {
        m_mounts = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0
                   && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }

    void cleanup()
    {
        if (!m_folder.isEmpty())
            ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
        m_folder.clear();
        m_dir.reset();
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
        if (!m_mounts)
            QSKIP("needs root and a private mount namespace");
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
        m_folder = m_dir->filePath("registers");
        QVERIFY(QDir().mkpath(m_folder));
        QVERIFY(::mount("tmpfs", QFile::encodeName(m_folder).constData(), "tmpfs", 0, "size=64k,mode=0700") == 0);
        DocumentNote::setFolder(m_folder);

        // A document made: its note, and the journal that knows the one before.
        DocumentNote first = begun("first", 10);
        first.remember(begun("earlier", 9), 10, true);
        QString fault1;
        QVERIFY(DocumentNote::store(kKey, first, &fault1));
        QVERIFY(fault1.isEmpty());
        const QString note = DocumentNote::fileName(kKey);
        const QString journal = DocumentNote::journalName(kKey);
        const QByteArray noteBefore = contentOf(note);
        const QByteArray journalBefore = contentOf(journal);
        QVERIFY(!noteBefore.isEmpty() && !journalBefore.isEmpty());

        if (fault == "full")
            fill(m_folder + "/filler");
        else
            QVERIFY(::mount(nullptr, QFile::encodeName(m_folder).constData(), nullptr, MS_REMOUNT | MS_RDONLY,
                            "size=64k,mode=0700")
                    == 0);
        // The next document cannot be begun: its journal (the first one
        // remembered) and note are not written, and the store says why.
        DocumentNote next = begun("next", 11);
        next.remember(first, 11, true);
        for (int i = 0; i < 2; ++i) {
            QString why;
            QVERIFY(!DocumentNote::store(kKey, next, &why));
            QCOMPARE(why, said);
        }
        QCOMPARE(contentOf(note), noteBefore);
        QCOMPARE(contentOf(journal), journalBefore);
        QStringList names = QDir(m_folder).entryList(QDir::Files | QDir::Hidden);
        names.removeAll("filler");
        names.sort();
        QCOMPARE(names, QStringList({QFileInfo(journal).fileName(), QFileInfo(note).fileName()}));
        // What the register reads is the note of the document made.
        const DocumentNote read = DocumentNote::load(kKey);
        QCOMPARE(read.taskId, QString("first"));
        QVERIFY(read.pastOf("earlier"));
        QVERIFY(read.pastFrom != DocumentNote::kKnowsNone);

        if (fault == "full")
            QVERIFY(QFile::remove(m_folder + "/filler"));
        else
            QVERIFY(::mount(nullptr, QFile::encodeName(m_folder).constData(), nullptr, MS_REMOUNT, "size=64k,mode=0700")
                    == 0);
        QString none;
        QVERIFY(DocumentNote::store(kKey, next, &none));
        const DocumentNote after = DocumentNote::load(kKey);
        QCOMPARE(after.taskId, QString("next"));
        QVERIFY(after.pastOf("first"));
        QVERIFY(QDir(m_folder).entryList({"*.bad-*"}, QDir::Files).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDocumentNoteDisk)
#include "tst_documentnotedisk.moc"
