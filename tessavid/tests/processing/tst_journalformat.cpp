// A register's journal damaged every way a disk or a person damages it,
// read as the next start reads it: the journal proves itself whole, with
// the note that names the write it follows, or the register vouches for no
// request its records do not name (and says which file and why, once); what
// the file still holds of made documents stays known. The journals of the
// earlier releases are read, merged and said.
#include "processing/documentnote.h"
#include "processing/journalformat.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <array>

namespace {

const QString kKey = QStringLiteral("5##100001");
const QString kOther = QStringLiteral("5##100002");
const QString kModule = QStringLiteral("9999078900001234");

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void put(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

QList<QByteArray> linesOf(const QByteArray &bytes)
{
    QList<QByteArray> lines = bytes.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QByteArray joined(const QList<QByteArray> &lines)
{
    QByteArray out;
    for (const QByteArray &line : lines)
        out += line + '\n';
    return out;
}

// The register begins a document as it does: its note and journal read,
// the replaced note remembered as made, the new one stored.
void begin(const QString &key, const QString &task, quint32 lastDoc)
{
    const DocumentNote earlier = DocumentNote::load(key);
    DocumentNote next;
    next.taskId = task;
    next.kind = 0x17;
    next.lastDoc = lastDoc;
    next.stage = DocumentNote::Opening;
    next.fsNumber = kModule;
    next.past = earlier.past;
    next.pastFrom = earlier.pastFrom == DocumentNote::kKnowsNone ? lastDoc + 1 : earlier.pastFrom;
    next.remember(earlier, earlier.lastDoc + 1, true);
    QVERIFY(DocumentNote::store(key, next));
}

// Copies the files of a folder into another (a copy put back, a disk read
// by the next start: a folder this process has not read).
void copyFolder(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    for (const QString &name : QDir(from).entryList(QDir::Files))
        QVERIFY(QFile::copy(from + "/" + name, to + "/" + name));
}

// What the register's history leaves: tasks <prefix>1..8 begun one after
// the other, the journal written whole at the sixth (its file gone while
// the server ran: its own copy written back), so that it holds a head, the
// whole write's five entries and two steps. `older` holds the folder as it
// stood after the sixth.
struct History
{
    QTemporaryDir dir;
    QString folder() const { return dir.filePath("now"); }
    QString older() const { return dir.filePath("older"); }

    void make(const QString &prefix)
    {
        DocumentNote::setFolder(folder());
        for (int i = 1; i <= 8; ++i) {
            if (i == 6)
                QVERIFY(QFile::remove(DocumentNote::journalName(kKey)));
            begin(kKey, prefix + QString::number(i), quint32(10 * i));
            if (i == 6)
                copyFolder(folder(), older());
            if (i <= 3)
                begin(kOther, prefix + "other" + QString::number(i), quint32(10 * i));
        }
    }
};

QStringList said;
void keep(QtMsgType, const QMessageLogContext &, const QString &text)
{
    said << text;
}

quint32 crc32Of(const QByteArray &data)
{
    std::array<quint32, 256> t{};
    for (quint32 n = 0; n < 256; ++n) {
        quint32 c = n;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : data)
        crc = t[(crc ^ uchar(c)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// A line of the earlier line form: CRC-32, a space, the JSON.
QByteArray summed(const QByteArray &json)
{
    return QByteArray::number(crc32Of(json), 16).rightJustified(8, '0') + ' ' + json + '\n';
}

} // namespace

class TestJournalFormat : public QObject
{
    Q_OBJECT

private slots:
    void damaged_data()
    {
        // How the file reads alone ("proves": whole, of one register, in
        // order; "-": no file), and whether the register vouches with its
        // note beside it.
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("proves");
        QTest::addColumn<bool>("vouches");
        // Whether the first request's made document stays known (what the
        // file still proves of this register), and whether the last one
        // replaced stays named at all (past a fault, as a document whose
        // outcome is unknown: never as one not made).
        QTest::addColumn<bool>("keeps");
        QTest::addColumn<bool>("names");
        QTest::newRow("as written") << "none" << "yes" << true << true << true;
        QTest::newRow("cut inside its first line") << "cut first line" << "no" << false << false << false;
        QTest::newRow("emptied") << "emptied" << "no" << false << false << false;
        QTest::newRow("cut inside its whole write") << "cut in whole" << "no" << false << true << false;
        QTest::newRow("cut at a line's end in its whole write") << "cut at line in whole" << "no" << false << true << false;
        QTest::newRow("cut at the end of a step") << "cut last step" << "yes" << false << true << false;
        QTest::newRow("cut inside its last step") << "cut inside last step" << "yes" << false << true << false;
        QTest::newRow("an append a crash cut (beyond the note)") << "torn append" << "yes" << true << true << true;
        QTest::newRow("one write ahead of its note (a crash between)") << "ahead" << "yes" << true << true << true;
        QTest::newRow("a first part missing") << "first part missing" << "no" << false << false << true;
        QTest::newRow("two lines swapped") << "lines swapped" << "no" << false << true << true;
        QTest::newRow("two steps swapped") << "steps swapped" << "no" << false << true << true;
        QTest::newRow("a line of another register") << "line of another" << "no" << false << true << true;
        QTest::newRow("another register's journal under its name") << "journal of another" << "yes" << false << false << false;
        QTest::newRow("the journal from an older copy") << "older journal" << "yes" << false << true << false;
        QTest::newRow("the note from an older copy") << "older note" << "yes" << false << true << true;
        QTest::newRow("both from an older copy (of one time)") << "both older" << "yes" << true << true << false;
        QTest::newRow("another history's journal at the same count") << "other history" << "yes" << false << false << false;
        QTest::newRow("deleted, the note kept") << "deleted" << "-" << false << false << false;
    }

    void damaged()
    {
        QFETCH(QString, damage);
        QFETCH(QString, proves);
        QFETCH(bool, vouches);
        QFETCH(bool, keeps);
        QFETCH(bool, names);
        History history;
        history.make("t");
        QTemporaryDir diskDir;
        const QString disk = diskDir.filePath("registers");
        copyFolder(history.folder(), disk);
        const QString journal = disk + "/" + QFileInfo(DocumentNote::journalName(kKey)).fileName();
        const QString note = disk + "/" + QFileInfo(DocumentNote::fileName(kKey)).fileName();
        const QString olderJournal = history.older() + "/" + QFileInfo(journal).fileName();
        const QString olderNote = history.older() + "/" + QFileInfo(note).fileName();
        const QByteArray bytes = contentOf(journal);
        QList<QByteArray> lines = linesOf(bytes);
        // A head, the whole write's five entries, two steps.
        QCOMPARE(lines.size(), 8);
        QVERIFY(lines.at(0).contains("\"entries\":5"));
        const int secondLine = bytes.indexOf('\n') + 1;

        if (damage == "cut first line") {
            put(journal, bytes.left(secondLine / 2));
        } else if (damage == "emptied") {
            put(journal, QByteArray());
        } else if (damage == "cut in whole") {
            put(journal, bytes.left(secondLine + lines.at(1).size() + 10));
        } else if (damage == "cut at line in whole") {
            put(journal, joined(lines.mid(0, 4)));
        } else if (damage == "cut last step") {
            put(journal, joined(lines.mid(0, 7)));
        } else if (damage == "cut inside last step") {
            put(journal, bytes.left(bytes.size() - 20));
        } else if (damage == "torn append") {
            put(journal, bytes + "9 0123456789abcdef");
        } else if (damage == "ahead") {
            // The note as it stood before the last step was appended.
            QJsonObject o = QJsonDocument::fromJson(contentOf(note)).object();
            QVERIFY(o.value("journalGen").toInt() > 1);
            o.insert("journalGen", o.value("journalGen").toInt() - 1);
            const JournalFormat::Read read = JournalFormat::parse(bytes);
            o.insert("journalSeal", QString::fromLatin1(read.sealOf(read.gen() - 1)));
            put(note, QJsonDocument(o).toJson(QJsonDocument::Compact));
        } else if (damage == "first part missing") {
            put(journal, bytes.mid(secondLine + 5));
        } else if (damage == "lines swapped") {
            lines.swapItemsAt(2, 3);
            put(journal, joined(lines));
        } else if (damage == "steps swapped") {
            lines.swapItemsAt(6, 7);
            put(journal, joined(lines));
        } else if (damage == "line of another") {
            const QList<QByteArray> others = linesOf(contentOf(history.folder() + "/"
                                                               + QFileInfo(DocumentNote::journalName(kOther)).fileName()));
            QVERIFY(others.size() >= 3);
            QVERIFY(others.at(2).startsWith("3 "));
            lines[2] = others.at(2);
            put(journal, joined(lines));
        } else if (damage == "journal of another") {
            put(journal, contentOf(history.folder() + "/" + QFileInfo(DocumentNote::journalName(kOther)).fileName()));
        } else if (damage == "older journal") {
            put(journal, contentOf(olderJournal));
        } else if (damage == "older note") {
            put(note, contentOf(olderNote));
        } else if (damage == "both older") {
            put(journal, contentOf(olderJournal));
            put(note, contentOf(olderNote));
        } else if (damage == "other history") {
            History other;
            other.make("u");
            const QByteArray theirs = contentOf(other.folder() + "/" + QFileInfo(journal).fileName());
            QCOMPARE(JournalFormat::parse(theirs).gen(), JournalFormat::parse(bytes).gen());
            put(journal, theirs);
        } else if (damage == "deleted") {
            QVERIFY(QFile::remove(journal));
        } else {
            QCOMPARE(damage, QString("none"));
        }

        const QByteArray damaged = contentOf(journal);
        if (proves != "-") {
            const JournalFormat::Read read = JournalFormat::parse(damaged);
            QCOMPARE(read.proven, proves == "yes");
            QCOMPARE(read.fault.isEmpty(), proves == "yes");
        }

        // The next start reads it: a folder this process never read.
        said.clear();
        DocumentNote::setFolder(disk);
        const QtMessageHandler before = qInstallMessageHandler(keep);
        const DocumentNote first = DocumentNote::load(kKey);
        const DocumentNote again = DocumentNote::load(kKey);
        qInstallMessageHandler(before);
        QCOMPARE(first.pastFrom != DocumentNote::kKnowsNone, vouches);
        QCOMPARE(again.pastFrom, first.pastFrom);
        const QStringList stops = said.filter("vouches for no request its records");
        QCOMPARE(stops.size(), vouches ? 0 : 1);
        // Which file and why, once, before any retry.
        if (!vouches)
            QVERIFY2(said.join('\n').contains(journal), qPrintable(said.join('\n')));
        // A made document the file still proves stays known for its
        // request, damaged or not, unless the file is another's or gone.
        QCOMPARE(first.pastOf("t1") && first.pastOf("t1")->known, keeps);
        const auto last = first.pastOf("t7");
        QCOMPARE(bool(last), names);
        if (last && !first.pastOf("t7")->known)
            QVERIFY(!vouches && last->docNumber == 71);

        // The next document: the journal is written anew, whole, and the
        // register vouches from it on.
        begin(kKey, "t9", 90);
        const DocumentNote after = DocumentNote::load(kKey);
        QVERIFY(after.pastFrom != DocumentNote::kKnowsNone);
        QVERIFY(JournalFormat::parse(contentOf(journal)).proven);
        if (!vouches)
            QCOMPARE(after.pastFrom, 91u);
    }

    // A whole write is one line per entry, so a cut lands in the whole
    // write's entries and breaks its count, never swallowing it as one
    // dropped last line; the format the file says it is of is read from its
    // first line alone.
    void wholeWriteIsCounted()
    {
        QList<DocumentNote::Past> entries;
        for (int i = 0; i < 1000; ++i)
            entries.append(DocumentNote::Past{QString("req-%1").arg(i), 0x11, quint32(i), quint32(i + 1), true,
                                              kModule, i, QString(64, 'a'), quint64(i + 1)});
        JournalFormat::Tail tail;
        const QByteArray whole = JournalFormat::whole(kKey, 7, 3, QByteArray(), entries, tail);
        QCOMPARE(whole.count('\n'), 1001);
        QCOMPARE(JournalFormat::formatOf(whole), JournalFormat::kFormat);
        const JournalFormat::Read read = JournalFormat::parse(whole);
        QVERIFY(read.proven);
        QCOMPARE(read.writes.size(), 1);
        QCOMPARE(read.writes.first().entries, entries);
        QCOMPARE(read.tail.line, 1001);
        QCOMPARE(read.sealOf(7), tail.link);
        // Cut anywhere past the head: never proven, never read as empty.
        for (const int at : {200, whole.size() / 2, whole.size() - 2}) {
            const JournalFormat::Read cut = JournalFormat::parse(whole.left(at));
            QVERIFY(!cut.proven);
            QVERIFY2(cut.fault.contains("cut off"), qPrintable(cut.fault));
        }
        // A step follows the whole write; one of another count does not.
        JournalFormat::Tail next = tail;
        const QByteArray step = JournalFormat::step(8, 3, kModule, entries.mid(0, 1), next);
        QVERIFY(JournalFormat::parse(whole + step).proven);
        JournalFormat::Tail wrong = tail;
        QVERIFY(!JournalFormat::parse(whole + JournalFormat::step(9, 3, kModule, entries.mid(0, 1), wrong)).proven);
        QCOMPARE(JournalFormat::formatOf(summed("{\"register\":\"x\",\"gen\":1}")), 1);
    }

    // A journal is read line by line without a JSON document when a line
    // is in the form this program writes, as JSON otherwise: either way,
    // and handed to a sink or kept, every entry reads as it was written,
    // texts with escapes, other scripts and numbers at their bounds too.
    void entriesReadAsWritten()
    {
        QList<DocumentNote::Past> entries{
            {QStringLiteral("plain"), 0x11, 1, 2, true, kModule, 3000000000, QString(64, 'b'), 0x0123456789abcdefull},
            {QStringLiteral("quote\" back\\ tab\t"), 0x13, 0, 0, false, QString(), -1, QString(), 0},
            {QStringLiteral("Продажа №1"), 0x15, 4294967295u, 4294967295u, true, kModule, 999999999999999, QStringLiteral("d"), 1},
            {QStringLiteral("x"), 0x18, 7, 0, false, QStringLiteral("мод"), 1000000000000001, QString(), 0},
        };
        JournalFormat::Tail tail;
        QByteArray bytes = JournalFormat::whole(kKey, 3, 5, QByteArray(), entries, tail);
        bytes += JournalFormat::step(4, 6, kModule, entries.mid(1, 3), tail);
        bytes += JournalFormat::step(5, 6, kModule, {}, tail);
        // A step in another JSON form (spaces, keys in another order), linked
        // as the format says.
        const QByteArray other = "{ \"past\" : [[\"other\", 17, 8, 9, true, \"" + kModule.toUtf8()
                                 + "\", 5, \"e\", \"00000000000000ff\"]], \"module\":\"" + kModule.toUtf8()
                                 + "\", \"pastFrom\": 7, \"gen\": 6 }";
        const QByteArray link = QCryptographicHash::hash(tail.link + ' ' + QByteArray::number(tail.line + 1) + ' ' + other,
                                                         QCryptographicHash::Sha256)
                                        .left(16)
                                        .toHex();
        bytes += QByteArray::number(tail.line + 1) + ' ' + link + ' ' + other + '\n';
        QList<DocumentNote::Past> written = entries + entries.mid(1, 3);
        written.append({QStringLiteral("other"), 17, 8, 9, true, kModule, 5, QStringLiteral("e"), 0xff});

        const JournalFormat::Read kept = JournalFormat::parse(bytes);
        QVERIFY2(kept.proven, qPrintable(kept.fault));
        QList<DocumentNote::Past> read;
        for (const JournalFormat::Write &w : kept.writes) {
            QCOMPARE(w.count, w.entries.size());
            read += w.entries;
        }
        QCOMPARE(read, written);
        QList<qint64> gens;
        read.clear();
        const JournalFormat::Read handed = JournalFormat::parse(bytes, [&](const JournalFormat::Write &w, const DocumentNote::Past &p) {
            gens.append(w.gen);
            QCOMPARE(w.hasModule, w.gen > 3);
            read.append(p);
        });
        QVERIFY(handed.proven);
        QCOMPARE(read, written);
        QCOMPARE(gens, (QList<qint64>{3, 3, 3, 3, 4, 4, 4, 6}));
        QCOMPARE(handed.writes.size(), 4);
        for (const JournalFormat::Write &w : handed.writes)
            QVERIFY(w.entries.isEmpty());
        QCOMPARE(handed.writes.at(1).count, 3);
        QCOMPARE(handed.writes.last().pastFrom, 7u);
        QCOMPARE(handed.tail.link, link);
    }

    // The journal this release wrote before it proved itself (summed lines)
    // is read by what it holds and written anew in this form; the one the
    // release before wrote (one JSON object) is read also beside it (a
    // release rolled back and forward), merged as the newer and said, and
    // goes only once its entries are written here.
    void earlierForms_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<bool>("vouches");
        QTest::newRow("summed lines") << "summed" << true;
        QTest::newRow("summed lines, cut inside the first") << "summed cut" << false;
        QTest::newRow("summed lines, an emptied file") << "summed emptied" << false;
        QTest::newRow("summed lines, steps out of order") << "summed swapped" << false;
        QTest::newRow("whole JSON alone (an upgrade)") << "json" << true;
        QTest::newRow("whole JSON beside summed lines (a rollback)") << "json beside" << true;
        QTest::newRow("whole JSON beside linked lines (a rollback)") << "json beside linked" << true;
    }

    void earlierForms()
    {
        QFETCH(QString, form);
        QFETCH(bool, vouches);
        QTemporaryDir dir;
        const QString folder = dir.filePath("registers");
        QDir().mkpath(folder);
        DocumentNote::setFolder(folder);
        const QString journal = DocumentNote::journalName(kKey);
        const QString older = DocumentNote::olderJournalName(kKey);
        const QString note = DocumentNote::fileName(kKey);
        const auto entry = [](const QString &id, int doc) {
            return QString("[\"%1\",23,%2,%3,true,\"%4\",77,\"\"]").arg(id).arg(doc - 1).arg(doc).arg(kModule).toUtf8();
        };
        const auto fileId = [](const QString &task) {
            // The journal's lines name a request by 16 bytes of its identity's hash.
            return QString::fromLatin1(
                    QCryptographicHash::hash(task.toUtf8(), QCryptographicHash::Sha256).left(16).toBase64());
        };
        QByteArray summedLines = summed("{\"register\":\"" + kKey.toUtf8() + "\",\"gen\":4,\"pastFrom\":5,\"past\":["
                                        + entry(fileId("a"), 5) + "]}")
                                 + summed("{\"gen\":5,\"pastFrom\":5,\"module\":\"" + kModule.toUtf8() + "\",\"past\":["
                                          + entry(fileId("b"), 6) + "]}");
        // The earlier release's note: no format, the count of the journal's
        // write it followed.
        const auto noteOf = [&](int gen) {
            return "{\"register\":\"" + kKey.toUtf8() + "\",\"journalGen\":" + QByteArray::number(gen)
                   + ",\"task\":\"c\",\"kind\":23,\"lastDoc\":6,\"stage\":1,\"run\":\"r\",\"pastFrom\":5,\"fs\":\""
                   + kModule.toUtf8() + "\"}";
        };
        const QByteArray json = "{\"register\":\"" + kKey.toUtf8() + "\",\"gen\":2,\"pastFrom\":5,\"past\":["
                                + entry("x", 8) + "," + entry("y", 9) + "]}";
        QStringList known;
        if (form.startsWith("summed")) {
            if (form == "summed cut")
                summedLines = summedLines.left(40);
            if (form == "summed emptied")
                summedLines.clear();
            if (form == "summed swapped") {
                QList<QByteArray> lines = linesOf(summedLines);
                lines.append(lines.takeFirst());
                summedLines = joined(lines);
            }
            put(journal, summedLines);
            put(note, noteOf(5));
            known = QStringList{"a", "b"};
        } else if (form == "json") {
            put(older, json);
            put(note, noteOf(2));
            known = QStringList{"x", "y"};
        } else if (form == "json beside") {
            put(journal, summedLines);
            put(older, json);
            put(note, noteOf(2));
            known = QStringList{"a", "b", "x", "y"};
        } else {
            // This release's files, then the release before ran on them.
            begin(kKey, "a", 4);
            begin(kKey, "b", 5);
            begin(kKey, "c", 6);
            QTemporaryDir copy;
            copyFolder(folder, copy.filePath("r"));
            DocumentNote::setFolder(copy.filePath("r"));
            put(DocumentNote::olderJournalName(kKey), json);
            put(DocumentNote::fileName(kKey), noteOf(2));
            known = QStringList{"a", "b", "x", "y"};
            said.clear();
            const QtMessageHandler before = qInstallMessageHandler(keep);
            const DocumentNote read = DocumentNote::load(kKey);
            qInstallMessageHandler(before);
            for (const QString &task : known)
                QVERIFY2(read.pastOf(task), qPrintable(task));
            QVERIFY(read.pastFrom != DocumentNote::kKnowsNone);
            QCOMPARE(said.filter("read beside").size(), 1);
            begin(kKey, "d", 7);
            QVERIFY(!QFile::exists(DocumentNote::olderJournalName(kKey)));
            DocumentNote::setFolder(copy.filePath("again"));
            copyFolder(copy.filePath("r"), copy.filePath("again"));
            const DocumentNote later = DocumentNote::load(kKey);
            for (const QString &task : known + QStringList{"c"})
                QVERIFY2(later.pastOf(task), qPrintable(task));
            return;
        }
        said.clear();
        const QtMessageHandler before = qInstallMessageHandler(keep);
        const DocumentNote read = DocumentNote::load(kKey);
        qInstallMessageHandler(before);
        QCOMPARE(read.pastFrom != DocumentNote::kKnowsNone, vouches);
        if (vouches) {
            for (const QString &task : known)
                QVERIFY2(read.pastOf(task), qPrintable(task));
        } else {
            QCOMPARE(said.filter("vouches for no request its records").size(), 1);
        }
        if (form == "json beside")
            QCOMPARE(said.filter("read beside").size(), 1);
        // The next document writes the journal anew in this form, every
        // entry read kept; the earlier release's file goes only then.
        begin(kKey, "d", 7);
        QCOMPARE(JournalFormat::formatOf(contentOf(journal)), JournalFormat::kFormat);
        QVERIFY(!QFile::exists(older));
        QCOMPARE(QJsonDocument::fromJson(contentOf(note)).object().value("format").toInt(), JournalFormat::kFormat);
        QTemporaryDir copy;
        copyFolder(folder, copy.filePath("r"));
        DocumentNote::setFolder(copy.filePath("r"));
        const DocumentNote later = DocumentNote::load(kKey);
        QVERIFY(later.pastFrom != DocumentNote::kKnowsNone);
        if (vouches)
            for (const QString &task : known)
                QVERIFY2(later.pastOf(task), qPrintable(task));
    }
};

QTEST_GUILESS_MAIN(TestJournalFormat)
#include "tst_journalformat.moc"
