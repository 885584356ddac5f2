#pragma once

#include "processing/documentcontent.h"
#include "processing/requestidentity.h"

#include <QList>
#include <QPair>
#include <QVector>
#include <QString>
#include <QtGlobal>

#include <optional>

class FiscTask;
class QFile;

// What a register was doing with its storage when it last began a document:
// the task that asked for it, the kind of document (its opening command) and
// the storage's last document number before it. Kept per register in a small
// owner-only file of the server's data folder, replaced atomically at every
// step, so that after a lost answer, a lost board or a crash the register can
// tell whether the storage made the document and how far the board EEPROM
// took it, instead of making a second one.
class DocumentNote
{
public:
    enum Stage : quint8 {
        None = 0,
        Opening = 1,   // the opening command is about to go out
        Counting = 2,  // the storage made the document; the EEPROM update began
        Saved = 3      // the EEPROM update ended and the document was handed on
    };

    QString taskId;
    quint8 kind = 0;        // opening command: 11h, 13h, 15h, 17h or 18h
    quint32 lastDoc = 0;    // storage's last document before this one
    quint32 docNumber = 0;  // the document made, once known
    Stage stage = None;
    QString run;            // the process run that wrote the note
    // When the document was begun (milliseconds since the epoch; 0 unknown),
    // for a person reading the note: nothing is decided by it, as the clock
    // may have been set back since.
    qint64 begunMs = 0;
    bool saved = false;     // handed on (also when its EEPROM update failed)
    // For a receipt's note cut off by an earlier process: the board's last
    // counted document as the first start after it read it, before that
    // start's repairs level the board with the storage (-1: not read). The
    // board is written only once a note takes its "made" step and is never
    // put back with the register's files: counted at or past the note's
    // document, a later run made that document the note never saw.
    qint64 boardSeen = -1;
    // The document's road ended without a document, and the register saw it
    // end so (its opening or a requisite refused, its completing command not
    // taken, refused with the storage still at `lastDoc`): settled as not
    // made when it ended, never read as a cut-off afterwards.
    bool notMade = false;
    // Whether the note's road ended: handed on, or known to have made nothing.
    bool settled() const { return saved || notMade; }
    // The first document of the register the documents store could not take
    // when it was made (0: none); from it on, what the store lacks is taken
    // from the archive.
    quint32 unstoredFrom = 0;
    // The storage module the note's numbers are of (empty in a note of an
    // older file): a module replaced since numbers its documents anew, and
    // what the note remembers of the old one's answers none of its requests.
    QString fsNumber;
    // The request the note's document is for, as the server received it:
    // its ids (so that a document cut off on its way and found made later is
    // recorded for its request also when the check cache lost its row) and
    // the digest of its meaning (HttpCachePrivate::canonicalDigest). Empty
    // for a document without request and in a note of an older file.
    struct Origin
    {
        QString cabinetId;
        QString clientId;
        QString sessionId;
        QString digest;
    };
    Origin origin;
    // The register-free form of the request's identity
    // (RequestIdentity::across), by which the notes and journals of every
    // register are looked up at once; 0 when not known (a note of an older
    // file, or one whose request this process did not work out).
    quint64 across = 0;
    // The fiscal sign of the document made, once known (-1 unknown).
    qint64 fiscalSign = -1;
    // What the document will hold that the storage keeps in its archive,
    // when known at its opening (DocumentContent: its type, a receipt's or
    // correction's operation, total, payments and items, what a shift
    // document or fiscalisation carries of its request). A document the
    // storage made since the note's number is claimed for the note's
    // request only when what its archive shows of it is this. A note of
    // the earlier form kept only the operation and the total.
    DocumentContent content;

    // What became of the documents of the notes this one replaced, newest
    // last (at most kPastKept, a busy register's day): the journal the
    // check cache and the documents store are judged against. A retry of a
    // request whose note is gone (a till sold on the register since), whose
    // row and record a lost or restored database no longer holds, learns
    // from it whether its document was made, on which storage module, and
    // which one, or that only a shift opening was made for it. A request
    // noted again takes the place of its older entry, never another's. The
    // note's own request is entered too, as begun (its outcome not known),
    // with the note that begins its document: a note lost or put back
    // older leaves it named there.
    struct Past
    {
        QString taskId;
        quint8 kind = 0;
        quint32 lastDoc = 0;   // storage's last document before it
        quint32 docNumber = 0; // the document made; 0 when none was
        bool known = true;     // false: the storage could not tell whether it was made
        QString fsNumber;      // the storage module it was begun on; empty in an entry of an older file
        qint64 fiscalSign = -1; // the document's fiscal sign; -1 when not known
        QString digest;        // the digest of the request's meaning; empty when not known
        quint64 across = 0;    // the identity's register-free form; 0 in an entry of an older file

        bool operator==(const Past& o) const
        {
            return taskId == o.taskId && kind == o.kind && lastDoc == o.lastDoc && docNumber == o.docNumber
                   && known == o.known && fsNumber == o.fsNumber && fiscalSign == o.fiscalSign && digest == o.digest
                   && across == o.across;
        }
    };
    static constexpr int kPastKept = 1000;
    // The register's journal as a note sees it: the entries are held once
    // per process for every register (compactly, by request identity), not
    // in each copy of a note; a note carries only the register it is of and
    // the entries remembered on it since, which its next store appends.
    struct PastView
    {
        QString key;       // the register whose journal it is (set by load and store)
        QList<Past> added; // remembered on this note, oldest first; not yet in the journal
        // An entry older than every one remembered on the note.
        void prepend(const Past& entry) { added.prepend(entry); }
    };
    PastView past;
    // Every note with a request id begun when the storage stood at this
    // number or later is this note or in `past` (a note of an older file
    // knows none begun before it, even at its own number). kKnowsNone when
    // the register cannot vouch for any: its note or journal lost, damaged
    // or not of one time (a copy put back); the next note begun knows
    // those from its own on.
    static constexpr quint32 kKnowsNone = 0xFFFFFFFFu;
    quint32 pastFrom = 0;
    // The storage module this register closed (its closing report the last
    // document it made) before a new one took its place, and the number
    // from which the register vouched then for every request begun on it
    // (`pastFrom` of the closing's note). Nothing can be begun on a closed
    // module: a request never noted on it from that number on was never
    // begun there. Carried from note to note while the journal vouches;
    // empty when none.
    struct Retired
    {
        QString fsNumber;
        quint32 from = 0;
    };
    Retired retired;
    // Documents of the note's storage module (runs of numbers, first and
    // last, lowest first) that a start found the storage had made past
    // every document the register's note accounted for: the note and its
    // journal put back from an older copy, so no record of the requests
    // they were made for survives. A request whose records say it was not
    // made may be one of them, by a later run of it the copy knows nothing
    // of: it is begun only once none of them holds what it holds. Carried
    // from note to note while the module stays in the board.
    QVector<QPair<quint32, quint32>> unrecorded;
    static constexpr int kUnrecordedKept = 32;
    // Adds the run from `first` to `last` to `unrecorded` (the two nearest
    // runs joined into one when more than kUnrecordedKept would be kept:
    // more documents compared, none forgotten).
    void addUnrecorded(quint32 first, quint32 last);
    // Whether the journal still holds an entry of the storage module `fs`
    // begun before the storage stood at `before`: every entry remembered
    // after it is then still there (the oldest leave first), among them
    // any of a request begun at `before` or later.
    bool keepsEntryBefore(const QString& fs, quint32 before) const;
    // The newest entry of the journal for the request (none when there is
    // none); its taskId is `id`.
    std::optional<Past> pastOf(const QString& id) const;
    // What the note and its journal remember of the request `id` (its
    // identity on this note's register), as an entry: the note itself when
    // it is the request's (its document: made, settled as not made, or not
    // known yet; its kind and meaning), else the journal's newest entry of
    // it; none when neither names it.
    std::optional<Past> recall(const QString& id) const;
    // The journal's entries as this note sees them, oldest first, each
    // request's identity as the journal keeps it (for a look at them whole).
    QList<Past> pastEntries() const;
    // Whether a record of another request than `id` (the note itself or a
    // journal entry) names document `number` of the storage module `fs`
    // as made for it (its own document or one on its way).
    bool claimedByAnother(const QString& fs, quint32 number, const QString& id) const;
    // Whether the records of requests other than `id` (the note and the
    // journal's entries) account for every document from `from` to `to` of
    // the storage module `fs` (each one a request's own or on its way).
    bool othersMadeEvery(const QString& fs, quint32 from, quint32 to, const QString& id) const;
    // The documents from `from` to `to` of the storage module `fs` that no
    // record of a request other than `id` accounts for, as runs of numbers
    // (first, last), lowest first: those the note or a journal entry names
    // as another request's own or on its way are left out (not the one a
    // note's document was begun as while its outcome is not known: that one
    // may be any request's).
    QVector<QPair<quint32, quint32>> notAccountedFor(const QString& fs, quint32 from, quint32 to,
                                                     const QString& id) const;

private:
    // The runs of documents of module `fs` the records of requests other
    // than `id` account for: each journal entry's made document with those
    // on its way, and the note's when it is another request's and made;
    // with `begunNote`, also a note of a document without request, once made.
    QVector<QPair<quint32, quint32>> othersSpans(const QString& fs, const QString& id, bool begunNote) const;

public:
    // The journal's entries of requests begun whose outcome it does not
    // know (no document named), as pastEntries gives them.
    QList<Past> begunEntries() const;
    // Adds what became of `replaced` (a note with a request id) to `past`.
    // `sign` is the made document's fiscal sign when the caller knows it
    // and the note does not (-1: the note's, when it names that document).
    // The oldest entries beyond kPastKept leave the journal when the note
    // is stored, which moves `pastFrom` past them.
    void remember(const DocumentNote& replaced, quint32 docNumber, bool known, qint64 sign = -1);
    void remember(const Past& entry);

    // Whether this process wrote the note (rather than one that ran before it).
    bool writtenInThisRun() const { return !isNull() && run == currentRun(); }
    // A text unique to this process run.
    static QString currentRun();
    // The identity of a request on a register: its cabinet, client and
    // session ids, the register key and the task type, hashed; empty for a
    // request without session id, which cannot be told from another one
    // (RequestIdentity::onRegister).
    static QString requestIdentity(const FiscTask& task, const QString& key);

    bool isNull() const { return stage == None; }
    bool matches(const QString& id, quint8 openingCommand) const
    {
        return !isNull() && !id.isEmpty() && taskId == id && kind == openingCommand;
    }

    // The register's note; a null note when there is none or it cannot be
    // read (its journal of past entries is read also then). `pastFrom` is
    // kKnowsNone unless the note and the journal prove themselves whole and
    // of one time (JournalFormat); when they do not, the log says which
    // files and why, once.
    static DocumentNote load(const QString& key);
    // Replaces the register's note: the entries remembered on it go into
    // its journal first (so that a crash between the two leaves the older
    // note with a journal that knows it too), then the note. The journal is
    // a file of entries appended one step at a time, each line numbered
    // and linked to the one before (JournalFormat), synced before the note
    // is written, and now and then written anew whole (atomically, one line
    // per entry under a head that counts them) with only its kept entries;
    // the note is replaced atomically and names the journal's write it
    // follows and the link that sealed it. Both are owner-only. False when either could not be
    // written, the old files kept as they were and what kept them (the
    // system's error, such as "no space left on device") in `fault`: a
    // journal step whose note could not follow it is taken back, and the
    // note keeps what it remembered (a whole write that stays settles the
    // request the note begins as not made, as the next write says). The
    // note learns what the store made of it: its entries in the journal,
    // `pastFrom` moved past the entries that left it. With `keepRun` the
    // note stays the one of the process run that wrote it (a note an
    // earlier process left with its document cut off is still read as cut
    // off by that run: by the start's settling, and by runElsewhere).
    static bool store(const QString& key, DocumentNote& note, QString* fault = nullptr, bool keepRun = false);

    // The register other than the identity's whose note or journal names a
    // run of the request that may have made its document, empty when none
    // does; `check` names what to look at. Such a run is the note's own
    // document when made, or begun by an earlier process whose outcome was
    // never learnt; or an entry of a document made or of an unknown outcome
    // (a shift opening or closing made on the request's way is not its
    // document). Every register with notes in the folder is asked, also one
    // whose board is away; its files are read once, then again only when
    // they change. The request is looked up once in an index of every
    // register's entries by the identity's register-free form; only a
    // register that holds it there, or whose files are of an older version
    // (entries without that form), is asked by its own form of the identity.
    static QString runElsewhere(const RequestIdentity& id, QString& check);
    // Reads every register's note and journal into the index runElsewhere()
    // looks in, as its first look would: at a start, beside the databases'
    // checks, so that the first new requests do not wait for it. The
    // number of registers whose files the index holds.
    static int readJournals();
    static QString runElsewhere(const FiscTask& task, const QString& key, QString& check)
    {
        return runElsewhere(RequestIdentity::of(task, key), check);
    }

    // Retires a register that is gone (removed from the shop, its storage
    // module closed and taken out): its note is marked so, its journal kept
    // for its own requests' answers, and its files no longer make another
    // register refuse or send elsewhere a request they name (runElsewhere).
    // A document the register begins again (it came back) ends it. False
    // (and why in `fault`) when the register has no note or it cannot be
    // written.
    static bool retire(const QString& key, QString* fault = nullptr);

    // Folder of the notes; by default "registers" under the work folder.
    static void setFolder(const QString& folder);
    static QString folder();
    static QString fileName(const QString& key);
    // The bytes of a note or journal file opened for reading, at most the
    // largest such a file may be, in a buffer of about the file's size.
    static QByteArray readFile(QFile& file);
    // The file of the register's journal of past entries: appended to when
    // they change (the note itself is written at every step of a
    // document). A note of an older file kept its entries inside, and an
    // older version wrote the journal whole as JSON (olderJournalName):
    // both are read (the JSON one also beside this file, merged as the
    // newer: a release rolled back and forward), said, and go into this
    // file at the next write; the JSON file is removed only then.
    static QString journalName(const QString& key);
    static QString olderJournalName(const QString& key);
};
