// A register's note and journal on a file system that cannot take them: a
// full one and a read-only one, made for the test with a 64 KiB tmpfs in a
// private mount namespace (root only; elsewhere the cases are skipped). The
// write is refused with what kept it, the files stay as they were (never an
// empty file in their place, which the next start would move aside as
// damaged), and the note is written once there is room.
#include "processing/documentnote.h"
#include "smallfilesystem.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kKey = QStringLiteral("5##100001");

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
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

private slots:
    void initTestCase() { SmallFileSystem::privateMounts(); }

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
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath("registers");
        QVERIFY(QDir().mkpath(folder));
        SmallFileSystem small(folder, "64k");
        QVERIFY(small.mounted());
        DocumentNote::setFolder(folder);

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

        QVERIFY(small.fault(fault));
        // The next document cannot be begun: its note is not written, and
        // the store says why. The register tries again as it begins every
        // document: its note and journal read, the note it replaces
        // remembered, the new one stored. The journal is only ever appended
        // to: its step may fit in the space its file holds (one write ahead
        // of the note, as a crash between the two leaves it), never more,
        // however often the register tries: a journal two writes ahead of
        // its note is one of another time, which vouches for nothing.
        for (int i = 0; i < 3; ++i) {
            const DocumentNote earlier = DocumentNote::load(kKey);
            QCOMPARE(earlier.taskId, QString("first"));
            QVERIFY(earlier.pastFrom != DocumentNote::kKnowsNone);
            DocumentNote next = begun("next", 11);
            next.pastFrom = earlier.pastFrom;
            next.remember(earlier, 11, true);
            QString why;
            QVERIFY(!DocumentNote::store(kKey, next, &why));
            QCOMPARE(why, said);
        }
        QCOMPARE(contentOf(note), noteBefore);
        QVERIFY(contentOf(journal).startsWith(journalBefore));
        QVERIFY(contentOf(journal).count('\n') <= journalBefore.count('\n') + 1);
        QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        names.removeAll("filler");
        names.sort();
        QCOMPARE(names, QStringList({QFileInfo(journal).fileName(), QFileInfo(note).fileName()}));
        // What the register reads is the note of the document made.
        const DocumentNote read = DocumentNote::load(kKey);
        QCOMPARE(read.taskId, QString("first"));
        QVERIFY(read.pastOf("earlier"));
        QVERIFY(read.pastFrom != DocumentNote::kKnowsNone);

        QVERIFY(small.mend(fault));
        DocumentNote next = begun("next", 11);
        next.pastFrom = read.pastFrom;
        next.remember(read, 11, true);
        QString none;
        QVERIFY(DocumentNote::store(kKey, next, &none));
        const DocumentNote after = DocumentNote::load(kKey);
        QCOMPARE(after.taskId, QString("next"));
        QVERIFY(after.pastOf("first"));
        QVERIFY(after.pastOf("earlier"));
        QVERIFY(after.pastFrom != DocumentNote::kKnowsNone);
        QVERIFY(QDir(folder).entryList({"*.bad-*"}, QDir::Files).isEmpty());
    }

    // A note or journal is read whole in a buffer of about its size (the
    // read once took a 16 MiB block for a file of a few KiB), and a file
    // past the largest a note may be is read up to that bound only.
    void readFileTakesWhatTheFileHolds_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("expected");
        const int bound = 16 * 1024 * 1024;
        QTest::newRow("empty") << 0 << 0;
        QTest::newRow("a few bytes") << 3 << 3;
        QTest::newRow("a full journal") << 80 * 1024 << 80 * 1024;
        QTest::newRow("at the bound") << bound << bound;
        QTest::newRow("past the bound") << bound + 4096 << bound;
    }

    void readFileTakesWhatTheFileHolds()
    {
        QFETCH(int, size);
        QFETCH(int, expected);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QByteArray content(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            content[i] = char('a' + i % 26);
        QFile file(dir.filePath("journal"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), qint64(size));
        file.close();
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray read = DocumentNote::readFile(file);
        QCOMPARE(read.size(), expected);
        QVERIFY(read == content.left(expected));
        QVERIFY2(read.capacity() <= expected + 8192, qPrintable(QString::number(read.capacity())));
    }
};

QTEST_GUILESS_MAIN(TestDocumentNoteDisk)
#include "tst_documentnotedisk.moc"
