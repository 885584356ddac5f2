#pragma once

#include "sqlite/basesqlitedbconnector.h"

#include <QByteArray>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QThreadStorage>
#include <QVariantMap>

#include <atomic>
#include <functional>

// How far a request with a row in the check cache went, as the request
// ledger notes it there (the numbers are stored; never renumber them).
enum class RequestState : int {
    Unnoted = 0,  // a row of an older file, or a claim that stored nothing yet
    Claimed = 1,  // taken by a handler, nothing stored yet (in memory only)
    Sent = 2,     // stored and handed to the register
    Begun = 3,    // the register began its document: `lastDoc` is the storage's last before it
    Made = 4,     // the storage made the document `docNumber` with `fiscalSign`
    Answered = 5, // the answer is stored
    Released = 6  // the row is gone: nothing was made, a retry runs again (never stored)
};

// The request ledger's notes of one row; a field it never noted is null
// (negative numbers, an empty key).
struct RequestProgress
{
    RequestState state = RequestState::Unnoted;
    QString registerKey;
    qint64 lastDoc = -1;
    qint64 docNumber = -1;
    qint64 fiscalSign = -1;
    // The storage module (its number) that made `docNumber`; empty when not
    // noted (a row of an older file).
    QString fsNumber;
};

// What a lookup of the check cache found for one request identity.
struct CachedCheck
{
    enum State {
        Missing,  // no row: the request is new
        Failed,   // the database could not be read
        Pending,  // a row without a readable answer: stored, answer not (yet) there
        Answered, // a stored answer, in `answer`
        Conflict  // a row of another request under the same identity
    };
    State state = Missing;
    QVariantMap answer;
    // When the row was stored, on the cache's kept clock (milliseconds); 0
    // when unknown.
    qint64 storedMs = 0;
    // How far the request went, as far as it was noted.
    RequestProgress progress;
};

// A request whose document the storage made, as the documents store keeps
// it beside the check cache: what a row of the cache needs to take the
// request up again from the storage archive when the cache lost it.
struct MadeRequest
{
    QString cabinetId;
    QString clientId;
    QString sessionId;
    QString registerKey;
    qint64 lastDoc = -1;    // the storage's last document before it, when noted
    qint64 docNumber = -1;  // the document made for the request
    qint64 fiscalSign = -1;
    QString fsNumber;       // the storage module that made it; empty in a record of an older file
    QString requestDigest;  // HttpCachePrivate::requestDigest of the request
    qint64 keptMs = 0;      // when it was noted, on the kept clock
};

// The check cache's connection on the calling thread and its data
// operations. Every operation is one short transaction of its own.
class HttpCachePrivate : public brass::BaseSqliteDbConnector
{
    Q_OBJECT
public:
    // How the collection after every insert trims the table.
    enum CacheGcPolicy : quint8 {
        GcWholeTable = 0, // the newest `cacheSize` ids of the table
        GcCabinet = 1,    // the newest `cacheSize` rows of the inserting cabinet
        GcClient = 2      // the newest `cacheSize` rows of the cabinet's client
    };

    // The schema version of the file (scripts md_<n>.sql bring older ones up).
    static constexpr qint32 kVersion = 5;

    explicit HttpCachePrivate(ConnectionMode mode, QObject *parent = nullptr);
    ~HttpCachePrivate() override;

    // Stores the request's row, with what `progress` notes of it and the
    // request's identity in its register's document note (`noteId`); the
    // request is kept as its meaning, `digest` (canonicalDigest), worked out
    // here when empty.
    bool storeIncomingCheckData(const QString &cabinetId, const QString &clientId, const QString &sessionId,
                                const QVariantMap &request, const RequestProgress &progress = RequestProgress(),
                                const QString &noteId = QString(), const QString &digest = QString());
    // Moves the row of a request without answer on to `progress`: its state
    // and each field it notes (the others stay). A row never goes back to an
    // earlier state, so that a late note cannot hide a later one. False when
    // the file could not be written; true also when no row moved. A row
    // that moved on to made is told to the made sink (`told` set then).
    bool noteProgress(const QString &cabinetId, const QString &clientId, const QString &sessionId,
                      const RequestProgress &progress, bool *told = nullptr);
    // noteProgress() for the row without answer nor document whose request
    // has `noteId` in its register's note (a document cut off on its way and
    // found made later, when its task is gone). True also when none moved.
    bool noteProgressOf(const QString &noteId, const RequestProgress &progress, bool *told = nullptr);
    // Stores the answer; the row's state becomes Answered.
    bool storeOutgoingCheckData(const QString &cabinetId, const QString &clientId, const QString &sessionId,
                                const QVariantMap &answer);
    bool getOutgoingCheckData(bool cache2ass, const QString &cabinetId, const QString &clientId,
                              const QString &sessionId, QVariantMap &answer, bool &found);
    // The lookup with its outcomes told apart. A non-empty `request` is
    // compared with the stored request by its meaning (canonicalDigest), and
    // a non-empty `registerKey` with the register the row was stored for
    // (where it notes one); a difference in either gives Conflict and leaves
    // the row as it is.
    CachedCheck lookup(bool cache2ass, const QString &cabinetId, const QString &clientId,
                       const QString &sessionId, const QVariantMap &request = QVariantMap(),
                       const QString &registerKey = QString());
    // The row of a request this process has just run, read as it stands,
    // without waiting for the start's take-up: the lookup that let the
    // request run took up its identity's record first (or found none), so
    // a record the take-up lists of it since is the run's own, which the
    // row holds already (the take-up changes a row only where it lacks the
    // record).
    CachedCheck lookupAfterRun(const QString &cabinetId, const QString &clientId, const QString &sessionId);
    // Takes up the rows of requests the documents store says were made and
    // the cache does not know as made: a missing row comes back as made,
    // without answer (a retry is answered from the storage archive); a row
    // without answer that notes less is moved on to made; a row whose stored
    // answer is a refusal (a copy of the file older than the document) is
    // corrected to made; other answered rows stay. A record is left out
    // only where the cache would have collected its row: older than the
    // keeping time and not among the newest `cacheSize` records of its
    // scope (`rows` oldest first). The kept clock goes on from the newest of
    // them. The number of rows taken up, or -1 when the file could not be
    // written.
    int restoreMadeRows(const QList<MadeRequest> &rows);
    // What restoreMadeRows() takes up of `rows` (oldest first): the records
    // that name a register and a document, less those left out by the
    // keeping rule above. Moves the kept clock on as restoreMadeRows() does.
    static QList<MadeRequest> keptForTakeUp(const QList<MadeRequest> &rows);
    // restoreMadeRows() of records keptForTakeUp() chose.
    int restoreKeptRows(const QList<MadeRequest> &rows);

    // The take-up at a start may run while requests are served. From
    // beginTakeUp() on, a lookup first waits for listTakeUp() (the records
    // keptForTakeUp() chose) and then takes up its identity's own record
    // (restoreKeptRows() of it), when it is among them, before it reads the
    // row; a lookup without client id waits for the end. endTakeUp() ends
    // that: `whole` when every record was taken up; otherwise each lookup
    // still takes up its own.
    //
    // Before the listing, a lookup asks the record probe (setRecordProbe)
    // whether any record names its identity: one that none names has nothing
    // due and reads its row at once.
    static void beginTakeUp();
    static void listTakeUp(const QList<MadeRequest> &kept);
    static void endTakeUp(bool whole);
    // The work that follows the take-up (the records the documents store
    // lacks written back) ended too: takeUpFinished() from now on.
    static void takeUpEnded();
    // Whether no take-up is running (none begun, or the last one ended).
    static bool takeUpFinished();
    // The rows that note a document made for their request (made or
    // answered), as the documents store records them. False when the file
    // could not be read.
    bool madeRows(QList<MadeRequest> &rows);
    // Removes the row of the identity.
    bool removeCheckData(const QString &cabinetId, const QString &clientId, const QString &sessionId);
    // Removes the row of a request that made nothing: only while it has no
    // answer and notes no document made. True also when no row went.
    bool releaseCheckData(const QString &cabinetId, const QString &clientId, const QString &sessionId);
    qint64 cacheRecords();

    bool collectGarbage();
    bool collectGarbage(const QString &cabinetId);
    bool collectGarbage(const QString &cabinetId, const QString &clientId);

    // A made request's first columns of a query: cabinet, client, session,
    // register, last document before, document made, fiscal sign.
    static MadeRequest madeRequest(const QSqlQuery &query);
    // The stored form of a request or answer map.
    static QByteArray compactJson(const QVariantMap &map);
    // SHA-256 (hex) of a request in its stored form.
    static QString requestDigest(const QByteArray &compact);
    // SHA-256 (hex) of the request tree's meaning: every number as its
    // decimal text, the document's identity members trimmed, the native
    // protocol (1) whether written or not. Two bodies that the readers make
    // the same request of have the same digest; any other value differs.
    static QString canonicalDigest(const QVariantMap &request);
    // The same of a body an older version stored (its compact JSON).
    static QString storedBodyDigest(const QByteArray &incoming);
    // The digests of the stored form an older version may have kept for the
    // request: the tree as it stands, and with the flags `brief` and `print`
    // as whole numbers (the older XML reader read them so).
    static QStringList olderFormDigests(const QVariantMap &request);
    // Rows of an older version keep their body: each becomes its digest.
    // The number of rows, or -1 when the file could not be written.
    int digestStoredBodies();

    // Where a row that moves on to made is told (the documents store keeps
    // it as a second record); called after the row is committed, on the
    // noting thread. Null: told nowhere.
    using MadeSink = std::function<void(const MadeRequest &made)>;
    static void setMadeSink(const MadeSink &sink);
    // Whether any record of the documents store names an identity (cabinet,
    // client, session): 1 yes, 0 none, -1 cannot tell. Null: never asked.
    using RecordProbe = std::function<int(const QString &cabinetId, const QString &clientId, const QString &sessionId)>;
    static void setRecordProbe(const RecordProbe &probe);
    // Tells the made sink of a request whose row did not move on to made
    // (the cache could not write, or holds no row of it): its record is
    // written whatever the cache can do. False when no sink is set.
    static bool tellMade(const MadeRequest &made);
    // Whether this process opened the cache file (initializeDatabase ran and
    // the file is usable).
    static bool isInitialised();
    static void setInitialised(bool initialised);

    static int cacheSize();
    static quint8 gcPolicy();
    static int keepHours();
    static void setCacheSettings(int cacheSize, quint8 policy, int keepHours = 72);
    // The kept clock, in milliseconds, that rows are aged on: it advances
    // with a monotonic clock while the process runs and goes on at the next
    // start from the time the file last kept, so that neither a step of the
    // wall clock nor the time the server was stopped ages a row. `setClock`
    // replaces the monotonic source (tests; null restores it); the kept time
    // goes on from where it stands.
    using Clock = std::function<qint64()>;
    static void setClock(const Clock &clock);
    static qint64 now();
    // Sets the kept time (the time a file kept, at start).
    static void setKeptTime(qint64 keptMs);
    // Moves the kept time on to `keptMs` when it is behind it.
    static void advanceKeptTime(qint64 keptMs);

protected:
    QString path() const override;
    QString connectionName() const override;
    bool getMetaData(qint32 &version, EMetadataState &state) override;
    qint32 requiredVersion() const override;
    bool upgrade(qint32 storedVersion) override;

private:
    enum TransactionKind { ReadTransaction, WriteTransaction };
    bool begin(TransactionKind kind);
    bool execOrRollback(QSqlQuery &query, bool critical, bool withValues = false);
    bool selectRowOrRollback(QSqlQuery &query, bool last = false);
    bool commitOrRollback(bool critical);
    // Ends the write transaction's hold on the process's write turn.
    void endWrite();
    // Whether a failure is to be said now (see the definition); asks the
    // system for a file problem, which it says itself once per change.
    bool sayFailure(const QSqlError &error);
    // A write committed: the end of a failure said is said.
    void sayWritten();
    bool collectOlderThanRow(const QString &selectSql, const QString &deleteSql, const QString &cabinetId,
                             const QString &clientId);
    // The oldest time of storing a row may have and still be kept for its age.
    static qint64 keepSince();
    // A lookup's wait for the take-up and its identity's own record taken
    // up (beginTakeUp()); false when it could not be written.
    static bool takeUpOwn(const QString &cabinetId, const QString &clientId, const QString &sessionId);
    // The row of the identity as the file holds it (the lookup after its
    // take-up wait).
    CachedCheck readRow(bool cache2ass, const QString &cabinetId, const QString &clientId, const QString &sessionId,
                        const QVariantMap &request, const QString &registerKey);
    // The statements of restoreKeptRows() for `rows`, in one write transaction.
    int restoreRows(const QList<MadeRequest> &rows);
    // Writes the kept time into the metadata row (in the open write transaction).
    void keepTime();
    // The kept time the file holds: the metadata's, or its newest row's
    // when later; -1 when the file holds none.
    qint64 storedKeptTime();
    friend class HttpCachePrivateDbInitializer;

    static QThreadStorage<int> s_readWriteUses;
    static QThreadStorage<int> s_readOnlyUses;
    // Write transactions of this process take turns here: a waiter wakes as
    // soon as the writer before it ends, where SQLite's own busy handler
    // would sleep in steps of up to 100 ms. Other processes still meet the
    // file lock and the busy timeout.
    static QRecursiveMutex s_writeTurn;
    bool m_writing = false;
    static std::atomic<int> s_cacheSize;
    static std::atomic<quint8> s_gcPolicy;
    static std::atomic<int> s_keepHours;
};
