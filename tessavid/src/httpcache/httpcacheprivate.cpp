#include "httpcache/httpcacheprivate.h"

#include "config/tessavidconfig.h"
#include "httpcache/httpcacheprivatedbinitializer.h"
#include "logger/logadaptors.h"
#include "sys/fileproblem.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QVector>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QJsonParseError>
#include <QSqlError>
#include <QMutex>
#include <QMutexLocker>
#include <QWaitCondition>
#include <QSqlQuery>

#include <cmath>

QThreadStorage<int> HttpCachePrivate::s_readWriteUses;
QThreadStorage<int> HttpCachePrivate::s_readOnlyUses;
QRecursiveMutex HttpCachePrivate::s_writeTurn;

namespace {
// The connections' busy timeout (QSQLITE_BUSY_TIMEOUT).
constexpr int kWriteTurnWaitMs = 10000;
// A take-up of more rows than this reads which of them the cache already
// holds as made in one pass first.
constexpr int kSettledPassFrom = 16;
// The rows a take-up writes in one transaction.
constexpr int kRowsPerTakeUpWrite = 256;
}
std::atomic<int> HttpCachePrivate::s_cacheSize{100};
std::atomic<quint8> HttpCachePrivate::s_gcPolicy{HttpCachePrivate::GcCabinet};
std::atomic<int> HttpCachePrivate::s_keepHours{72};

namespace {

// An absent id binds SQL NULL, an empty but present one the empty text.
QVariant textValue(const QString &text)
{
    return text.isNull() ? QVariant(QVariant::String) : QVariant(text);
}

// Binds the three ids; the client id only where the statement names it
// (always when storing, only when not empty when looking up).
void bindIds(QSqlQuery &query, const QString &cabinetId, const QString &clientId, const QString &sessionId,
             bool storing = false)
{
    query.bindValue(QStringLiteral(":cabinetId"), textValue(cabinetId));
    if (storing || !clientId.isEmpty())
        query.bindValue(QStringLiteral(":clientId"), textValue(clientId));
    query.bindValue(QStringLiteral(":sessionId"), textValue(sessionId));
}

// A row's ids as one text, for a look-up in memory.
QString rowKey(const QString &cabinetId, const QString &clientId, const QString &sessionId)
{
    return cabinetId + QLatin1Char('\0') + clientId + QLatin1Char('\0') + sessionId;
}

// A progress field never noted binds (and stays) SQL NULL.
QVariant numberValue(qint64 number)
{
    return number < 0 ? QVariant(QVariant::LongLong) : QVariant(number);
}

void bindProgress(QSqlQuery &query, const RequestProgress &progress)
{
    query.bindValue(QStringLiteral(":state"), progress.state == RequestState::Unnoted
                                                  ? QVariant(QVariant::Int)
                                                  : QVariant(int(progress.state)));
    query.bindValue(QStringLiteral(":registerKey"),
                    progress.registerKey.isEmpty() ? QVariant(QVariant::String) : QVariant(progress.registerKey));
    query.bindValue(QStringLiteral(":lastDoc"), numberValue(progress.lastDoc));
    query.bindValue(QStringLiteral(":docNumber"), numberValue(progress.docNumber));
    query.bindValue(QStringLiteral(":fiscalSign"), numberValue(progress.fiscalSign));
    query.bindValue(QStringLiteral(":fsNumber"), textValue(progress.fsNumber.isEmpty() ? QString() : progress.fsNumber));
}

// The progress columns from `first` on: state, register, last document
// before, document made, fiscal sign, storage module.
RequestProgress readProgress(const QSqlQuery &query, int first)
{
    const auto number = [&](int column) {
        const QVariant v = query.value(first + column);
        return v.isNull() ? qint64(-1) : v.toLongLong();
    };
    RequestProgress progress;
    const int state = query.value(first).toInt();
    if (state > int(RequestState::Unnoted) && state < int(RequestState::Released))
        progress.state = RequestState(state);
    progress.registerKey = query.value(first + 1).toString();
    progress.lastDoc = number(2);
    progress.docNumber = number(3);
    progress.fiscalSign = number(4);
    progress.fsNumber = query.value(first + 5).toString();
    return progress;
}

void logStatementError(const QSqlQuery &query, bool critical, bool withValues = false)
{
    QDebug out = critical ? qCritical() : qWarning();
    out.noquote() << query.lastError().text() << logtab << query.executedQuery();
    if (withValues)
        out << logtab << logvariant(QVariant(query.boundValues()));
}

// Statements of one request identity: with a client id the unique pair
// names the row; without one, cabinet and session do. The cabinet is matched
// with "is" so that a row stored without a cabinet still finds its answer.
QString identityCondition(const QString &clientId)
{
    return clientId.isEmpty()
               ? QStringLiteral(" where cabinetId is :cabinetId and sessionId = :sessionId")
               : QStringLiteral(" where cabinetId is :cabinetId and clientId = :clientId and sessionId = :sessionId");
}

} // namespace

HttpCachePrivate::HttpCachePrivate(ConnectionMode mode, QObject *parent)
    : brass::BaseSqliteDbConnector(QStringLiteral("HttpCache-"), mode,
                                   mode == ReadOnly ? &s_readOnlyUses : &s_readWriteUses, parent)
{
    init();
}

HttpCachePrivate::~HttpCachePrivate()
{
    // A write transaction still open here is one no path ended: undo it.
    if (m_writing) {
        database().rollback();
        endWrite();
    }
    release();
}

int HttpCachePrivate::cacheSize()
{
    return s_cacheSize.load(std::memory_order_relaxed);
}

quint8 HttpCachePrivate::gcPolicy()
{
    return s_gcPolicy.load(std::memory_order_relaxed);
}

int HttpCachePrivate::keepHours()
{
    return s_keepHours.load(std::memory_order_relaxed);
}

void HttpCachePrivate::setCacheSettings(int cacheSize, quint8 policy, int keepHours)
{
    s_cacheSize.store(cacheSize, std::memory_order_relaxed);
    s_gcPolicy.store(policy, std::memory_order_relaxed);
    s_keepHours.store(keepHours, std::memory_order_relaxed);
}

namespace {

// What the cache's objects share in the process: the kept clock (`base` at
// the moment the source read `sourceAtBase`), the made sink, and whether
// the file was opened.
struct Shared
{
    QMutex mutex;
    HttpCachePrivate::Clock source;
    qint64 base = 0;
    qint64 sourceAtBase = 0;
    bool started = false;
    HttpCachePrivate::MadeSink madeSink;
    HttpCachePrivate::RecordProbe recordProbe;
    bool initialised = false;

    // Caller holds the mutex.
    qint64 sourceNow() const
    {
        if (source)
            return source();
        static const QElapsedTimer monotonic = [] {
            QElapsedTimer timer;
            timer.start();
            return timer;
        }();
        return monotonic.elapsed();
    }
    qint64 nowLocked()
    {
        if (!started) {
            sourceAtBase = sourceNow();
            started = true;
        }
        return base + (sourceNow() - sourceAtBase);
    }
    void setLocked(qint64 keptMs)
    {
        base = keptMs;
        sourceAtBase = sourceNow();
        started = true;
    }
};

Shared &shared()
{
    static Shared state;
    return state;
}

} // namespace

void HttpCachePrivate::setClock(const Clock &clock)
{
    Shared &k = shared();
    QMutexLocker lock(&k.mutex);
    const qint64 current = k.nowLocked();
    k.source = clock;
    k.setLocked(current);
}

qint64 HttpCachePrivate::now()
{
    Shared &k = shared();
    QMutexLocker lock(&k.mutex);
    return k.nowLocked();
}

void HttpCachePrivate::setKeptTime(qint64 keptMs)
{
    Shared &k = shared();
    QMutexLocker lock(&k.mutex);
    k.setLocked(keptMs);
}

void HttpCachePrivate::advanceKeptTime(qint64 keptMs)
{
    Shared &k = shared();
    QMutexLocker lock(&k.mutex);
    if (k.nowLocked() < keptMs)
        k.setLocked(keptMs);
}

void HttpCachePrivate::setMadeSink(const MadeSink &sink)
{
    Shared &k = shared();
    QMutexLocker lock(&k.mutex);
    k.madeSink = sink;
}

void HttpCachePrivate::setRecordProbe(const RecordProbe &probe)
{
    Shared &k = shared();
    QMutexLocker lock(&k.mutex);
    k.recordProbe = probe;
}

bool HttpCachePrivate::tellMade(const MadeRequest &made)
{
    MadeSink sink;
    {
        QMutexLocker lock(&shared().mutex);
        sink = shared().madeSink;
    }
    if (!sink)
        return false;
    sink(made);
    return true;
}

bool HttpCachePrivate::isInitialised()
{
    Shared &k = shared();
    QMutexLocker lock(&k.mutex);
    return k.initialised;
}

void HttpCachePrivate::setInitialised(bool initialised)
{
    Shared &k = shared();
    QMutexLocker lock(&k.mutex);
    k.initialised = initialised;
}

qint64 HttpCachePrivate::keepSince()
{
    return now() - qint64(keepHours()) * 3600 * 1000;
}

void HttpCachePrivate::keepTime()
{
    QSqlQuery query(database());
    query.prepare(QStringLiteral("update cachemetadata set keptMs = :now where id = 0 and (keptMs is null or keptMs < :since)"));
    const qint64 kept = now();
    query.bindValue(QStringLiteral(":now"), kept);
    query.bindValue(QStringLiteral(":since"), kept);
    // A time not kept costs only a longer life of the rows after a restart.
    if (!query.exec())
        logStatementError(query, false);
}

qint64 HttpCachePrivate::storedKeptTime()
{
    QSqlQuery query(database());
    if (!query.exec(QStringLiteral("select max(coalesce((select keptMs from cachemetadata where id = 0), -1), "
                                   "coalesce((select max(createdAt) from checksCache), -1))"))
        || !query.next()) {
        logStatementError(query, false);
        return -1;
    }
    return query.value(0).toLongLong();
}

QString HttpCachePrivate::path() const
{
    return TessavidConfig().httpCacheFile();
}

QString HttpCachePrivate::connectionName() const
{
    return objectName();
}

qint32 HttpCachePrivate::requiredVersion() const
{
    return kVersion;
}

bool HttpCachePrivate::getMetaData(qint32 &version, EMetadataState &)
{
    version = 0;
    if (!database().isOpen())
        return false;
    QSqlQuery query(database());
    if (!query.exec(QStringLiteral("select metadataVersion from cachemetadata"))) {
        qCritical().noquote() << query.lastError().text();
        return false;
    }
    if (!query.next()) {
        qCritical() << "INVALID METADATA";
        return false;
    }
    version = query.value(0).toInt();
    return true;
}

bool HttpCachePrivate::upgrade(qint32 storedVersion)
{
    for (qint32 v = storedVersion + 1; v <= requiredVersion(); ++v) {
        HttpCachePrivateDbInitializer initializer;
        if (!initializer.updateDatabase(&database(), v))
            return false;
    }
    return true;
}

QByteArray HttpCachePrivate::compactJson(const QVariantMap &map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

QString HttpCachePrivate::requestDigest(const QByteArray &compact)
{
    return QString::fromLatin1(QCryptographicHash::hash(compact, QCryptographicHash::Sha256).toHex());
}

namespace {

// The members of `document` read as trimmed text.
bool trimmedMember(const QString &key)
{
    static const QStringList trimmed{QStringLiteral("cabinetId"), QStringLiteral("clientId"),
                                     QStringLiteral("frmodel"),   QStringLiteral("frserial"),
                                     QStringLiteral("sessionId"), QStringLiteral("inn"),
                                     QStringLiteral("frregnum")};
    return trimmed.contains(key);
}

// The decimal text of a number as a JSON number spells it ("-12.50e3" is
// "-12500", "0.250" is "0.25"): exact, never through a double; the bytes
// as they are when they spell no number.
QByteArray decimalText(const QByteArray &spelling)
{
    static const QRegularExpression Number(QStringLiteral("^(-?)([0-9]+)(?:\\.([0-9]+))?(?:[eE]([-+]?[0-9]{1,6}))?$"));
    const QRegularExpressionMatch match = Number.match(QString::fromLatin1(spelling));
    if (!match.hasMatch())
        return spelling;
    QString digits = match.captured(2) + match.captured(3);
    qint64 exponent = match.captured(4).toLongLong() - match.captured(3).size();
    int first = 0;
    while (first < digits.size() - 1 && digits.at(first) == QLatin1Char('0'))
        ++first;
    digits = digits.mid(first);
    while (digits.size() > 1 && digits.endsWith(QLatin1Char('0'))) {
        digits.chop(1);
        ++exponent;
    }
    const bool zero = digits == QLatin1String("0");
    if (zero)
        exponent = 0;
    QString text;
    if (exponent >= 0 && exponent <= 400)
        text = digits + QString(int(exponent), QLatin1Char('0'));
    else if (exponent < 0 && exponent >= -400)
        text = digits.size() > -exponent ? digits.left(digits.size() + int(exponent)) + QLatin1Char('.')
                                               + digits.right(int(-exponent))
                                         : QStringLiteral("0.") + QString(int(-exponent) - digits.size(), QLatin1Char('0')) + digits;
    else
        text = digits + QLatin1Char('e') + QString::number(exponent);
    return ((match.captured(1).isEmpty() || zero) ? QString() : QStringLiteral("-")).toLatin1() + text.toLatin1();
}

// The tree with every number as its exact decimal text: an integer as its
// digits, a number the reader kept as written (a QByteArray) as its decimal
// text, so that numbers beyond 2^53 keep every digit of their meaning.
QVariant numbersAsText(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::QVariantMap: {
        QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            *it = numbersAsText(*it);
        return map;
    }
    case QMetaType::QVariantList: {
        QVariantList list = value.toList();
        for (QVariant &item : list)
            item = numbersAsText(item);
        return list;
    }
    case QMetaType::Int:
    case QMetaType::LongLong:
        return QString::number(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return QString::number(value.toULongLong());
    case QMetaType::QByteArray:
        return QString::fromLatin1(decimalText(value.toByteArray()));
    default:
        return value;
    }
}

// A value of the request tree as its meaning: a number is its decimal text
// (the shortest that reads back as the same number), as a request may give
// any value as a number or as its text; a text stays as it is; true, false
// and null stay what they are; objects and arrays member by member.
QJsonValue canonicalValue(const QJsonValue &value, bool trim)
{
    switch (value.type()) {
    case QJsonValue::Double: {
        const double number = value.toDouble();
        if (std::floor(number) == number && std::fabs(number) < 9007199254740992.0)
            return QString::number(qint64(number));
        return QString::number(number, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::String:
        return trim ? value.toString().trimmed() : value.toString();
    case QJsonValue::Array: {
        QJsonArray array;
        for (const QJsonValue &item : value.toArray())
            array.append(canonicalValue(item, false));
        return array;
    }
    case QJsonValue::Object: {
        QJsonObject object;
        const QJsonObject source = value.toObject();
        for (auto it = source.begin(); it != source.end(); ++it)
            object.insert(it.key(), canonicalValue(it.value(), false));
        return object;
    }
    default:
        return value;
    }
}

} // namespace

QString HttpCachePrivate::canonicalDigest(const QVariantMap &request)
{
    // The tree as the readers made it, numbers as their decimal texts.
    QJsonObject tree = QJsonObject::fromVariantMap(numbersAsText(request).toMap());
    // The native form is protocol 1, written or not.
    const QJsonValue protocol = tree.value(QStringLiteral("protocol"));
    if (canonicalValue(protocol, true) == QJsonValue(QStringLiteral("1")))
        tree.remove(QStringLiteral("protocol"));
    QJsonObject canonical = canonicalValue(tree, false).toObject();
    const QJsonValue document = tree.value(QStringLiteral("document"));
    if (document.isObject()) {
        QJsonObject members = canonical.value(QStringLiteral("document")).toObject();
        const QJsonObject source = document.toObject();
        for (auto it = source.begin(); it != source.end(); ++it) {
            if (trimmedMember(it.key()))
                members.insert(it.key(), canonicalValue(it.value(), true));
        }
        canonical.insert(QStringLiteral("document"), members);
    }
    return requestDigest(QJsonDocument(canonical).toJson(QJsonDocument::Compact));
}

QString HttpCachePrivate::storedBodyDigest(const QByteArray &incoming)
{
    // A body an older version stored whole (its compact JSON).
    return canonicalDigest(QJsonDocument::fromJson(incoming).object().toVariantMap());
}

QStringList HttpCachePrivate::olderFormDigests(const QVariantMap &request)
{
    QStringList digests{requestDigest(compactJson(request))};
    QVariantMap document = request.value(QStringLiteral("document")).toMap();
    bool changed = false;
    for (const QString &flag : {QStringLiteral("brief"), QStringLiteral("print")}) {
        const QVariant value = document.value(flag);
        if (value.type() == QVariant::String) {
            document.insert(flag, value.toString().trimmed().toInt());
            changed = true;
        }
    }
    if (changed) {
        QVariantMap older = request;
        older.insert(QStringLiteral("document"), document);
        digests << requestDigest(compactJson(older));
    }
    return digests;
}

int HttpCachePrivate::digestStoredBodies()
{
    if (!begin(WriteTransaction))
        return -1;
    // The rows that keep a body are found through an index of them alone:
    // this version keeps none, so the look at every start costs nothing
    // (the index is made once, with a pass over the table).
    QSqlQuery index(database());
    index.prepare(QStringLiteral("create index if not exists cacheincomingidx on checksCache (id) "
                                 "where incoming is not null"));
    if (!execOrRollback(index, true))
        return -1;
    index.finish();
    QSqlQuery select(database());
    select.prepare(QStringLiteral("select id, incoming from checksCache indexed by cacheincomingidx "
                                  "where incoming is not null"));
    if (!execOrRollback(select, true))
        return -1;
    QList<QPair<qint64, QString>> digests;
    while (select.next())
        digests.append(qMakePair(select.value(0).toLongLong(), storedBodyDigest(select.value(1).toByteArray())));
    select.finish();
    QSqlQuery update(database());
    update.prepare(QStringLiteral("update checksCache set incomingDigest = :digest, incoming = null where id = :id"));
    for (const auto &row : digests) {
        update.bindValue(QStringLiteral(":digest"), row.second);
        update.bindValue(QStringLiteral(":id"), row.first);
        if (!execOrRollback(update, true, true))
            return -1;
    }
    update.finish();
    return commitOrRollback(true) ? digests.size() : -1;
}

// Writers take the write lock when the transaction begins, so that a writer
// that finds the file busy waits out the busy time-out instead of failing
// when it later turns its read into a write.
bool HttpCachePrivate::begin(TransactionKind kind)
{
    bool started = false;
    QSqlError error;
    if (database().isOpen()) {
        if (kind == WriteTransaction) {
            // Bounded like SQLite's own wait for the file lock.
            if (s_writeTurn.tryLock(kWriteTurnWaitMs)) {
                m_writing = true;
                QSqlQuery query(database());
                started = query.exec(QStringLiteral("BEGIN IMMEDIATE"));
                if (!started) {
                    error = query.lastError();
                    endWrite();
                }
            } else {
                // Said as what it is: the other writes of this process held
                // the turn for the whole wait (there is no SQL error).
                error = QSqlError(QString(), QStringLiteral("no write turn within %1 s: the other writes of "
                                                            "this process held it")
                                                 .arg(kWriteTurnWaitMs / 1000),
                                  QSqlError::TransactionError);
            }
        } else {
            started = database().transaction();
            error = database().lastError();
        }
    } else {
        error = database().lastError();
    }
    if (!started && sayFailure(error))
        qWarning() << "TRANSACTION ERROR" << error.text();
    return started;
}

namespace {

// What the cache last failed with while it fails (empty: it does not).
struct FailureSaid
{
    QMutex mutex;
    bool failing = false;
    bool ownLine = false; // said by the cache itself, not as a file problem
    QString error;
};

FailureSaid &failureSaid()
{
    static FailureSaid said;
    return said;
}

} // namespace

// A cache that cannot write (its disk full, read-only) fails every
// statement of every request: it is said once when it begins (as the file
// problem the system shows, else with the database's error) and once when
// it ends, like the documents store's, and again only when the error becomes
// another.
bool HttpCachePrivate::sayFailure(const QSqlError &error)
{
    const QString kind = brass::reportFileProblem(path());
    FailureSaid &said = failureSaid();
    QMutexLocker lock(&said.mutex);
    const QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    const bool again = said.failing && (said.error == text || !kind.isEmpty());
    said.failing = true;
    said.error = text;
    said.ownLine = said.ownLine || (!again && kind.isEmpty());
    return !again && kind.isEmpty();
}

void HttpCachePrivate::sayWritten()
{
    if (brass::fileProblemOutstanding())
        brass::reportFileProblem(path());
    FailureSaid &said = failureSaid();
    QMutexLocker lock(&said.mutex);
    if (!said.failing)
        return;
    const bool own = said.ownLine;
    said.failing = false;
    said.ownLine = false;
    said.error.clear();
    lock.unlock();
    if (own)
        qWarning().noquote() << "The check cache" << path() << "writes again";
}

// Runs a prepared statement of the open transaction; a failure is logged
// and rolls the transaction back.
bool HttpCachePrivate::execOrRollback(QSqlQuery &query, bool critical, bool withValues)
{
    // A statement that could not be prepared (its file unreadable, the
    // disk full) is said as that, not as the bind mismatch exec would give.
    const QSqlError prepared = query.lastError();
    if (!prepared.isValid() && query.exec())
        return true;
    if (sayFailure(prepared.isValid() ? prepared : query.lastError())) {
        if (prepared.isValid())
            (critical ? qCritical() : qWarning()).noquote() << prepared.text() << logtab << query.lastQuery();
        else
            logStatementError(query, critical, withValues);
    }
    query.finish();
    database().rollback();
    endWrite();
    return false;
}

// The same for a query that must give a row; the query stands on it.
bool HttpCachePrivate::selectRowOrRollback(QSqlQuery &query, bool last)
{
    if (!execOrRollback(query, false))
        return false;
    if (last ? query.last() : query.next())
        return true;
    logStatementError(query, false);
    query.finish();
    database().rollback();
    endWrite();
    return false;
}

bool HttpCachePrivate::commitOrRollback(bool critical)
{
    if (database().commit()) {
        endWrite();
        sayWritten();
        return true;
    }
    if (sayFailure(database().lastError()))
        (critical ? qCritical() : qWarning()).noquote() << database().lastError().text();
    database().rollback();
    endWrite();
    return false;
}

void HttpCachePrivate::endWrite()
{
    if (!m_writing)
        return;
    m_writing = false;
    s_writeTurn.unlock();
}

bool HttpCachePrivate::storeIncomingCheckData(const QString &cabinetId, const QString &clientId,
                                              const QString &sessionId, const QVariantMap &request,
                                              const RequestProgress &progress, const QString &noteId,
                                              const QString &digest)
{
    if (!begin(WriteTransaction))
        return false;
    {
        QSqlQuery query(database());
        // The request is kept as its digest only: a row costs about its answer.
        query.prepare(QStringLiteral("insert into checksCache (cabinetId, clientId, sessionId, incomingDigest, "
                                     "createdAt, requestState, registerKey, lastDoc, docNumber, fiscalSign, fsNumber, "
                                     "noteId) values (:cabinetId, :clientId, :sessionId, :digest, :createdAt, "
                                     ":state, :registerKey, :lastDoc, :docNumber, :fiscalSign, :fsNumber, :noteId)"));
        bindIds(query, cabinetId, clientId, sessionId, true);
        query.bindValue(QStringLiteral(":noteId"), noteId.isEmpty() ? QVariant(QVariant::String) : QVariant(noteId));
        query.bindValue(QStringLiteral(":digest"), digest.isEmpty() ? canonicalDigest(request) : digest);
        query.bindValue(QStringLiteral(":createdAt"), now());
        bindProgress(query, progress);
        if (!execOrRollback(query, true))
            return false;
    }
    keepTime();
    if (!commitOrRollback(true))
        return false;
    switch (gcPolicy()) {
    case GcCabinet:
        collectGarbage(cabinetId);
        break;
    case GcClient:
        collectGarbage(cabinetId, clientId);
        break;
    default:
        collectGarbage();
        break;
    }
    return true;
}

// A row goes only when it is past both of what keeps it: it is not among
// the newest `cacheSize` rows of its scope, and it was stored more than
// `keepHours` ago. Only rows whose outcome is known are collected: answered
// ones, and made ones (state 4: a retry is answered with the document from
// the storage archive). A row in any other state stands for a request whose
// outcome is not known yet (or never became known), and removing it would
// let a repeated request run a second time.
bool HttpCachePrivate::collectGarbage()
{
    if (!begin(WriteTransaction))
        return false;
    QSqlQuery query(database());
    query.prepare(QStringLiteral("select max(id) from checksCache"));
    if (!selectRowOrRollback(query))
        return false;
    const qint64 maxId = query.value(0).toLongLong();
    query.finish();
    if (maxId > cacheSize()) {
        query.prepare(QStringLiteral("delete from checksCache where createdAt < :since and id < :id "
                                     "and (outgoing is not null or requestState = 4)"));
        query.bindValue(QStringLiteral(":since"), keepSince());
        query.bindValue(QStringLiteral(":id"), maxId - cacheSize());
        if (!execOrRollback(query, false))
            return false;
    }
    return commitOrRollback(false);
}

bool HttpCachePrivate::collectGarbage(const QString &cabinetId)
{
    if (cabinetId.isEmpty()) {
        return collectOlderThanRow(
            QStringLiteral("select id from checksCache where cabinetId is null order by id desc limit :csz"),
            QStringLiteral("delete from checksCache where cabinetId  is null and createdAt < :since and id < :id "
                           "and (outgoing is not null or requestState = 4)"),
            QString(), QString());
    }
    return collectOlderThanRow(
        QStringLiteral("select id from checksCache where cabinetId = :cabinetId order by id desc limit :csz"),
        QStringLiteral("delete from checksCache where cabinetId = :cabinetId and createdAt < :since and id < :id "
                       "and (outgoing is not null or requestState = 4)"),
        cabinetId, QString());
}

bool HttpCachePrivate::collectGarbage(const QString &cabinetId, const QString &clientId)
{
    return collectOlderThanRow(
        QStringLiteral("select id from checksCache where cabinetId = :cabinetId and clientId = :clientId "
                       "order by id desc limit :csz"),
        QStringLiteral("delete from checksCache where cabinetId = :cabinetId and createdAt < :since and id < :id "
                       "and clientId = :clientId and (outgoing is not null or requestState = 4)"),
        cabinetId, clientId);
}

// The select lists the group's newest `cacheSize` ids, newest first; its
// last row is the oldest row that stays for its rank, and the delete removes
// the group's answered rows older than it that are also past their age.
bool HttpCachePrivate::collectOlderThanRow(const QString &selectSql, const QString &deleteSql,
                                           const QString &cabinetId, const QString &clientId)
{
    if (!begin(WriteTransaction))
        return false;
    QSqlQuery query(database());
    query.prepare(selectSql);
    if (!cabinetId.isEmpty())
        query.bindValue(QStringLiteral(":cabinetId"), cabinetId);
    if (!clientId.isEmpty())
        query.bindValue(QStringLiteral(":clientId"), clientId);
    query.bindValue(QStringLiteral(":csz"), cacheSize());
    if (!selectRowOrRollback(query, true))
        return false;
    const qint64 limit = query.value(0).toLongLong();
    query.finish();
    if (limit > 0) {
        QSqlQuery remove(database());
        remove.prepare(deleteSql);
        remove.bindValue(QStringLiteral(":id"), limit);
        remove.bindValue(QStringLiteral(":since"), keepSince());
        if (!cabinetId.isEmpty())
            remove.bindValue(QStringLiteral(":cabinetId"), cabinetId);
        if (!clientId.isEmpty())
            remove.bindValue(QStringLiteral(":clientId"), clientId);
        if (!execOrRollback(remove, false))
            return false;
    }
    return commitOrRollback(false);
}

bool HttpCachePrivate::storeOutgoingCheckData(const QString &cabinetId, const QString &clientId,
                                              const QString &sessionId, const QVariantMap &answer)
{
    bool stored = false;
    if (begin(WriteTransaction)) {
        QSqlQuery query(database());
        query.prepare(QStringLiteral("update checksCache set outgoing = :outgoing, requestState = :answered "
                                     "where cabinetId is :cabinetId and clientId = :clientId and sessionId = :sessionId"));
        query.bindValue(QStringLiteral(":outgoing"), compactJson(answer));
        query.bindValue(QStringLiteral(":answered"), int(RequestState::Answered));
        bindIds(query, cabinetId, clientId, sessionId, true);
        if (execOrRollback(query, true)) {
            keepTime();
            stored = commitOrRollback(true);
        }
    }
    return stored;
}

bool HttpCachePrivate::noteProgress(const QString &cabinetId, const QString &clientId, const QString &sessionId,
                                    const RequestProgress &progress, bool *told)
{
    if (told)
        *told = false;
    if (!begin(WriteTransaction))
        return false;
    QSqlQuery query(database());
    query.prepare(QStringLiteral("update checksCache set requestState = :state, "
                                 "registerKey = coalesce(:registerKey, registerKey), "
                                 "lastDoc = coalesce(:lastDoc, lastDoc), docNumber = coalesce(:docNumber, docNumber), "
                                 "fiscalSign = coalesce(:fiscalSign, fiscalSign), fsNumber = coalesce(:fsNumber, fsNumber) "
                                 "where cabinetId is :cabinetId and clientId = :clientId and sessionId = :sessionId "
                                 "and outgoing is null and (requestState is null or requestState <= :reached)"));
    bindIds(query, cabinetId, clientId, sessionId, true);
    bindProgress(query, progress);
    query.bindValue(QStringLiteral(":reached"), int(progress.state));
    if (!execOrRollback(query, true, true))
        return false;
    // A row that moved on to made is told to the made sink, as it stands now.
    MadeSink sink;
    MadeRequest made;
    if (progress.state == RequestState::Made && progress.docNumber > 0 && query.numRowsAffected() > 0) {
        {
            QMutexLocker lock(&shared().mutex);
            sink = shared().madeSink;
        }
        if (sink) {
            QSqlQuery row(database());
            row.prepare(QStringLiteral("select incoming, incomingDigest, registerKey, lastDoc, docNumber, fiscalSign, "
                                       "fsNumber from checksCache where cabinetId is :cabinetId and clientId = :clientId "
                                       "and sessionId = :sessionId"));
            bindIds(row, cabinetId, clientId, sessionId, true);
            if (row.exec() && row.next()) {
                const QByteArray incoming = row.value(0).toByteArray();
                made.cabinetId = cabinetId;
                made.clientId = clientId;
                made.sessionId = sessionId;
                made.requestDigest = incoming.isNull() ? row.value(1).toString() : storedBodyDigest(incoming);
                made.registerKey = row.value(2).toString();
                made.lastDoc = row.value(3).isNull() ? -1 : row.value(3).toLongLong();
                made.docNumber = row.value(4).toLongLong();
                made.fiscalSign = row.value(5).isNull() ? -1 : row.value(5).toLongLong();
                made.fsNumber = row.value(6).toString();
                made.keptMs = now();
            } else {
                logStatementError(row, false, true);
                sink = nullptr;
            }
        }
    }
    if (!commitOrRollback(true))
        return false;
    if (sink) {
        sink(made);
        if (told)
            *told = true;
    }
    return true;
}

bool HttpCachePrivate::noteProgressOf(const QString &noteId, const RequestProgress &progress, bool *told)
{
    if (told)
        *told = false;
    if (noteId.isEmpty())
        return true;
    QString cabinetId;
    QString clientId;
    QString sessionId;
    {
        if (!begin(ReadTransaction))
            return false;
        QSqlQuery query(database());
        query.prepare(QStringLiteral("select cabinetId, clientId, sessionId from checksCache where noteId = :noteId "
                                     "and outgoing is null and docNumber is null order by id desc limit 1"));
        query.bindValue(QStringLiteral(":noteId"), noteId);
        if (!execOrRollback(query, true, true))
            return false;
        const bool found = query.next();
        if (found) {
            cabinetId = query.value(0).toString();
            clientId = query.value(1).toString();
            sessionId = query.value(2).toString();
        }
        query.finish();
        database().rollback();
        if (!found)
            return true;
    }
    return noteProgress(cabinetId, clientId, sessionId, progress, told);
}

bool HttpCachePrivate::getOutgoingCheckData(bool cache2ass, const QString &cabinetId, const QString &clientId,
                                            const QString &sessionId, QVariantMap &answer, bool &found)
{
    const CachedCheck check = lookup(cache2ass, cabinetId, clientId, sessionId);
    answer = check.answer;
    found = check.state == CachedCheck::Answered || check.state == CachedCheck::Pending;
    return check.state == CachedCheck::Answered;
}

CachedCheck HttpCachePrivate::lookup(bool cache2ass, const QString &cabinetId, const QString &clientId,
                                     const QString &sessionId, const QVariantMap &request,
                                     const QString &registerKey)
{
    CachedCheck check;
    if (cache2ass)
        qWarning() << "SKIP CACHE";
    // While the start's take-up of the documents store's records runs, the
    // request's own record is taken up before its row is read: whether it
    // was made never depends on how far the take-up got.
    if (!takeUpOwn(cabinetId, clientId, sessionId)) {
        check.state = CachedCheck::Failed;
        return check;
    }
    return readRow(cache2ass, cabinetId, clientId, sessionId, request, registerKey);
}

CachedCheck HttpCachePrivate::lookupAfterRun(const QString &cabinetId, const QString &clientId,
                                             const QString &sessionId)
{
    return readRow(false, cabinetId, clientId, sessionId, QVariantMap(), QString());
}

CachedCheck HttpCachePrivate::readRow(bool cache2ass, const QString &cabinetId, const QString &clientId,
                                      const QString &sessionId, const QVariantMap &request, const QString &registerKey)
{
    CachedCheck check;
    if (!begin(ReadTransaction)) {
        check.state = CachedCheck::Failed;
        return check;
    }
    QSqlQuery query(database());
    query.prepare(QStringLiteral("select outgoing, incoming, createdAt, requestState, registerKey, lastDoc, docNumber, "
                                 "fiscalSign, fsNumber, incomingDigest from checksCache")
                  + identityCondition(clientId));
    bindIds(query, cabinetId, clientId, sessionId);
    if (!execOrRollback(query, true, true)) {
        check.state = CachedCheck::Failed;
        return check;
    }
    if (!query.next()) {
        query.finish();
        database().rollback();
        return check;
    }
    const QByteArray stored = query.value(0).toByteArray();
    const QByteArray storedIncoming = query.value(1).toByteArray();
    check.storedMs = query.value(2).toLongLong();
    check.progress = readProgress(query, 3);
    const QString storedDigest = query.value(9).toString();
    query.finish();
    const bool otherRegister = !registerKey.isEmpty() && !check.progress.registerKey.isEmpty()
                               && check.progress.registerKey != registerKey;
    // A row keeps the digest of the request's meaning; a record of an older
    // version may hold the digest of its stored form (the same request
    // parsed alike), a row of an older file the body itself.
    bool otherRequest = false;
    if (!request.isEmpty()) {
        if (!storedIncoming.isNull())
            otherRequest = storedBodyDigest(storedIncoming) != canonicalDigest(request);
        else if (!storedDigest.isEmpty())
            otherRequest = storedDigest != canonicalDigest(request) && !olderFormDigests(request).contains(storedDigest);
    }
    if (otherRequest || otherRegister) {
        database().rollback();
        check.state = CachedCheck::Conflict;
        return check;
    }
    check.state = CachedCheck::Pending;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(stored, &error);
    if (error.error != QJsonParseError::NoError) {
        // Also the state of a row whose answer is not stored yet (NULL).
        if (!stored.isNull())
            qCritical().noquote() << error.errorString() << sessionId << logtab << QString::fromUtf8(stored);
        database().rollback();
        return check;
    }
    if (!database().commit())
        database().rollback();

    QVariantMap answer = document.object().toVariantMap();
    if (!answer.contains(QStringLiteral("result")) && answer.contains(QStringLiteral("data")))
        answer.insert(QStringLiteral("result"), 0);

    if (cache2ass && answer.contains(QStringLiteral("result"))
        && answer.value(QStringLiteral("result")).toUInt() != 0 && check.progress.docNumber < 0) {
        // The client asks to run a request again whose stored answer is a
        // failure: the row goes, and the request is processed anew. A row
        // that notes a document made for the request stays: it is never
        // made again.
        if (removeCheckData(cabinetId, clientId, sessionId)) {
            check.state = CachedCheck::Missing;
            return check;
        }
    }
    if (!answer.isEmpty()) {
        check.state = CachedCheck::Answered;
        check.answer = answer;
    }
    return check;
}

QList<MadeRequest> HttpCachePrivate::keptForTakeUp(const QList<MadeRequest> &rows)
{
    QList<MadeRequest> kept;
    if (rows.isEmpty())
        return kept;
    qint64 newest = -1;
    for (const MadeRequest &made : rows)
        newest = qMax(newest, made.keptMs);
    advanceKeptTime(newest);
    // A record the cache was free to collect (and its own clean-up may
    // have), past the keeping time and not among the newest rows of its
    // scope, stays out: taken up again it would answer a terminal's later
    // request under the same id with the old document.
    const qint64 since = keepSince();
    const quint8 policy = gcPolicy();
    const auto scope = [policy](const MadeRequest &made) {
        return policy == GcWholeTable ? QString()
               : policy == GcClient   ? made.cabinetId + QLatin1Char('\0') + made.clientId
                                      : made.cabinetId;
    };
    QHash<QString, int> newer;
    QVector<bool> keep(rows.size(), false);
    for (int i = rows.size() - 1; i >= 0; --i) {
        const int rank = newer[scope(rows.at(i))]++;
        keep[i] = rows.at(i).keptMs >= since || rank < cacheSize();
    }
    for (int i = 0; i < rows.size(); ++i) {
        const MadeRequest &made = rows.at(i);
        if (!made.clientId.isEmpty() && !made.sessionId.isEmpty() && !made.registerKey.isEmpty()
            && made.docNumber > 0 && keep.at(i))
            kept.append(made);
    }
    return kept;
}

int HttpCachePrivate::restoreMadeRows(const QList<MadeRequest> &rows)
{
    if (rows.isEmpty())
        return 0;
    return restoreKeptRows(keptForTakeUp(rows));
}

int HttpCachePrivate::restoreKeptRows(const QList<MadeRequest> &rows)
{
    // The rows none of the statements below would change (there, so never
    // inserted; noted as made or answered, so never updated; naming a
    // document or without answer, so never corrected), read in one pass
    // before the writes: at a start the cache holds nearly every record,
    // and their requests are passed over without a statement each. Nothing
    // moves a made or answered row back (only the collection removes it,
    // after which the take-up would not have kept it either), so the pass
    // needs no write turn, and the requests served meanwhile do not wait
    // for it. A few rows (a request's own) go straight to the statements.
    QSet<QString> settled;
    if (rows.size() > kSettledPassFrom) {
        if (!begin(ReadTransaction))
            return -1;
        QSqlQuery present(database());
        present.setForwardOnly(true);
        present.prepare(QStringLiteral("select cabinetId, clientId, sessionId from checksCache where cabinetId is not "
                                       "null and not (outgoing is null and (requestState is null or requestState < "
                                       ":made)) and not (outgoing is not null and docNumber is null)"));
        present.bindValue(QStringLiteral(":made"), int(RequestState::Made));
        if (!execOrRollback(present, true))
            return -1;
        while (present.next())
            settled.insert(rowKey(present.value(0).toString(), present.value(1).toString(),
                                  present.value(2).toString()));
        present.finish();
        database().rollback();
    }
    QList<MadeRequest> due;
    for (const MadeRequest &made : rows) {
        if (made.cabinetId.isEmpty() || !settled.contains(rowKey(made.cabinetId, made.clientId, made.sessionId)))
            due.append(made);
    }
    int restored = 0;
    // In write transactions of a bounded number of rows: a request served
    // meanwhile waits for one of them at most.
    int from = 0;
    do {
        const int taken = restoreRows(due.mid(from, kRowsPerTakeUpWrite));
        if (taken < 0)
            return -1;
        restored += taken;
        from += kRowsPerTakeUpWrite;
    } while (from < due.size());
    return restored;
}

int HttpCachePrivate::restoreRows(const QList<MadeRequest> &rows)
{
    if (!begin(WriteTransaction))
        return -1;
    QSqlQuery insert(database());
    insert.prepare(QStringLiteral("insert or ignore into checksCache (cabinetId, clientId, sessionId, createdAt, "
                                  "requestState, registerKey, lastDoc, docNumber, fiscalSign, fsNumber, "
                                  "incomingDigest) values (:cabinetId, :clientId, :sessionId, :createdAt, :state, "
                                  ":registerKey, :lastDoc, :docNumber, :fiscalSign, :fsNumber, :digest)"));
    QSqlQuery update(database());
    update.prepare(QStringLiteral("update checksCache set requestState = :state, registerKey = :registerKey, "
                                  "lastDoc = coalesce(:lastDoc, lastDoc), docNumber = :docNumber, "
                                  "fiscalSign = :fiscalSign, fsNumber = :fsNumber where cabinetId is :cabinetId "
                                  "and clientId = :clientId and sessionId = :sessionId and outgoing is null "
                                  "and (requestState is null or requestState < :made)"));
    // A stored refusal where the documents store records a document made:
    // the row is of a copy older than the document, and the record wins.
    QSqlQuery answered(database());
    answered.prepare(QStringLiteral("select outgoing from checksCache where cabinetId is :cabinetId "
                                    "and clientId = :clientId and sessionId = :sessionId and outgoing is not null "
                                    "and docNumber is null"));
    QSqlQuery correct(database());
    correct.prepare(QStringLiteral("update checksCache set outgoing = null, requestState = :state, "
                                   "registerKey = :registerKey, lastDoc = coalesce(:lastDoc, lastDoc), "
                                   "docNumber = :docNumber, fiscalSign = :fiscalSign, fsNumber = :fsNumber "
                                   "where cabinetId is :cabinetId and clientId = :clientId and sessionId = :sessionId "
                                   "and outgoing is not null and docNumber is null"));
    int restored = 0;
    for (const MadeRequest &made : rows) {
        RequestProgress progress;
        progress.state = RequestState::Made;
        progress.registerKey = made.registerKey;
        progress.lastDoc = made.lastDoc;
        progress.docNumber = made.docNumber;
        progress.fiscalSign = made.fiscalSign;
        progress.fsNumber = made.fsNumber;
        bindIds(insert, made.cabinetId, made.clientId, made.sessionId, true);
        bindProgress(insert, progress);
        insert.bindValue(QStringLiteral(":createdAt"), made.keptMs);
        insert.bindValue(QStringLiteral(":digest"), textValue(made.requestDigest));
        if (!execOrRollback(insert, true, true))
            return -1;
        if (insert.numRowsAffected() > 0) {
            ++restored;
            continue;
        }
        bindIds(update, made.cabinetId, made.clientId, made.sessionId, true);
        bindProgress(update, progress);
        update.bindValue(QStringLiteral(":made"), int(RequestState::Made));
        if (!execOrRollback(update, true, true))
            return -1;
        if (update.numRowsAffected() > 0) {
            ++restored;
            continue;
        }
        bindIds(answered, made.cabinetId, made.clientId, made.sessionId, true);
        if (!execOrRollback(answered, true, true))
            return -1;
        const bool refused = answered.next()
                             && QJsonDocument::fromJson(answered.value(0).toByteArray())
                                        .object()
                                        .value(QStringLiteral("result"))
                                        .toInt(0)
                                    != 0;
        answered.finish();
        if (!refused)
            continue;
        bindIds(correct, made.cabinetId, made.clientId, made.sessionId, true);
        bindProgress(correct, progress);
        if (!execOrRollback(correct, true, true))
            return -1;
        if (correct.numRowsAffected() > 0) {
            qWarning().noquote() << QStringLiteral("The check cache held a refusal for the request %1 %2 %3 that "
                                                   "made document %4 of register %5: the row is taken up as made")
                                        .arg(made.cabinetId, made.clientId, made.sessionId)
                                        .arg(made.docNumber)
                                        .arg(made.registerKey);
            ++restored;
        }
    }
    insert.finish();
    update.finish();
    correct.finish();
    keepTime();
    return commitOrRollback(true) ? restored : -1;
}

namespace {

// The take-up of the documents store's records at a start, which runs while
// requests are served (HttpCachePrivate::beginTakeUp).
struct TakeUpGate
{
    QMutex mutex;
    QWaitCondition changed;
    std::atomic<bool> open{true}; // no row due: a lookup reads the row as it is
    std::atomic<bool> running{false}; // begun and takeUpEnded() not called yet
    bool listed = false;          // the rows due are known
    bool finished = true;         // the whole take-up ended, whatever its outcome
    QHash<QString, MadeRequest> due; // by identity: the rows not taken up by a lookup yet
    QSet<QString> taking;            // identities a lookup takes up now
};

TakeUpGate &takeUpGate()
{
    static TakeUpGate gate;
    return gate;
}

} // namespace

void HttpCachePrivate::beginTakeUp()
{
    TakeUpGate &g = takeUpGate();
    QMutexLocker lock(&g.mutex);
    g.listed = false;
    g.finished = false;
    g.due.clear();
    g.taking.clear();
    g.open = false;
    g.running = true;
}

void HttpCachePrivate::listTakeUp(const QList<MadeRequest> &kept)
{
    TakeUpGate &g = takeUpGate();
    QMutexLocker lock(&g.mutex);
    for (const MadeRequest &made : kept)
        g.due.insert(rowKey(made.cabinetId, made.clientId, made.sessionId), made);
    g.listed = true;
    g.changed.wakeAll();
}

void HttpCachePrivate::endTakeUp(bool whole)
{
    TakeUpGate &g = takeUpGate();
    QMutexLocker lock(&g.mutex);
    // A take-up that could not list its rows has none due.
    g.listed = true;
    g.finished = true;
    if (whole || g.due.isEmpty()) {
        g.due.clear();
        g.open = true;
    }
    g.changed.wakeAll();
}

void HttpCachePrivate::takeUpEnded()
{
    takeUpGate().running = false;
}

bool HttpCachePrivate::takeUpFinished()
{
    return !takeUpGate().running;
}

bool HttpCachePrivate::takeUpOwn(const QString &cabinetId, const QString &clientId, const QString &sessionId)
{
    TakeUpGate &g = takeUpGate();
    if (g.open)
        return true;
    const QString key = rowKey(cabinetId, clientId, sessionId);
    MadeRequest made;
    {
        QMutexLocker lock(&g.mutex);
        // An identity no record names has nothing due: asked once, before
        // the listing, so that a new request waits for one indexed read of
        // the store rather than for the listing of every record. A record
        // can only come for it by its own request being made.
        bool asked = clientId.isEmpty() || sessionId.isEmpty() || cabinetId.isEmpty();
        // A lookup without client id may find any client's row: it waits
        // for the whole take-up.
        while (!g.open && (!g.listed || g.taking.contains(key) || (clientId.isEmpty() && !g.finished))) {
            if (!asked && !g.listed) {
                asked = true;
                RecordProbe probe;
                {
                    QMutexLocker shareLock(&shared().mutex);
                    probe = shared().recordProbe;
                }
                if (probe) {
                    lock.unlock();
                    const int recorded = probe(cabinetId, clientId, sessionId);
                    lock.relock();
                    if (recorded == 0)
                        return true;
                }
                continue;
            }
            g.changed.wait(&g.mutex);
        }
        if (g.open)
            return true;
        const auto it = g.due.find(key);
        if (it == g.due.end())
            return true;
        made = it.value();
        g.due.erase(it);
        g.taking.insert(key);
    }
    // The statements are those of the whole take-up: each changes a row
    // only where it lacks the record, so either may come first. On a
    // connection that writes, whatever the lookup's.
    const bool taken = HttpCachePrivate(ReadWrite).restoreKeptRows({made}) >= 0;
    QMutexLocker lock(&g.mutex);
    g.taking.remove(key);
    if (!taken && !g.open)
        g.due.insert(key, made);
    // A take-up that ended short opens once the lookups took up the rest.
    if (g.finished && g.due.isEmpty() && g.taking.isEmpty())
        g.open = true;
    g.changed.wakeAll();
    return taken;
}

MadeRequest HttpCachePrivate::madeRequest(const QSqlQuery &query)
{
    MadeRequest made;
    made.cabinetId = query.value(0).toString();
    made.clientId = query.value(1).toString();
    made.sessionId = query.value(2).toString();
    made.registerKey = query.value(3).toString();
    made.lastDoc = query.value(4).isNull() ? -1 : query.value(4).toLongLong();
    made.docNumber = query.value(5).toLongLong();
    made.fiscalSign = query.value(6).isNull() ? -1 : query.value(6).toLongLong();
    return made;
}

bool HttpCachePrivate::madeRows(QList<MadeRequest> &rows)
{
    rows.clear();
    if (!begin(ReadTransaction))
        return false;
    QSqlQuery query(database());
    query.prepare(QStringLiteral("select cabinetId, clientId, sessionId, registerKey, lastDoc, docNumber, fiscalSign, "
                                 "fsNumber, incoming, incomingDigest, createdAt from checksCache where docNumber > 0 "
                                 "and registerKey is not null and requestState in (:made, :answered) order by id"));
    query.bindValue(QStringLiteral(":made"), int(RequestState::Made));
    query.bindValue(QStringLiteral(":answered"), int(RequestState::Answered));
    if (!execOrRollback(query, false))
        return false;
    while (query.next()) {
        MadeRequest made = madeRequest(query);
        made.fsNumber = query.value(7).toString();
        const QByteArray incoming = query.value(8).toByteArray();
        made.requestDigest = incoming.isNull() ? query.value(9).toString() : storedBodyDigest(incoming);
        made.keptMs = query.value(10).toLongLong();
        rows.append(made);
    }
    query.finish();
    database().rollback();
    return true;
}

bool HttpCachePrivate::removeCheckData(const QString &cabinetId, const QString &clientId, const QString &sessionId)
{
    if (!begin(WriteTransaction))
        return false;
    QSqlQuery remove(database());
    remove.prepare(QStringLiteral("delete from checksCache") + identityCondition(clientId));
    bindIds(remove, cabinetId, clientId, sessionId);
    return execOrRollback(remove, true, true) && commitOrRollback(true);
}

bool HttpCachePrivate::releaseCheckData(const QString &cabinetId, const QString &clientId, const QString &sessionId)
{
    if (!begin(WriteTransaction))
        return false;
    QSqlQuery remove(database());
    remove.prepare(QStringLiteral("delete from checksCache") + identityCondition(clientId)
                   + QStringLiteral(" and outgoing is null and (requestState is null or requestState < :made)"));
    bindIds(remove, cabinetId, clientId, sessionId);
    remove.bindValue(QStringLiteral(":made"), int(RequestState::Made));
    return execOrRollback(remove, true, true) && commitOrRollback(true);
}

qint64 HttpCachePrivate::cacheRecords()
{
    if (!begin(ReadTransaction))
        return -1;
    QSqlQuery query(database());
    query.prepare(QStringLiteral("select count(id) from checksCache"));
    if (!selectRowOrRollback(query))
        return -1;
    const qint64 count = query.value(0).toLongLong();
    query.finish();
    commitOrRollback(false);
    return count;
}
