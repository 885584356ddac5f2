/*
 * Decodes the storage's fixed-length binary answers into value objects, converts these to and from
 * variant maps, and keeps the latest status for each register key. FsStatus gathers several
 * answers: parse() fills the status part, while version, lifetime and exchange state arrive
 * through their own calls and survive a new parse(). Each class has one readMap() behind setMap()
 * and setBeautyMap(), the flag choosing short or long keys, so a map must be read in the form it
 * was written in. FsStatusW shares statuses between threads by copying them under one mutex.
 */
#include "fsstatus.h"

#include "bytetext_p.h"

#include <QMutexLocker>
#include <QtEndian>

namespace pellan {

namespace {

// 240 lies just above the 239 that ends the ranges in fiscalized() and closed(), so an unknown
// phase counts as neither.
constexpr quint8 NO_PHASE = 0xF0;
// Not among the types parse() accepts, so it cannot clash with a decoded one; 0 could not serve,
// being an accepted type.
constexpr quint8 NO_DOC_TYPE = 0x7F;
// Has bit 7 set, the bit FsOfdTransportState::isValid() tests, so an exchange state is invalid
// until something is read into it.
constexpr quint32 NO_TRANSPORT_STATE = 0x80;

// YY MM DD hh mm, every byte a signed 8-bit number, year 2000 + YY, local time.
QDateTime decodeDateTime(const char *bytes)
{
    // Bytes 24, 5, 17, 13, 45 give 17 May 2024, 13:45. A byte of 0x80 or more turns negative,
    // which as a month, day, hour or minute makes the result null.
    const auto b = [bytes](int i) { return static_cast<int>(static_cast<qint8>(bytes[i])); };
    const QDate date(2000 + b(0), b(1), b(2));
    const QTime time(b(3), b(4));
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    return QDateTime(date, time, Qt::LocalTime);
}

// Picks the long key for the beauty form and the short one otherwise. Writers and readers must
// pass the same pair, or a value is lost on the way back.
const char *key(bool beauty, const char *shortKey, const char *longKey)
{
    return beauty ? longKey : shortKey;
}

} // namespace

// ---------------------------------------------------------------- lifetime

FsLifeTimeData::FsLifeTimeData()
    : m_availableRegistrations(0)
    , m_completedRegistrations(0)
{
}

// Resets the object first, so a block of the wrong length leaves no old values behind. The emptied
// object has no completed registrations and therefore passes isValid(); only the false returned
// here tells of the refusal.
bool FsLifeTimeData::parse(const QByteArray &data)
{
    *this = FsLifeTimeData();
    if (data.size() != 5)
        return false;
    // The year byte is unsigned here, reaching 2255, unlike the signed one in decodeDateTime().
    // Bytes 27, 3, 15 give 15 March 2027.
    m_expirationDt = QDate(2000 + static_cast<uchar>(data.at(0)), static_cast<qint8>(data.at(1)),
                           static_cast<qint8>(data.at(2)));
    m_availableRegistrations = static_cast<quint8>(data.at(3));
    m_completedRegistrations = static_cast<quint8>(data.at(4));
    return isValid();
}

bool FsLifeTimeData::isValid() const
{
    return m_expirationDt.isValid() || m_completedRegistrations == 0;
}

QDate FsLifeTimeData::expirationDt() const { return m_expirationDt; }
quint8 FsLifeTimeData::availableRegistrations() const { return m_availableRegistrations; }
quint8 FsLifeTimeData::completedRegistrations() const { return m_completedRegistrations; }

// Null dates and zero counts are left out; readMap() gets the same values back because a missing
// key converts to a null date or 0.
QVariantMap FsLifeTimeData::writeMap(bool beauty) const
{
    QVariantMap map;
    if (m_expirationDt.isValid())
        map.insert(key(beauty, "eDt", "expirationDt"), m_expirationDt);
    if (m_availableRegistrations)
        map.insert(key(beauty, "aRegs", "availableRegistrations"), int(m_availableRegistrations));
    if (m_completedRegistrations)
        map.insert(key(beauty, "cRegs", "completedRegistrations"), int(m_completedRegistrations));
    return map;
}

// Overwrites all three fields, so keys absent from the map reset them instead of keeping earlier
// values.
void FsLifeTimeData::readMap(const QVariantMap &map, bool beauty)
{
    m_expirationDt = map.value(key(beauty, "eDt", "expirationDt")).toDate();
    m_availableRegistrations = static_cast<quint8>(map.value(key(beauty, "aRegs", "availableRegistrations")).toInt());
    m_completedRegistrations = static_cast<quint8>(map.value(key(beauty, "cRegs", "completedRegistrations")).toInt());
}

QVariantMap FsLifeTimeData::toMap() const { return writeMap(false); }
void FsLifeTimeData::setMap(const QVariantMap &map) { readMap(map, false); }
QVariantMap FsLifeTimeData::toBeautyMap() const { return writeMap(true); }
void FsLifeTimeData::setBeautyMap(const QVariantMap &map) { readMap(map, true); }

bool FsLifeTimeData::operator==(const FsLifeTimeData &other) const
{
    return m_expirationDt == other.m_expirationDt
            && m_availableRegistrations == other.m_availableRegistrations
            && m_completedRegistrations == other.m_completedRegistrations;
}

bool FsLifeTimeData::operator!=(const FsLifeTimeData &other) const { return !(*this == other); }

// ---------------------------------------------------------- exchange state

FsOfdTransportState::FsOfdTransportState()
    : m_state(NO_TRANSPORT_STATE)
    , m_docIsReading(false)
    , m_offlineDocsCount(0)
    , m_firstDocNumber(0)
{
}

// Layout: state at 0, reading flag at 1, count at 2-3, document number at 4-7, date and time at
// 8-12. The fields are stored even when bit 7 of the state makes the result false.
bool FsOfdTransportState::parse(const QByteArray &data)
{
    if (data.size() != 13)
        return false;
    const char *d = data.constData();
    m_state = static_cast<uchar>(d[0]);
    m_docIsReading = d[1] != 0;
    // Multi-byte numbers come low byte first: 2C 01 is 0x012C, or 300.
    m_offlineDocsCount = qFromLittleEndian<quint16>(d + 2);
    m_firstDocNumber = qFromLittleEndian<quint32>(d + 4);
    m_firstDocDt = decodeDateTime(d + 8);
    return isValid();
}

bool FsOfdTransportState::isValid() const
{
    return (m_state & 0x80) == 0;
}

quint32 FsOfdTransportState::state() const { return m_state; }
bool FsOfdTransportState::docIsReading() const { return m_docIsReading; }
quint16 FsOfdTransportState::offlineDocsCount() const { return m_offlineDocsCount; }
quint32 FsOfdTransportState::firstDocNumber() const { return m_firstDocNumber; }
QDateTime FsOfdTransportState::firstDocDt() const { return m_firstDocDt; }

// Drops zero, false and null values. A state never read is 0x80, not 0, so it is still written and
// stays invalid after setMap().
QVariantMap FsOfdTransportState::toMap() const
{
    QVariantMap map;
    if (m_state)
        map.insert(QStringLiteral("state"), uint(m_state));
    if (m_docIsReading)
        map.insert(QStringLiteral("rdoc"), true);
    if (m_offlineDocsCount)
        map.insert(QStringLiteral("offlineDocs"), int(m_offlineDocsCount));
    if (m_firstDocNumber)
        map.insert(QStringLiteral("firstDoc"), uint(m_firstDocNumber));
    if (m_firstDocDt.isValid())
        map.insert(QStringLiteral("firstDocDt"), m_firstDocDt);
    return map;
}

// Writes all five keys whatever their values, unlike toMap(), so a reader can tell a known 0 from
// an unknown value.
QVariantMap FsOfdTransportState::toBeautyMap() const
{
    // The whole state byte is written: a state that was never read (bit 7
    // set) must stay invalid for the reader of this map. The values of such
    // a state are not known: they are written null, never as a count of 0.
    const bool known = isValid();
    return QVariantMap {
        { QStringLiteral("state"), uint(m_state) },
        { QStringLiteral("docIsReading"), known ? QVariant(m_docIsReading) : QVariant() },
        { QStringLiteral("offlineDocsCount"), known ? QVariant(int(m_offlineDocsCount)) : QVariant() },
        { QStringLiteral("firstDocNumber"), known ? QVariant(uint(m_firstDocNumber)) : QVariant() },
        { QStringLiteral("firstDocDt"), known ? QVariant(m_firstDocDt) : QVariant() },
    };
}

void FsOfdTransportState::readMap(const QVariantMap &map, bool beauty)
{
    // A missing state becomes 0, which is valid, matching toMap() that leaves 0 out. The null
    // values of an unknown state read back as 0, false or a null date, and bit 7 alone keeps it
    // marked invalid.
    m_state = map.value(QStringLiteral("state")).toUInt();
    m_docIsReading = map.value(key(beauty, "rdoc", "docIsReading")).toBool();
    m_offlineDocsCount = static_cast<quint16>(map.value(key(beauty, "offlineDocs", "offlineDocsCount")).toUInt());
    m_firstDocNumber = map.value(key(beauty, "firstDoc", "firstDocNumber")).toUInt();
    m_firstDocDt = map.value(QStringLiteral("firstDocDt")).toDateTime();
}

void FsOfdTransportState::setMap(const QVariantMap &map) { readMap(map, false); }
void FsOfdTransportState::setBeautyMap(const QVariantMap &map) { readMap(map, true); }

bool FsOfdTransportState::operator==(const FsOfdTransportState &other) const
{
    return m_state == other.m_state && m_docIsReading == other.m_docIsReading
            && m_offlineDocsCount == other.m_offlineDocsCount && m_firstDocNumber == other.m_firstDocNumber
            && m_firstDocDt == other.m_firstDocDt;
}

bool FsOfdTransportState::operator!=(const FsOfdTransportState &other) const { return !(*this == other); }

// ------------------------------------------------------------------ status

const QString FsStatus::OBJECT_NAME = QStringLiteral("fs.state");

// Starts with phase and document type unknown, so isValid() is false until a status is parsed or
// read from a map. The release flag starts true because only a version answer or a map can say
// otherwise.
FsStatus::FsStatus()
    : m_phase(NO_PHASE)
    , m_docType(NO_DOC_TYPE)
    , m_hasDocumentData(false)
    , m_cycleIsOpen(false)
    , m_warnings(0)
    , m_lastDocNumber(0)
    , m_isRelease(true)
{
}

void FsStatus::clean()
{
    m_phase = NO_PHASE;
    m_docType = NO_DOC_TYPE;
    m_hasDocumentData = false;
    m_cycleIsOpen = false;
    m_warnings = 0;
    m_lastDocDt = QDateTime();
    m_fsNumber = QString();
    m_lastDocNumber = 0;
}

// Layout: phase at 0, document type at 1, two flags at 2-3, warnings at 4, date and time at 5-9,
// storage number at 10-25, last document number at 26-29. False can mean a wrong length, which
// leaves the cleaned state, or a block decoded with an unknown phase, unknown type or empty
// number, whose other fields remain readable.
bool FsStatus::parse(const QByteArray &data)
{
    clean();
    if (data.size() != 30)
        return false;
    const char *d = data.constData();
    const quint8 phase = static_cast<quint8>(d[0]);
    switch (phase) {
    case 0x00: case 0x01: case 0x03: case 0x07: case 0x0F: m_phase = phase; break;
    // An unlisted phase does not stop decoding; it is stored as unknown, and isValid() then fails.
    default: m_phase = NO_PHASE; break;
    }
    const quint8 docType = static_cast<quint8>(d[1]);
    switch (docType) {
    case 0x00: case 0x01: case 0x02: case 0x04: case 0x08: case 0x10: case 0x11:
    case 0x12: case 0x13: case 0x14: case 0x17:
        m_docType = docType;
        break;
    default:
        m_docType = NO_DOC_TYPE;
        break;
    }
    // Only exactly 1 counts as set for these two flags, whereas the exchange state's reading flag
    // accepts any nonzero byte.
    m_hasDocumentData = d[2] == 0x01;
    m_cycleIsOpen = d[3] == 0x01;
    m_warnings = static_cast<uchar>(d[4]);
    m_lastDocDt = decodeDateTime(d + 5);
    // On a refusal the fields set above are dropped too, so no half-decoded status remains.
    if (!parseFsNumber(data.mid(10, 16))) {
        clean();
        return false;
    }
    m_lastDocNumber = qFromLittleEndian<quint32>(d + 26);
    return isValid();
}

// Touches only the number, so it also serves a separate number answer. A wrong length leaves it
// empty, which makes the whole status invalid.
bool FsStatus::parseFsNumber(const QByteArray &data)
{
    m_fsNumber = QString();
    if (data.size() != 16)
        return false;
    m_fsNumber = decodeCp866(data);
    return true;
}

// Sixteen bytes of text are followed by one flag byte. A wrong length leaves an empty version
// marked as release, not the previous answer.
bool FsStatus::parseFsVersion(const QByteArray &data)
{
    m_fsVersion = QString();
    m_isRelease = true;
    if (data.size() != 17)
        return false;
    QByteArray text;
    for (int i = 0; i < 16; ++i) {
        const uchar c = static_cast<uchar>(data.at(i));
        // Bytes outside 0x20-0x7F, such as zero padding, are skipped and not treated as an end: 31
        // 00 32 gives "12".
        if (c >= 0x20 && c <= 0x7F)
            text.append(static_cast<char>(c));
    }
    m_fsVersion = decodeCp866(text);
    // Zero marks a debug build, any other value a release.
    m_isRelease = data.at(16) != 0;
    return true;
}

bool FsStatus::isValid() const
{
    return m_phase != NO_PHASE && m_docType != NO_DOC_TYPE && !m_fsNumber.isEmpty();
}

// Of the phases parse() accepts, 3, 7 and 15 count as fiscalized, and 7 and 15 also as closed. The
// ranges matter for maps too, since readMap() takes a phase without checking it against that list.
bool FsStatus::fiscalized() const { return m_phase >= 2 && m_phase <= 239; }
bool FsStatus::closed() const { return m_phase >= 7 && m_phase <= 239; }

quint8 FsStatus::phase() const { return m_phase; }
quint8 FsStatus::docType() const { return m_docType; }
bool FsStatus::hasDocumentData() const { return m_hasDocumentData; }
bool FsStatus::cycleIsOpen() const { return m_cycleIsOpen; }
quint32 FsStatus::warnings() const { return m_warnings; }
QDateTime FsStatus::lastDocDt() const { return m_lastDocDt; }
QString FsStatus::fsNumber() const { return m_fsNumber; }
quint32 FsStatus::lastDocNumber() const { return m_lastDocNumber; }
FsLifeTimeData FsStatus::lifeTime() const { return m_lifeTime; }
void FsStatus::setLifeTime(const FsLifeTimeData &lifeTime) { m_lifeTime = lifeTime; }
QString FsStatus::fsVersion() const { return m_fsVersion; }
bool FsStatus::isRelease() const { return m_isRelease; }
// Returns a copy, so a changed state takes effect only when handed back through
// setTransportState().
FsOfdTransportState FsStatus::transportState() const { return m_transportState; }
void FsStatus::setTransportState(const FsOfdTransportState &state) { m_transportState = state; }

QVariantMap FsStatus::writeMap(bool beauty) const
{
    QVariantMap map;
    // The unknown phase is left out, but phase 0 is written, because readMap() takes a missing key
    // as unknown.
    if (m_phase != NO_PHASE)
        map.insert(QStringLiteral("phase"), uint(m_phase));
    // Here the omitted value is 0, so the unknown type 127 is written and survives the round trip.
    if (m_docType != 0)
        map.insert(key(beauty, "oDoc", "openedDocType"), uint(m_docType));
    // The long form writes 1 and the short form true; toBool() in readMap() accepts both.
    if (m_hasDocumentData)
        map.insert(key(beauty, "hdd", "hasDocumentData"), beauty ? QVariant(1) : QVariant(true));
    if (m_cycleIsOpen)
        map.insert(key(beauty, "cio", "cycleIsOpen"), beauty ? QVariant(1) : QVariant(true));
    if (m_warnings)
        map.insert(key(beauty, "warn", "warnings"), uint(m_warnings));
    if (m_lastDocDt.isValid())
        map.insert(key(beauty, "lDocDt", "lastDocDt"), m_lastDocDt);
    if (!m_fsNumber.isEmpty())
        map.insert(key(beauty, "fsNum", "fsNumber"), m_fsNumber);
    if (m_lastDocNumber)
        map.insert(key(beauty, "lDocNum", "lastDocNumber"), uint(m_lastDocNumber));
    // A lifetime that was never set is valid and goes in as an empty map; only one with completed
    // registrations and no valid date is left out.
    if (m_lifeTime.isValid())
        map.insert(key(beauty, "lTime", "lifeTime"), beauty ? m_lifeTime.toBeautyMap() : m_lifeTime.toMap());
    if (!m_fsVersion.isEmpty())
        map.insert(key(beauty, "ver", "fsVersion"), m_fsVersion);
    if (!m_isRelease)
        map.insert(key(beauty, "debug", "debugMode"), true);
    // Written without a condition, so that an exchange state never read reaches the reader as
    // invalid and does not just go missing.
    map.insert(QStringLiteral("transport"), beauty ? m_transportState.toBeautyMap() : m_transportState.toMap());
    return map;
}

void FsStatus::readMap(const QVariantMap &map, bool beauty)
{
    m_phase = map.contains(QStringLiteral("phase"))
            ? static_cast<quint8>(map.value(QStringLiteral("phase")).toUInt()) : NO_PHASE;
    m_docType = static_cast<quint8>(map.value(key(beauty, "oDoc", "openedDocType")).toUInt());
    m_hasDocumentData = map.value(key(beauty, "hdd", "hasDocumentData")).toBool();
    m_cycleIsOpen = map.value(key(beauty, "cio", "cycleIsOpen")).toBool();
    m_warnings = map.value(key(beauty, "warn", "warnings")).toUInt();
    m_lastDocDt = map.value(key(beauty, "lDocDt", "lastDocDt")).toDateTime();
    m_fsNumber = map.value(key(beauty, "fsNum", "fsNumber")).toString();
    m_lastDocNumber = map.value(key(beauty, "lDocNum", "lastDocNumber")).toUInt();
    const QString lifeKey = QString::fromLatin1(key(beauty, "lTime", "lifeTime"));
    // Without this key the object keeps the lifetime it had, and the same holds for the exchange
    // state below. The other fields fall back to defaults, so read into a fresh object if nothing
    // old may remain.
    if (map.contains(lifeKey)) {
        if (beauty)
            m_lifeTime.setBeautyMap(map.value(lifeKey).toMap());
        else
            m_lifeTime.setMap(map.value(lifeKey).toMap());
    }
    m_fsVersion = map.value(key(beauty, "ver", "fsVersion")).toString();
    const QString debugKey = QString::fromLatin1(key(beauty, "debug", "debugMode"));
    // The map stores the opposite flag, and only for debug builds, so a missing key means release.
    m_isRelease = map.contains(debugKey) ? !map.value(debugKey).toBool() : true;
    if (map.contains(QStringLiteral("transport"))) {
        if (beauty)
            m_transportState.setBeautyMap(map.value(QStringLiteral("transport")).toMap());
        else
            m_transportState.setMap(map.value(QStringLiteral("transport")).toMap());
    }
}

QVariantMap FsStatus::toMap() const { return writeMap(false); }
void FsStatus::setMap(const QVariantMap &map) { readMap(map, false); }
QVariantMap FsStatus::toBeautyMap() const { return writeMap(true); }
void FsStatus::setBeautyMap(const QVariantMap &map) { readMap(map, true); }

// Compares all twelve fields, including lifetime, version and exchange state, so two equal status
// answers can still give unequal objects.
bool FsStatus::operator==(const FsStatus &other) const
{
    return m_phase == other.m_phase && m_docType == other.m_docType
            && m_hasDocumentData == other.m_hasDocumentData && m_cycleIsOpen == other.m_cycleIsOpen
            && m_warnings == other.m_warnings && m_lastDocDt == other.m_lastDocDt
            && m_fsNumber == other.m_fsNumber && m_lastDocNumber == other.m_lastDocNumber
            && m_lifeTime == other.m_lifeTime && m_fsVersion == other.m_fsVersion
            && m_isRelease == other.m_isRelease && m_transportState == other.m_transportState;
}

bool FsStatus::operator!=(const FsStatus &other) const { return !(*this == other); }

// ------------------------------------------------------- status per register

QMutex FsStatusW::_statusMutex;
// Reached only with _statusMutex held; both accessors take it themselves, so callers need no lock
// of their own.
QMap<QString, FsStatus> FsStatusW::_statuses;

// Replaces the whole entry or creates it. Calling status(), changing the copy and storing it again
// is not one atomic step: an update stored by another thread in between is overwritten.
void FsStatusW::setStatus(const QString &key, const FsStatus &status)
{
    QMutexLocker locker(&_statusMutex);
    _statuses[key] = status;
}

FsStatus FsStatusW::status(const QString &key)
{
    FsStatus result;
    QMutexLocker locker(&_statusMutex);
    // constFind() adds no entry for an unknown key, as operator[] would. The value is copied while
    // the lock is held, so later updates do not affect the caller's result.
    const auto it = _statuses.constFind(key);
    if (it != _statuses.constEnd())
        result = it.value();
    return result;
}

} // namespace pellan
