#pragma once

#include "processing/documentnote.h"

#include <QByteArray>
#include <QJsonArray>
#include <QList>
#include <QString>

#include <functional>

// The file of a register's journal (registers/journal-<register>.log) and
// how it proves itself whole.
//
// Format 2, written by this program: every line is
//
//     <n> <link> <JSON>\n
//
// where n is the line's number in the file (from 1) and link the first 16
// bytes, in hex, of SHA-256 over the previous line's link, n and the JSON
// (the first line's previous link is worked out from the register's key).
// Line 1 is the head of a whole write:
//     {"format":2,"register":K,"gen":G,"pastFrom":N,"entries":C,"follows":L}
// (L: the link that ended the write G-1 it replaced, when there was one)
// and the next C lines its entries, one per line: [id, kind, last before,
// made, known, module, sign, digest, across]. Every later line is a step
// appended to it: {"gen":G+1,...,"pastFrom":N,"module":M,"past":[entries]}.
//
// The journal proves itself only as a whole: line 1 is a head of this
// register, every line has its number and follows its previous one's link
// (so a line of another register, lines swapped, a first part missing or a
// line damaged break it), the whole write holds all C entries it counts
// (so a cut inside it breaks it, wherever the cut lands), and each step
// counts one write more than the one before. Only a last step cut off
// without its newline (an append a crash cut) is dropped; what it held was
// not yet in the note. What the journal's end has to be is told by the
// register's note: it names the count of writes and the link of the write
// it followed (`seal`), which a cut at a line's end or an older copy of
// the journal cannot give.
//
// Format 1 (the releases from the first line journal on): lines "<crc32>
// <JSON>", a first whole line naming the register and steps without link.
// It is read by what it holds (its first line whole, its steps' counts in
// order), and written anew in format 2 at the register's next write. The
// release before it kept the journal whole as one JSON object in
// journal-<register>.json (parseWholeJson), and the one before that inside
// the note (entriesOf on the note's "past").
namespace JournalFormat {

constexpr int kFormat = 2;

// The end of a journal's file: its last line's number and link, from which
// the next step is appended.
struct Tail
{
    int line = 0;
    QByteArray link; // 32 hex digits
};

// One write of the journal as read: the whole write (first) or a step.
struct Write
{
    qint64 gen = 0;
    quint32 pastFrom = 0;
    bool hasModule = false; // a step names the module whose entries leaving move pastFrom
    QString module;
    QList<DocumentNote::Past> entries; // ids as the file writes them (none kept when handed to a sink)
    int count = 0;                     // the entries the write holds as read
    QByteArray seal;                   // the link of the write's last line (format 2)
};

struct Read
{
    int format = 0;   // 2 or 1 (0: nothing could be read as a journal)
    QString key;      // the register the head names (empty: none)
    QList<Write> writes;
    bool proven = false; // whole, of one register, in order
    bool torn = false;   // a last step cut off was dropped: write it anew
    QString fault;       // why it does not prove itself; empty when proven
    // What the lines after a fault still hold, each line read alone (its
    // place, order and register not proven): evidence that a request may
    // have made a document, never that one did not.
    QList<DocumentNote::Past> doubtful;
    int faultAt = -1; // where the line the fault is in begins (-1: none)
    Tail tail;           // where the next step goes (format 2, proven)
    QByteArray follows;  // the link of the write before the whole write (format 2)
    // The count of the last write read (0: none).
    qint64 gen() const { return writes.isEmpty() ? 0 : writes.last().gen; }
    // The link of the write of count `g` (empty when not read or format 1);
    // of the write before the whole one as its head names it.
    QByteArray sealOf(qint64 g) const;
};

// Takes the entries of a journal as they are read, each with the write it
// is of (whose `entries` are then not kept): a journal is read in one pass
// without a copy of its entries beside the caller's own.
using EntrySink = std::function<void(const Write& write, const DocumentNote::Past& entry)>;

// Reads and proves a journal's file (either format). With a sink, every
// entry of the writes read (those before a fault included, in their order)
// goes to it and none is kept in `writes`; `doubtful` is kept either way.
Read parse(const QByteArray& bytes, const EntrySink& sink = EntrySink());
// The format a journal's file says it is of, from its first line alone: 1
// for the summed lines, the head's "format" for linked ones, 0 when its
// first line tells none.
int formatOf(const QByteArray& bytes);

// A whole write: head and entries; `tail` is set to its end.
QByteArray whole(const QString& key, qint64 gen, quint32 pastFrom, const QByteArray& follows,
                 const QList<DocumentNote::Past>& entries, Tail& tail);
// A step appended after `tail` (moved on to its end).
QByteArray step(qint64 gen, quint32 pastFrom, const QString& module, const QList<DocumentNote::Past>& entries,
                Tail& tail);

// The journal of the release before the line form: one JSON object
// {"register":K,"gen":G,"pastFrom":N,"past":[...]}; false (and why) when it
// is not one.
bool parseWholeJson(const QByteArray& bytes, Write& write, QString& key, QString& fault);

// Entries as a note or journal writes them: [id, kind, last before, made,
// known] in the oldest files, then the module, the fiscal sign and the
// meaning's digest, then the identity's register-free form (16 hex digits).
QList<DocumentNote::Past> entriesOf(const QJsonArray& array);
void appendEntry(QByteArray& out, const DocumentNote::Past& p);
QString acrossText(quint64 across);
quint64 acrossOf(const QString& text);

} // namespace JournalFormat
