/*
 * Keeps one FrState per register key in a process-wide map and derives status values from it, the
 * EEPROM and the stored storage status. Readers work on a copy from FrState::current(), so a copy
 * held for long goes stale; setters change the copy and then the map's entry. The registry's mutex
 * covers map access only, and EEPROM reads run outside it. The free functions at the end take a
 * register key and build their answer on each call.
 */
#include "processing/frstate.h"

#include "processing/frtimezone.h"
#include "wrappers/cycletotals.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/operationtotals.h"

#include "cycledata.h"
#include "fsstatus.h"

#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkInterface>

#include <functional>

namespace {
// `states` is touched only with `mutex` held, and entries are copied in and out: no reference to
// one may outlive the lock.
struct StateRegistry
{
    QMutex mutex;
    QMap<QString, FrState> states;
};

StateRegistry& registry()
{
    // Built on first use, which C++ makes thread-safe, so callers do not depend on the order in
    // which static objects are initialised.
    static StateRegistry instance;
    return instance;
}

const quint8 FISCAL_PHASE = 3;
const qint64 MAX_SERIAL = 9999999999999999LL;
} // namespace

FrState FrState::current(const QString& key)
{
    FrState state;
    {
        StateRegistry& r = registry();
        QMutexLocker lock(&r.mutex);
        const auto it = r.states.constFind(key);
        if (it != r.states.constEnd())
            state = it.value();
    }
    // Set for an unknown key too, whose default state is not added to the map: flags(), serial()
    // and the cached texts address the hardware through m_key.
    state.m_key = key;
    return state;
}

void FrState::store(const QString& key, const FrState& state)
{
    // Replaces the whole entry, cached texts and serial included, whereas the setters touch one
    // member.
    FrState copy = state;
    copy.m_key = key;
    StateRegistry& r = registry();
    QMutexLocker lock(&r.mutex);
    r.states.insert(key, copy);
}

// Copies just the named member into the entry, so that a setter called on an older copy does not
// undo what another thread changed since. If one thread calls setMode() and another setFlags(),
// each on its own copy, both changes survive.
void FrState::writeThrough(Member member, const QString& key) const
{
    StateRegistry& r = registry();
    QMutexLocker lock(&r.mutex);
    auto it = r.states.find(key);
    // The first write for a key has no entry to merge into, so the whole copy becomes the entry.
    if (it == r.states.end()) {
        r.states.insert(key, *this);
        return;
    }
    FrState& stored = it.value();
    switch (member) {
    case Member::ModeByte:
        stored.m_modeByte = m_modeByte;
        break;
    case Member::Cashier:
        stored.m_cashier = m_cashier;
        break;
    case Member::ShortFlags:
        stored.m_shortFlags = m_shortFlags;
        break;
    case Member::Flags:
        stored.m_flags = m_flags;
        break;
    }
}

void FrState::setModeByte(quint8 byte, const QString& key)
{
    m_modeByte = byte;
    writeThrough(Member::ModeByte, key);
}

void FrState::setMode(Mode mode, const QString& key)
{
    // The shift leaves the low nibble zero, so entering a mode resets the submode: ZMode (3) gives
    // 0x30.
    setModeByte(quint8(mode << 4), key);
}

void FrState::setCashier(const Cashier& cashier, const QString& key)
{
    m_cashier = cashier;
    writeThrough(Member::Cashier, key);
}

void FrState::setShortFlags(quint32 word, const QString& key)
{
    m_shortFlags = word;
    writeThrough(Member::ShortFlags, key);
}

void FrState::setFlags(quint32 word, const QString& key)
{
    m_flags = word;
    writeThrough(Member::Flags, key);
}

// Starts from the stored word and overrides five bits in the returned value; the result is not
// written back to the registry.
quint32 FrState::flags(bool* known) const
{
    quint32 word = m_flags;
    const pellan::FsStatus status = pellan::FsStatusW::status(m_key);
    const bool fiscalPhase = status.phase() == FISCAL_PHASE;
    bool read = true;
    bool fiscalised = false;
    // Fiscalised needs three things: the storage in its fiscal phase, a readable EEPROM number,
    // and that number equal to the storage's. Outside the phase the EEPROM is not asked, so
    // `known` cannot turn false here.
    if (fiscalPhase) {
        QString eepromNumber;
        EepromRegisters eeprom(m_key);
        const bool got = eeprom.getFsNumber(eepromNumber) == EepromNoError;
        read = read && got;
        fiscalised = got && !eepromNumber.isEmpty() && eepromNumber == status.fsNumber();
    }
    bool cycleOpen = false;
    if (status.cycleIsOpen()) {
        int cycleFlags = 0;
        EepromRegisters eeprom(m_key);
        const bool got = eeprom.getCycleFlags(cycleFlags) == EepromNoError;
        read = read && got;
        // Open only when the storage says so and bit 0 of the EEPROM's cycle flags is clear; a
        // failed read counts as not open and clears `known`.
        cycleOpen = got && (cycleFlags & 0x01) == 0;
    }
    if (known)
        *known = read;
    // Clears as well as sets, so stale bits of the stored word do not leak through: a stored 0x23
    // with no fiscal phase and no open shift comes out as 0x08.
    auto setBit = [&word](quint32 bit, bool on) { word = on ? (word | bit) : (word & ~bit); };
    setBit(Fiscalised, fiscalised);
    setBit(FsFiscalPhase, fiscalPhase);
    setBit(CycleOpen, cycleOpen);
    setBit(AlwaysSet, true);
    setBit(AlwaysClear, false);
    return word;
}

Cashier FrState::activeCashier() const
{
    const quint8 m = quint8(mode());
    // Works on the number because mode 4 has no enumerator. Byte 0x10 yields the stored cashier,
    // 0x11 and 0x50 the default one.
    if (m >= 1 && m <= 4 && subMode() != 1)
        return m_cashier;
    return Cashier();
}

// Caches in this copy only, not in the registry, so a fresh copy from current() usually reads the
// EEPROM again. A value over 16 digits becomes 0, and since only positive values count as cached,
// the next call reads once more.
qint64 FrState::serial()
{
    if (m_serial > 0)
        return m_serial;
    EepromRegisters eeprom(m_key);
    qint64 value = eeprom.getSerial();
    if (value > MAX_SERIAL)
        value = 0;
    m_serial = value;
    return value;
}

// Serves the three texts through one pointer to member. A text read from the EEPROM goes into the
// registry entry, not into this const copy: later copies have it, while this one reads again on
// its next call. Without an entry for the key nothing is cached, and an empty text counts as not
// yet read.
QString FrState::cachedText(TextCache which) const
{
    QString FrState::*member = which == TextCache::ModelName ? &FrState::m_modelName
        : which == TextCache::ModelCode                      ? &FrState::m_modelCode
                                                             : &FrState::m_version;
    if (!(this->*member).isEmpty())
        return this->*member;
    // Read before the lock is taken, so that a slow device does not hold up threads asking for
    // other registers.
    EepromRegisters eeprom(m_key);
    const QString text = which == TextCache::ModelName ? eeprom.getModelName()
        : which == TextCache::ModelCode                ? eeprom.getModel()
                                                       : eeprom.getVersion();
    StateRegistry& r = registry();
    QMutexLocker lock(&r.mutex);
    auto it = r.states.find(m_key);
    if (it != r.states.end())
        it.value().*member = text;
    return text;
}

quint16 FrState::modelCode() const
{
    bool ok = false;
    const qulonglong value = cachedText(TextCache::ModelCode).toULongLong(&ok, 10);
    // Text that is empty or not a plain decimal number gives 0, which callers cannot tell from a
    // code of 0.
    return ok ? quint16(value) : 0;
}

QString FrState::modelName() const
{
    return cachedText(TextCache::ModelName);
}

QString FrState::version() const
{
    return cachedText(TextCache::Version);
}

QDateTime FrState::currentDateTime() const
{
    return frCurrentDateTime(m_key);
}

// The lazily cached texts and serial take part, so two copies of one register can differ merely
// because one was taken before its model name was read.
bool FrState::operator==(const FrState& other) const
{
    return m_modeByte == other.m_modeByte && m_shortFlags == other.m_shortFlags && m_flags == other.m_flags
        && m_cashier == other.m_cashier && m_key == other.m_key && m_modelName == other.m_modelName
        && m_modelCode == other.m_modelCode && m_version == other.m_version && m_serial == other.m_serial;
}

// ---- status values ----

namespace {
const quint16 NO_TOTALS = 106;

// Shared body of the cycle sums and counts. `code` is 106 until totals of the type are found and 0
// afterwards, which lets a caller tell missing totals from a real zero; `pick` extracts the one
// value wanted.
template <typename T>
T totalsValue(const QString& key, quint8 type, quint16& code, const T& none, const std::function<T(const OperationTotals&)>& pick)
{
    code = NO_TOTALS;
    pellan::CycleData cycle;
    CycleTotals totals(key, &cycle);
    OperationTotals found;
    if (!totals.getTotals(type, found))
        return none;
    code = 0;
    return pick(found);
}

brass::FixNumber zeroAmount()
{
    return brass::FixNumber(100, qint64(0));
}
} // namespace

quint8 cashBoxNumber(const QString&)
{
    return 0;
}

int lastOfdError(const QString&)
{
    return 0;
}

QVariantMap cashboxVersion(const QString& key)
{
    const FrState state = FrState::current(key);
    const QString version = state.version();
    const QStringList parts = version.split(QLatin1Char('.'));
    QString ver;
    QString subver;
    // Everything after the first dot is joined without dots: "5.8.100" gives ver "5" and subver
    // "8100".
    if (parts.size() > 2) {
        ver = parts.first();
        subver = parts.mid(1).join(QString());
    } else if (parts.size() == 2) {
        ver = parts.at(0);
        subver = parts.at(1);
    } else if (version.isEmpty()) {
        ver = subver = QStringLiteral("0");
    } else if (version.size() == 1) {
        ver = version;
        subver = QStringLiteral("0");
    } else {
        // Without a dot the first character is the version and the rest the subversion: "57" gives
        // "5" and "7".
        ver = version.left(1);
        subver = version.mid(1);
    }
    QVariantMap map;
    map.insert(QStringLiteral("model"), int(state.modelCode()));
    map.insert(QStringLiteral("ver"), ver);
    map.insert(QStringLiteral("subver"), subver);
    return map;
}

// The key plays no part: these are the addresses of the machine, from interfaces that are up, and
// the text is empty when there are none.
QString ipAddresses(const QString&)
{
    QStringList addresses;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : interfaces) {
        const auto flags = iface.flags();
        if (flags.testFlag(QNetworkInterface::IsLoopBack) || !flags.testFlag(QNetworkInterface::IsUp))
            continue;
        const auto entries = iface.addressEntries();
        for (const QNetworkAddressEntry& entry : entries) {
            const QHostAddress ip = entry.ip();
            if (!ip.isNull() && !ip.isLoopback())
                addresses << ip.toString();
        }
    }
    return addresses.join(QStringLiteral("; "));
}

QDate cashboxFsExpiration(const QString& key)
{
    return pellan::FsStatusW::status(key).lifeTime().expirationDt();
}

QString cashboxFsNumber(const QString& key)
{
    return pellan::FsStatusW::status(key).fsNumber();
}

QDateTime cashboxFirstUnsentDt(const QString& key)
{
    return pellan::FsStatusW::status(key).transportState().firstDocDt();
}

quint16 cashboxOfflineDocs(const QString& key)
{
    return pellan::FsStatusW::status(key).transportState().offlineDocsCount();
}

qint64 cashboxSerial(const QString& key)
{
    EepromRegisters eeprom(key);
    const qint64 serial = eeprom.getSerial();
    // A wider limit than in FrState::serial(): only the two highest qint64 values become 0, so a
    // 17-digit number passes here. The EEPROM is read on each call.
    return serial > 0x7FFFFFFFFFFFFFFDLL ? 0 : serial;
}

quint16 lastClosedCycleNumber(const QString& key)
{
    pellan::CycleData cycle;
    EepromRegisters eeprom(key);
    // Number 0 must be caught here: with the closed flag clear, the subtraction below would wrap
    // it to 65535.
    if (eeprom.getCycleData(cycle) != EepromNoError || cycle.number() == 0)
        return 0;
    const bool open = !cycle.flags().testFlag(pellan::CycleData::CycleClosed);
    // While shift 12 is open the last closed one is 11; once it is closed the answer is 12. With
    // the very first shift open it is 0.
    return open ? quint16(cycle.number() - 1) : cycle.number();
}

QDateTime cashboxDateTime(const QString& key)
{
    return FrState::current(key).currentDateTime();
}

quint16 cashboxPayoutsCount(const QString& key)
{
    quint16 count = 0;
    EepromRegisters eeprom(key);
    return eeprom.getPayoutsCount(count) == EepromNoError ? count : 0;
}

quint16 cashboxIntroductionsCount(const QString& key)
{
    quint16 count = 0;
    EepromRegisters eeprom(key);
    return eeprom.getIntroductionsCount(count) == EepromNoError ? count : 0;
}

brass::FixNumber cashboxCash(const QString& key)
{
    brass::FixNumber value = zeroAmount();
    EepromRegisters(key).getCash(value);
    return value;
}

brass::FixNumber cashboxPayoutsSum(const QString& key)
{
    brass::FixNumber value = zeroAmount();
    EepromRegisters(key).getPayoutsSum(value);
    return value;
}

brass::FixNumber cashboxIntroductionsSum(const QString& key)
{
    brass::FixNumber value = zeroAmount();
    EepromRegisters(key).getIntroductionsSum(value);
    return value;
}

QVariantMap cashboxRegDate(const QString& key)
{
    QDate date;
    QVariantMap map;
    // On a failed read the "date" entry is absent rather than null, so readers must test for the
    // key.
    if (EepromRegisters(key).getRegDate(date) == EepromNoError)
        map.insert(QStringLiteral("date"), date);
    return map;
}

QVariantMap fsRegistrationsInfo(const QString& key)
{
    const pellan::FsLifeTimeData life = pellan::FsStatusW::status(key).lifeTime();
    QVariantMap map;
    map.insert(QStringLiteral("cur"), int(life.completedRegistrations()));
    map.insert(QStringLiteral("av"), int(life.availableRegistrations()));
    return map;
}

QVariantMap printerInfo(const QString&)
{
    QVariantMap map;
    map.insert(QStringLiteral("chars"), 48);
    map.insert(QStringLiteral("pxs"), 625);
    return map;
}

QVariantMap cycleInfo(const QString& key)
{
    pellan::CycleData cycle;
    QVariantMap map;
    if (EepromRegisters(key).getCycleData(cycle) != EepromNoError)
        return map;
    const bool closed = cycle.flags().testFlag(pellan::CycleData::CycleClosed);
    map.insert(QStringLiteral("open"), !closed);
    // A shift still open has no closing time, so the entry holds its opening time plus one day:
    // opened at 09:00, it says 09:00 the next day. Readers need "open" to know which of the two
    // they got.
    map.insert(QStringLiteral("closed"), closed ? cycle.closed() : cycle.opened().addDays(1));
    return map;
}

brass::FixNumber cycleTotalSum(const QString& key, quint8 type, quint16& code)
{
    return totalsValue<brass::FixNumber>(key, type, code, zeroAmount(), [](const OperationTotals& t) { return t.totalSum(); });
}

brass::FixNumber cycleSum1(const QString& key, quint8 type, quint16& code)
{
    return totalsValue<brass::FixNumber>(key, type, code, zeroAmount(), [](const OperationTotals& t) { return t.sum1(); });
}

quint16 cycleOrderCorrectionsCount(const QString& key, quint8 type, quint16& code)
{
    return totalsValue<quint16>(key, type, code, 0, [](const OperationTotals& t) { return t.orderCorrectionsCount(); });
}

quint16 cycleSelfCorrectionsCount(const QString& key, quint8 type, quint16& code)
{
    return totalsValue<quint16>(key, type, code, 0, [](const OperationTotals& t) { return t.selfCorrectionsCount(); });
}

brass::FixNumber cycleCashSum(const QString& key, quint8 type, quint8 read, quint16& code)
{
    // Any `read` other than 1 gets the same answer as missing totals, code 106 and a zero amount,
    // without a lookup.
    if (read != 1) {
        code = NO_TOTALS;
        return zeroAmount();
    }
    return totalsValue<brass::FixNumber>(key, type, code, zeroAmount(), [](const OperationTotals& t) { return t.cashSum(); });
}
