/*
 * Holds the registration data of a cashbox and converts it to and from a QVariantMap in two key
 * styles, short and long. toMap() and setMap() use the short keys, toBeutyMap() and setBeautyMap()
 * the long ones; writeMap() and readCommon() do the work for both styles. Those two must name the
 * same keys, or a value written will not be read back. Reading replaces the earlier contents, and
 * isValid() tells whether the data are complete enough.
 */
#include "regdata.h"

namespace pellan {

const QString RegData::BUS_OBJECT_NAME = QStringLiteral("fiscal.regdata");

namespace {

// beauty selects the long name. Keys spelt alike in both styles, such as taxes or serial, bypass
// this function.
const char *key(bool beauty, const char *shortKey, const char *longKey)
{
    return beauty ? longKey : shortKey;
}

struct FlagKey
{
    quint16 bit;
    const char *name;
};

// Used by setBeautyMap() when the map has no regFlags number. A flag missing here cannot be set by
// name.
const FlagKey FLAG_KEYS[] = {
    { RegData::UseEncryption, "useEncryption" },   { RegData::OfflineMode, "offlineMode" },
    { RegData::AutomatMode, "automatMode" },       { RegData::AllowServices, "allowServices" },
    { RegData::MakeBso, "makeBso" },               { RegData::InternetOnly, "internetOnly" },
    { RegData::ExternPrinter, "externPrinter" },   { RegData::ExcisableGoods, "excisableGoods" },
    { RegData::AllowGames, "allowGames" },         { RegData::AllowLotteries, "allowLotteries" },
};

} // namespace

// A new object is refused by isValid() until setCashboxFlags() or a map replaces FlagsNotSet and
// the required texts are filled in.
RegData::RegData()
    : m_pellanVersion(2)
    , m_fSpellanVersion(2)
    , m_regDocNumber(0)
    , m_taxes(0x80)
    , m_cashboxFlags(FlagsNotSet)
    , m_agentFlags(0x80)
{
}

RegData::~RegData() = default;

quint8 RegData::pellanVersion() const { return m_pellanVersion; }
void RegData::setPellanVersion(const quint8 &version) { m_pellanVersion = version; }
quint8 RegData::fSpellanVersion() const { return m_fSpellanVersion; }
void RegData::setFSpellanVersion(const quint8 &version) { m_fSpellanVersion = version; }
quint32 RegData::regDocNumber() const { return m_regDocNumber; }
void RegData::setRegDocNumber(const quint32 &number) { m_regDocNumber = number; }
QString RegData::userName() const { return m_userName; }
void RegData::setUserName(const QString &name) { m_userName = name; }
QString RegData::userInn() const { return m_userInn; }
// Trimmed here and in setOfdInn(); the other text setters store the text as given.
void RegData::setUserInn(const QString &inn) { m_userInn = inn.trimmed(); }
quint8 RegData::taxes() const { return m_taxes; }
void RegData::setTaxes(const quint8 &taxes) { m_taxes = taxes; }
QString RegData::regNumeber() const { return m_regNumeber; }
void RegData::setRegNumeber(const QString &number) { m_regNumeber = number; }
quint16 RegData::cashboxFlags() const { return m_cashboxFlags; }
quint16 RegData::cashboxRegistrationFlags() const { return m_cashboxFlags; }
void RegData::setCashboxFlags(const quint16 &flags) { m_cashboxFlags = flags; }
QString RegData::boxId() const { return m_boxId; }
void RegData::setBoxId(const QString &id) { m_boxId = id; }
quint8 RegData::agentFlags() const { return m_agentFlags; }
void RegData::setAgentFlags(const quint8 &flags) { m_agentFlags = flags; }
QString RegData::cashier() const { return m_cashier; }
void RegData::setCashier(const QString &cashier) { m_cashier = cashier; }
QString RegData::cashierInn() const { return m_cashierInn; }
void RegData::setCashierInn(const QString &inn) { m_cashierInn = inn; }
QString RegData::paymentAddress() const { return m_paymentAddress; }
void RegData::setPaymentAddress(const QString &address) { m_paymentAddress = address; }
QString RegData::paymentPlace() const { return m_paymentPlace; }
void RegData::setPaymentPlace(const QString &place) { m_paymentPlace = place; }
QString RegData::ofdInn() const { return m_ofdInn; }
void RegData::setOfdInn(const QString &inn) { m_ofdInn = inn.trimmed(); }
QString RegData::ofdName() const { return m_ofdName; }
void RegData::setOfdName(const QString &name) { m_ofdName = name; }
QString RegData::cashBoxSerial() const { return m_cashBoxSerial; }
void RegData::setCashBoxSerial(const QString &serial) { m_cashBoxSerial = serial; }
QString RegData::fsNumber() const { return m_fsNumber; }
void RegData::setFsNumber(const QString &number) { m_fsNumber = number; }
QDate RegData::regDate() const { return m_regDate; }
void RegData::setRegDate(const QDate &date) { m_regDate = date; }
QString RegData::fnsSite() const { return m_fnsSite; }
void RegData::setFnsSite(const QString &site) { m_fnsSite = site; }
QString RegData::userEMail() const { return m_userEMail; }
void RegData::setUserEMail(const QString &email) { m_userEMail = email; }
QString RegData::cashboxModel() const { return m_cashboxModel; }
void RegData::setCashboxModel(const QString &model) { m_cashboxModel = model; }

// User name, INN, registration number, flags and serial are needed in both modes, and there a text
// of spaces counts as empty. With OfflineMode set that is enough; otherwise the OFD's INN and
// name, the e-mail and the FNS site must be filled too.
bool RegData::isValid() const
{
    if (m_userName.trimmed().isEmpty() || m_userInn.trimmed().isEmpty() || m_regNumeber.trimmed().isEmpty()
            || m_cashboxFlags == FlagsNotSet || m_cashBoxSerial.trimmed().isEmpty())
        return false;
    // FlagsNotSet is ruled out above, so the bit tested here comes from flags that were really
    // set.
    if (m_cashboxFlags & OfflineMode)
        return true;
    return !m_ofdInn.isEmpty() && !m_ofdName.isEmpty() && !m_userEMail.isEmpty() && !m_fnsSite.isEmpty();
}

// Compares the same fields that readCommon() fills; a new field has to be added here, in
// writeMap() and in readCommon().
bool RegData::operator==(const RegData &other) const
{
    return m_pellanVersion == other.m_pellanVersion && m_fSpellanVersion == other.m_fSpellanVersion
            && m_regDocNumber == other.m_regDocNumber && m_userName == other.m_userName
            && m_userInn == other.m_userInn && m_taxes == other.m_taxes && m_regNumeber == other.m_regNumeber
            && m_cashboxFlags == other.m_cashboxFlags && m_boxId == other.m_boxId
            && m_agentFlags == other.m_agentFlags && m_cashier == other.m_cashier
            && m_cashierInn == other.m_cashierInn && m_paymentAddress == other.m_paymentAddress
            && m_paymentPlace == other.m_paymentPlace && m_ofdInn == other.m_ofdInn
            && m_ofdName == other.m_ofdName && m_cashBoxSerial == other.m_cashBoxSerial
            && m_fsNumber == other.m_fsNumber && m_regDate == other.m_regDate && m_fnsSite == other.m_fnsSite
            && m_userEMail == other.m_userEMail && m_cashboxModel == other.m_cashboxModel;
}

bool RegData::operator!=(const RegData &other) const { return !(*this == other); }

QVariantMap RegData::writeMap(bool beauty) const
{
    QVariantMap map;
    map.insert(key(beauty, "pellan", "pellanVersion"), int(m_pellanVersion));
    map.insert(key(beauty, "fsPellan", "fSpellanVersion"), int(m_fSpellanVersion));
    // The full number: an int while it fits, else unsigned.
    map.insert(key(beauty, "regDn", "regDocNumber"),
               m_regDocNumber <= 0x7FFFFFFFu ? QVariant(int(m_regDocNumber)) : QVariant(uint(m_regDocNumber)));
    map.insert(key(beauty, "uname", "userName"), m_userName);
    map.insert(key(beauty, "uinn", "userInn"), m_userInn);
    map.insert(QStringLiteral("taxes"), int(m_taxes));
    map.insert(key(beauty, "rn", "regNumber"), m_regNumeber);
    map.insert(key(beauty, "regflags", "regFlags"), int(m_cashboxFlags));
    // Box id, cashier and cashier INN are left out when empty; readCommon() turns a missing key
    // into empty text, so nothing is lost. The other keys are written even when their value is
    // empty.
    if (!m_boxId.isEmpty())
        map.insert(key(beauty, "box", "atmNumber"), m_boxId);
    map.insert(key(beauty, "aflags", "agentFlags"), int(m_agentFlags));
    if (!m_cashier.isEmpty())
        map.insert(QStringLiteral("cashier"), m_cashier);
    if (!m_cashierInn.isEmpty())
        map.insert(key(beauty, "cashierinn", "cashierInn"), m_cashierInn);
    map.insert(key(beauty, "addr", "paymentAddress"), m_paymentAddress);
    map.insert(key(beauty, "place", "paymentPlace"), m_paymentPlace);
    map.insert(key(beauty, "ofdinn", "ofdInn"), m_ofdInn);
    map.insert(key(beauty, "ofdname", "ofdName"), m_ofdName);
    map.insert(QStringLiteral("serial"), m_cashBoxSerial);
    map.insert(key(beauty, "fsnumber", "fsNumber"), m_fsNumber);
    map.insert(key(beauty, "regdate", "regDate"), m_regDate);
    map.insert(key(beauty, "fns", "fnsSite"), m_fnsSite);
    map.insert(QStringLiteral("email"), m_userEMail);
    // The model is text in the object but a number in the map: "12" is written as 12 and read back
    // as "12". Text that is not a decimal number is written as 0.
    map.insert(QStringLiteral("model"), m_cashboxModel.toUInt(nullptr, 10));
    return map;
}

// Overwrites the fields even for keys the map lacks: a missing number becomes 0, a missing text
// empty and a missing date null. So the constructor's defaults do not survive; without a version
// key the version is 0, not 2. Values go straight into the fields, without the trimming of the INN
// setters.
void RegData::readCommon(const QVariantMap &map, bool beauty)
{
    const auto text = [&map](const char *k) { return map.value(QString::fromLatin1(k)).toString(); };
    const auto number = [&map](const char *k) { return map.value(QString::fromLatin1(k)).toUInt(); };
    // toUInt() yields 32 bits, and the casts to smaller types keep the low 8 or 16: 258 would
    // become 2 here.
    m_pellanVersion = static_cast<quint8>(number(key(beauty, "pellan", "pellanVersion")));
    m_fSpellanVersion = static_cast<quint8>(number(key(beauty, "fsPellan", "fSpellanVersion")));
    m_regDocNumber = number(key(beauty, "regDn", "regDocNumber"));
    m_userName = text(key(beauty, "uname", "userName"));
    m_userInn = text(key(beauty, "uinn", "userInn"));
    m_taxes = static_cast<quint8>(number("taxes"));
    m_regNumeber = text(key(beauty, "rn", "regNumber"));
    m_cashboxFlags = static_cast<quint16>(number(key(beauty, "regflags", "regFlags")));
    m_boxId = text(key(beauty, "box", "atmNumber"));
    m_agentFlags = static_cast<quint8>(number(key(beauty, "aflags", "agentFlags")));
    m_cashier = text("cashier");
    m_cashierInn = text(key(beauty, "cashierinn", "cashierInn"));
    m_paymentAddress = text(key(beauty, "addr", "paymentAddress"));
    m_paymentPlace = text(key(beauty, "place", "paymentPlace"));
    m_ofdInn = text(key(beauty, "ofdinn", "ofdInn"));
    m_ofdName = text(key(beauty, "ofdname", "ofdName"));
    m_cashBoxSerial = text("serial");
    m_fsNumber = text(key(beauty, "fsnumber", "fsNumber"));
    m_regDate = map.value(QString::fromLatin1(key(beauty, "regdate", "regDate"))).toDate();
    m_fnsSite = text(key(beauty, "fns", "fnsSite"));
    m_userEMail = text("email");
    m_cashboxModel = text("model");
}

QVariantMap RegData::toMap() const { return writeMap(false); }
QVariantMap RegData::toBeutyMap() const { return writeMap(true); }

void RegData::setMap(const QVariantMap &map)
{
    readCommon(map, false);
}

// Accepts what toBeutyMap() writes and also maps with other cashier keys or with one boolean per
// flag. readCommon() must run first, as it would overwrite the fields set below.
void RegData::setBeautyMap(const QVariantMap &map)
{
    readCommon(map, true);
    // regCashierInn and regCashierName win over cashierInn and cashier when both are present, even
    // if they are empty.
    if (map.contains(QStringLiteral("regCashierInn")))
        m_cashierInn = map.value(QStringLiteral("regCashierInn")).toString();
    if (map.contains(QStringLiteral("regCashierName")))
        m_cashier = map.value(QStringLiteral("regCashierName")).toString();
    // A regFlags number takes precedence, and the named flags are then ignored. Without it the
    // flags are collected from the names; absent or false ones add nothing, so a map with only
    // offlineMode true gives just the OfflineMode bit, and one with no names gives 0.
    if (!map.contains(QStringLiteral("regFlags"))) {
        quint16 flags = 0;
        for (const FlagKey &flag : FLAG_KEYS) {
            if (map.value(QString::fromLatin1(flag.name)).toBool())
                flags |= flag.bit;
        }
        m_cashboxFlags = flags;
    }
}

} // namespace pellan
