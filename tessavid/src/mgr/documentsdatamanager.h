#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>

namespace pellan {
class RegData;
}
class DocumentsDbConnector;
struct ArchiveAccount;
struct MadeRequest;

// The documents store: every fiscal document a register makes waits here
// until the cloud has accepted it. A store object serves one operation on
// the thread that made it.
//
// Saves from many register threads are committed together: the saves that
// wait at one moment go into one transaction, each in a savepoint of its
// own; a caller gets true only once its row is committed, false only for a
// failure of its own row (or of the commit).
class DocumentsDataManager : public QObject
{
    Q_OBJECT
public:
    enum FiscDocStatus {
        DocNotAccepted = 0, // saved, not yet accepted by the cloud
        DocAccepted = 1     // accepted by the cloud
    };

    // Most documents one upload batch holds; ids per statement.
    static constexpr int kBatchSize = 2048;
    // Most bytes of documents one batch holds (a document larger than that
    // goes alone): 2048 large receipts would make a body the cloud refuses,
    // and the same batch would be offered again and again.
    static constexpr qint64 kBatchBytes = qint64(8) << 20;
    static constexpr int kIdChunk = 100;
    // A batch offered for upload is not offered again before this.
    static constexpr int kResendSeconds = 300;
    // The pause before a document is offered again, in milliseconds
    // (kResendSeconds unless the exchange timers are scaled for a test).
    static void setResendPause(int ms);
    static int resendPause();

    explicit DocumentsDataManager(QObject *parent = nullptr); // read-only
    DocumentsDataManager(bool readWrite, QObject *parent = nullptr);
    ~DocumentsDataManager() override;

    virtual bool saveDocument(qint64 docNumber, qint64 docType, qint64 fiscalCode, const QDateTime &dateTime,
                              const pellan::RegData &regData, const QVariantMap &document);
    // Offers the stored document of the storage to the cloud again at the
    // next upload (a resend), also one the cloud accepted: found false when
    // the store holds no row of it; false when that cannot be written.
    bool offerAgain(const QString &fsNumber, qint64 docNumber, bool &found);
    virtual bool loadDocumentsForSend(QMap<int, QList<QVariant>> &documents, QStringList &ids);
    // The same, with the ids also grouped by document type, so the uploader
    // marks exactly the rows of what it sent.
    bool loadDocumentsForSend(QMap<int, QList<QVariant>> &documents, QStringList &ids,
                              QMap<int, QStringList> &idsByType);
    virtual bool updateDocumentsStatus(QStringList ids, FiscDocStatus status);
    virtual bool collectGarbage();
    // Records which request made a document (the second record beside the
    // check cache); committed with the saves of the moment, and the
    // terminal's records past what the check cache keeps go.
    bool noteRequest(const MadeRequest &made);
    // The last record of every request, oldest first, leaving out records
    // of a shift opening or closing made on a request's way.
    bool loadRequests(QList<MadeRequest> &requests);
    // Whether any record names the request (cabinet, client, session), of
    // whatever document; false when that cannot be read.
    bool hasRequest(const QString &cabinetId, const QString &clientId, const QString &sessionId, bool &found);
    // Whether a row of the storage's document is there; false when that
    // cannot be read.
    bool contains(const QString &fsNumber, qint64 docNumber, bool &found);
    // The highest document number of the storage in the store (found false
    // when it holds none); false when that cannot be read.
    bool lastNumber(const QString &fsNumber, qint64 &docNumber, bool &found);
    // What the store knows of the documents of storage module `fsNumber` of
    // register `key` numbered up to `last` (ArchiveAccount); false when that
    // cannot be read. A record of an older file, which names no module,
    // accounts only for a number the store holds a row of that module of.
    bool archiveAccount(const QString &key, const QString &fsNumber, qint64 last, ArchiveAccount &out);
    // The ids (cabinet, client, session) of the requests whose records name
    // document `docNumber` of storage module `fsNumber` of register `key`
    // as made for them; a record of an older file, which names no module,
    // only when the store holds that module's document of the number.
    // False when that cannot be read.
    bool madeFor(const QString &key, const QString &fsNumber, qint64 docNumber, QList<QStringList> &out);
    // The storage modules other than `fsNumber` the store holds documents of
    // register `key` under, each with its highest number; false when that
    // cannot be read.
    bool otherModules(const QString &key, const QString &fsNumber, QMap<QString, qint64> &out);
    // The stored document `docNumber` of that storage (found false when
    // there is none): its type and requisites; false when that cannot be read.
    bool storedDocument(const QString &fsNumber, qint64 docNumber, qint64 &docType, QJsonObject &document,
                        bool &found);
    // The register (its key) of the last document stored under registration
    // number `regNumber`; empty when there is none or it cannot be read.
    QString registerOf(const QString &regNumber);

    // ISO 8601 with milliseconds after the seconds: 2021-01-26T10:15:30.123,
    // ...Z for UTC, ...+03:00 for a fixed offset.
    static QString dateTimeText(const QDateTime &dt);
    // Base64 of SHA-1 over number, type, fiscal sign, date-time text,
    // registration number and storage number, without "=" (27 characters).
    static QString documentUid(qint64 docNumber, qint64 docType, qint64 fiscalCode, const QDateTime &dateTime,
                               const QString &regNumber, const QString &fsNumber);

    // The store's clock (local time); null restores the system clock.
    using Clock = std::function<QDateTime()>;
    static void setClock(const Clock &clock);
    static QDateTime now();

    // One save waiting for the group commit (the store's own).
    struct PendingSave;

private:
    bool ready() const;
    bool beginTransaction();
    bool commitInGroup(PendingSave &mine);

    DocumentsDbConnector *m_connector;
};

// Installs the documents store as the sink of the executors' documents, and
// of the check cache's requests made (noteRequest). A
// document the store cannot take when it is made (the database full,
// read-only or missing) is held back in memory, in order, and stored by
// saveHeldBackDocuments(): before the sink's next document and before every
// upload.
void installDocumentsSink();
// Records beside the check cache the request that made a document
// (noteRequest): the one place a request's record is written. A record the
// store cannot take is held back like a document, after it, and kept in a
// small owner-only side file beside the store (<store>.requests; in the
// folder above when the store's cannot be written) until it is written, so
// that a restart takes it up again. True when it was written now.
bool recordMadeRequest(const MadeRequest &made);
// Tries the held-back documents and records (and a store that could not be
// used) again every DocumentsDbInitializer::kRetrySeconds while any wait,
// without waiting for the next document: a timer of the owner's thread.
void startHeldBackRetries(QObject *owner);
// Takes up the request records a side file kept (initDocumentsDb does).
void takeUpHeldRequests();
// Stores the held-back documents, then the held-back request records,
// oldest first; true when none is left. A store that could not be used is
// examined again first when its retry is due (unless examine is false: the
// register threads' calls never wait for that).
bool saveHeldBackDocuments(bool examine = true);
// How many documents and request records are held back.
int heldBackDocuments();
int heldBackRequests();
// Takes up into the check cache (once this process opened it) the requests
// the documents store records as made and the cache does not know as made:
// a lost or damaged cache, or one restored from an older copy, answers their
// retries from the storage archive instead of making them again. The number
// of rows taken up, -1 on a failure.
int rebuildCheckCache();
// The same on a thread of the global pool, while requests are served: from
// its start until the store's records are listed every lookup of the check
// cache waits; then a lookup takes up its own request's record first
// (HttpCachePrivate::beginTakeUp), and the rest follow. What the store lacks
// of the cache is recorded after that.
void startCheckCacheTakeUp();
