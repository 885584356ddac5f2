// A register's note and journal on a file system that cannot take them: a
// full one and a read-only one, made for the test with a 64 KiB tmpfs in a
// private mount namespace (root only; elsewhere the cases are skipped). The
// write is refused with what kept it, the files stay as they were (never an
// empty file in their place, which the next start would move aside as
// damaged), and the note is written once there is room.
#include "processing/documentnote.h"
#include "agedfile.h"
#include "smallfilesystem.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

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

// The registers' folder on a small file system of its own, the notes kept
// there for the test's time.
struct SmallRegisters
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("registers"));
    std::optional<SmallFileSystem> small;

    bool make(const QByteArray &size)
    {
        if (!dir.isValid() || !QDir().mkpath(folder))
            return false;
        small.emplace(folder, size);
        if (!small->mounted())
            return false;
        DocumentNote::setFolder(folder);
        return true;
    }
};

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
        SmallRegisters registers;
        QVERIFY(registers.make("64k"));
        const QString &folder = registers.folder;
        SmallFileSystem &small = *registers.small;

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
        // remembered with the new request entered as begun, the new one
        // stored. The journal's step may fit in the space its file holds;
        // the note that would follow it cannot, so the step is taken back,
        // however often the register tries: the journal stays of one time
        // with the note on the disk and never names the request refused
        // before the storage was asked.
        for (int i = 0; i < 3; ++i) {
            const DocumentNote earlier = DocumentNote::load(kKey);
            QCOMPARE(earlier.taskId, QString("first"));
            QVERIFY(earlier.pastFrom != DocumentNote::kKnowsNone);
            QVERIFY(!earlier.pastOf("next"));
            DocumentNote next = begun("next", 11);
            next.pastFrom = earlier.pastFrom;
            next.remember(earlier, 11, true);
            next.remember(DocumentNote::Past{"next", 0x16, 11, 0, false, QString(), -1, QString(), 0});
            QString why;
            QVERIFY(!DocumentNote::store(kKey, next, &why));
            QCOMPARE(why, said);
            // What it remembered is kept for its next try.
            QCOMPARE(next.past.added.size(), 2);
        }
        QCOMPARE(contentOf(note), noteBefore);
        QCOMPARE(contentOf(journal), journalBefore);
        QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        names.removeAll("filler");
        names.sort();
        QCOMPARE(names, QStringList({QFileInfo(journal).fileName(), QFileInfo(note).fileName()}));
        // What the register reads is the note of the document made.
        const DocumentNote read = DocumentNote::load(kKey);
        QCOMPARE(read.taskId, QString("first"));
        QVERIFY(read.pastOf("earlier"));
        QVERIFY(!read.pastOf("first"));
        QVERIFY(!read.pastOf("next"));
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

    // The journal's whole rewrite (once it holds twice the entries kept)
    // on a file system that cannot take it: the document is refused with
    // what kept it, the file stays as it was, every entry it held is still
    // known and vouched for; once there is room, the next try writes it
    // anew with the entries kept, the newest among them.
    void rewriteUnwritable_data() { unwritable_data(); }

    void rewriteUnwritable()
    {
        QFETCH(QString, fault);
        QFETCH(QString, said);
        if (!SmallFileSystem::privateMounts())
            QSKIP("needs root and a private mount namespace");
        SmallRegisters registers;
        QVERIFY(registers.make("1m"));
        const QString &folder = registers.folder;
        SmallFileSystem &small = *registers.small;
        const QString journal = DocumentNote::journalName(kKey);
        // Each document remembers 49 requests beside the note it replaces,
        // so that the journal's file, written whole at the first, holds
        // just under twice the entries kept after 40 documents.
        const auto nextDocument = [](int k) {
            const DocumentNote earlier = DocumentNote::load(kKey);
            DocumentNote next = begun(QString("doc-%1").arg(k), quint32(k * 50));
            // As the register begins a document: vouching from its own on
            // when the earlier note vouched for nothing (none at the first).
            next.pastFrom = earlier.pastFrom == DocumentNote::kKnowsNone ? next.lastDoc + 1 : earlier.pastFrom;
            for (int i = 0; i < 49; ++i)
                next.remember(DocumentNote::Past{QString("req-%1-%2").arg(k).arg(i), 0x15, quint32(k * 50 + i),
                                                 quint32(k * 50 + i + 1), true, "m", i, "d"});
            next.remember(earlier, quint32(k * 50), true);
            return next;
        };
        for (int k = 0; k < 40; ++k) {
            DocumentNote next = nextDocument(k);
            QVERIFY(DocumentNote::store(kKey, next));
        }
        const QByteArray before = contentOf(journal);
        // The first written whole (a head and its 49 entries), 39 steps.
        QCOMPARE(before.count('\n'), 1 + 49 + 39);
        const QList<DocumentNote::Past> kept = DocumentNote::load(kKey).pastEntries();
        QCOMPARE(kept.size(), DocumentNote::kPastKept);
        const quint32 vouched = DocumentNote::load(kKey).pastFrom;
        QVERIFY(vouched != DocumentNote::kKnowsNone);

        QVERIFY(small.fault(fault));
        for (int i = 0; i < 2; ++i) {
            DocumentNote next = nextDocument(40);
            QString why;
            QVERIFY(!DocumentNote::store(kKey, next, &why));
            QCOMPARE(why, said);
        }
        QCOMPARE(contentOf(journal), before);
        const DocumentNote read = DocumentNote::load(kKey);
        QCOMPARE(read.taskId, QString("doc-39"));
        QCOMPARE(read.pastEntries(), kept);
        QCOMPARE(read.pastFrom, vouched);

        QVERIFY(small.mend(fault));
        DocumentNote next = nextDocument(40);
        QVERIFY(DocumentNote::store(kKey, next));
        // Written whole: a head and one line per entry kept.
        QCOMPARE(contentOf(journal).count('\n'), 1 + DocumentNote::kPastKept);
        const DocumentNote after = DocumentNote::load(kKey);
        QCOMPARE(after.taskId, QString("doc-40"));
        const QList<DocumentNote::Past> entries = after.pastEntries();
        QCOMPARE(entries.size(), DocumentNote::kPastKept);
        QVERIFY(after.pastOf(QString("req-40-48")));
        QVERIFY(after.pastOf(QString("doc-39")));
        QVERIFY(after.pastOf(QString("req-21-0")));
        QVERIFY(!after.pastOf(QString("req-20-48")));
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

    // A process killed while it wrote a note or journal anew leaves the
    // temporary file it was writing beside it. The register's first read
    // in the next process removes those of its own files, leaving a write
    // that may still be in progress (under a minute old), another
    // register's, and a damaged file moved aside for a look by hand.
    void leftoversOfAKilledWriteRemoved()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath("registers");
        QVERIFY(QDir().mkpath(folder));
        DocumentNote::setFolder(folder);
        DocumentNote first = begun("first", 10);
        first.remember(begun("earlier", 9), 10, true);
        QVERIFY(DocumentNote::store(kKey, first));
        const QString note = DocumentNote::fileName(kKey);
        const QString journal = DocumentNote::journalName(kKey);
        QVERIFY(QFile::exists(note) && QFile::exists(journal));
        const QString other = DocumentNote::journalName(QStringLiteral("5##100002"));
        // An earlier version's name for its temporary file is left alone: a
        // copy a person made beside the file may be named so.
        const QStringList gone = {journal + ".tmp-aB3dE9", note + ".tmp-Zx81Qp"};
        const QStringList kept = {journal + ".tmp-Fresh1", other + ".tmp-aB3dE9", note + ".bad-1765800000000",
                                  note + ".backup", journal + ".aB3dE9", note + ".tmp-abc", note + ".tmp-ab-d_9"};
        for (const QString &name : gone + kept)
            QVERIFY2(writeAgedFile(name, "cut", name.endsWith("Fresh1") ? 5 : 120), qPrintable(name));

        QCOMPARE(DocumentNote::load(kKey).taskId, QString("first"));
        for (const QString &name : gone)
            QVERIFY2(!QFile::exists(name), qPrintable(name));
        for (const QString &name : kept)
            QVERIFY2(QFile::exists(name), qPrintable(name));
        QVERIFY(QFile::exists(note) && QFile::exists(journal));
        QVERIFY(DocumentNote::load(kKey).pastOf("earlier"));
    }
};

QTEST_GUILESS_MAIN(TestDocumentNoteDisk)
#include "tst_documentnotedisk.moc"
