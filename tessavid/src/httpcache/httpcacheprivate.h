#pragma once

#include "sqlite/basesqlitedbconnector.h"

#include <QByteArray>
#include <QSqlQuery>
#include <QString>
#include <QThreadStorage>
#include <QVariantMap>

#include <atomic>
#include <functional>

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
    // When the row was stored (milliseconds since the epoch); 0 when unknown.
    qint64 storedMs = 0;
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
    static constexpr qint32 kVersion = 2;

    explicit HttpCachePrivate(ConnectionMode mode, QObject *parent = nullptr);
    ~HttpCachePrivate() override;

    bool storeIncomingCheckData(const QString &cabinetId, const QString &clientId, const QString &sessionId,
                                const QVariantMap &request);
    bool storeOutgoingCheckData(const QString &cabinetId, const QString &clientId, const QString &sessionId,
                                const QVariantMap &answer);
    bool getOutgoingCheckData(bool cache2ass, const QString &cabinetId, const QString &clientId,
                              const QString &sessionId, QVariantMap &answer, bool &found);
    // The lookup with its outcomes told apart. A non-empty `incoming` (the
    // compact JSON of the request) is compared with the stored request; a
    // different one gives Conflict and leaves the row as it is.
    CachedCheck lookup(bool cache2ass, const QString &cabinetId, const QString &clientId,
                       const QString &sessionId, const QByteArray &incoming = QByteArray());
    // Removes the row of a request that was never carried out.
    bool removeCheckData(const QString &cabinetId, const QString &clientId, const QString &sessionId);
    qint64 cacheRecords();

    bool collectGarbage();
    bool collectGarbage(const QString &cabinetId);
    bool collectGarbage(const QString &cabinetId, const QString &clientId);

    // The stored form of a request or answer map.
    static QByteArray compactJson(const QVariantMap &map);

    static int cacheSize();
    static quint8 gcPolicy();
    static int keepHours();
    static void setCacheSettings(int cacheSize, quint8 policy, int keepHours = 72);
    // The store's clock in milliseconds since the epoch; null restores the
    // system clock (tests).
    using Clock = std::function<qint64()>;
    static void setClock(const Clock &clock);
    static qint64 now();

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
    bool collectOlderThanRow(const QString &selectSql, const QString &deleteSql, const QString &cabinetId,
                             const QString &clientId);
    // The oldest time of storing a row may have and still be kept for its age.
    static qint64 keepSince();

    static QThreadStorage<int> s_readWriteUses;
    static QThreadStorage<int> s_readOnlyUses;
    static std::atomic<int> s_cacheSize;
    static std::atomic<quint8> s_gcPolicy;
    static std::atomic<int> s_keepHours;
};
