/*
 * Converts between registration data and the tagged properties of a registration document.
 * changeProperties() takes a map of requested tags into data_, and build() writes data_ out again
 * with the version and date-time given to setData(). The mode flags link the two: each mode is one
 * bit in data_ and one boolean tag in the document. Cashier, operator and automat place depend on
 * those bits, so the flags must be settled before a build.
 */
#include "fsregistrationreport.h"

#include <QDebug>

namespace pellan {

namespace {

// One bit for each mode tag. The two last entries are not modes: FlagsCarried (bits 10 to 14)
// survives a first registration untouched, and FlagsNotSet (bit 15) marks flags that hold no
// earlier modes to keep.
enum RegFlag : quint16 {
    FlagEncryption = 0x001,
    FlagOffline = 0x002,
    FlagAutomat = 0x004,
    FlagServices = 0x008,
    FlagBso = 0x010,
    FlagInternet = 0x020,
    FlagPrinterInAutomat = 0x040,
    FlagExcisable = 0x080,
    FlagGambling = 0x100,
    FlagLotteries = 0x200,
    FlagsCarried = 0x7C00,
    FlagsNotSet = 0x8000
};

} // namespace

FsRegistrationReport::FsRegistrationReport()
    : FsRegistrationReport(DocRegistration)
{
}

// Lets the same code serve another document type; the default constructor passes DocRegistration.
FsRegistrationReport::FsRegistrationReport(DocumentType type)
    : BaseFiscalDocument(type)
{
}

FsRegistrationReport::~FsRegistrationReport() = default;

QString FsRegistrationReport::fsNumber() const
{
    return data_.fsNumber();
}

bool FsRegistrationReport::isValid() const
{
    return false;
}

bool FsRegistrationReport::loadProperties()
{
    return true;
}

bool FsRegistrationReport::saveToFile()
{
    return false;
}

void FsRegistrationReport::setData(const RegData &data, const QString &version, const QDateTime &dt)
{
    data_ = data;
    cashboxVersion_ = version;
    dt_ = dt;
}

bool FsRegistrationReport::operator==(const FsRegistrationReport &other) const
{
    return BaseFiscalDocument::operator==(other) && data_ == other.data_;
}

void FsRegistrationReport::setProperties(const QList<PFiscalDocPropertyBase> &list)
{
    setPropertyList(list);
}

bool FsRegistrationReport::build(bool full)
{
    properties_.clear();
    if (!data_.isValid())
        return false;

    // Two flag sets are in use: f supplies the mode tags and the offline branch, while the
    // registration flags decide whether a cashier is written.
    const quint16 f = data_.cashboxFlags();
    const bool automat = (data_.cashboxRegistrationFlags() & FlagAutomat) != 0;
    const auto add = [this](quint16 tag, const QVariant &value) { addProperty(makeProperty(tag, value)); };

    if (full) {
        add(1018, data_.userInn());
        add(1037, data_.regNumeber());
        // Left out when none of the low six bits is set: 0x05 is written as 5, 0x40 adds nothing.
        if (data_.taxes() & 0x3F)
            add(1062, int(data_.taxes()));
        add(1012, dt_);
        add(1002, bool(f & FlagOffline));
        add(1056, bool(f & FlagEncryption));
        add(1110, bool(f & FlagBso));
        add(1001, bool(f & FlagAutomat));
        add(1108, bool(f & FlagInternet));
        add(1109, bool(f & FlagServices));
    }
    add(1207, bool(f & FlagExcisable));
    add(1193, bool(f & FlagGambling));
    add(1126, bool(f & FlagLotteries));
    add(1221, bool(f & FlagPrinterInAutomat));
    // Trimming is only for the test; the box number is written as stored.
    if ((f & FlagAutomat) && !data_.boxId().trimmed().isEmpty())
        add(1036, data_.boxId());
    add(1048, data_.userName());
    // Only the low seven bits are written: 0xC1 goes out as 0x41, that is 65.
    add(1057, int(data_.agentFlags() & 0x7F));
    add(1013, data_.cashBoxSerial());
    if (!automat)
        add(1021, data_.cashier());
    if (!automat && !data_.cashierInn().isEmpty() && !isPlaceholderInn(data_.cashierInn()))
        add(1203, data_.cashierInn());
    add(1009, data_.paymentAddress());
    add(1187, data_.paymentPlace());
    add(1188, cashboxVersion_);
    add(1189, 2);
    add(1209, 2);
    if (f & FlagOffline) {
        // No operator: its INN is twelve zeros and it has no name. The tax
        // service site and the sender's e-mail a registration gave are
        // written as given.
        add(1017, QStringLiteral("000000000000"));
        if (!data_.fnsSite().isEmpty())
            add(1060, data_.fnsSite());
        if (!data_.userEMail().isEmpty())
            add(1117, data_.userEMail());
        return true;
    }
    add(1017, data_.ofdInn());
    add(1046, data_.ofdName());
    add(1060, data_.fnsSite());
    // Outside automat mode a blank sender's e-mail becomes "none". For an automat the blank value
    // is written as it is.
    QString email = data_.userEMail();
    if (email.trimmed().isEmpty() && !(f & FlagAutomat))
        email = QStringLiteral("none");
    add(1117, email);
    return true;
}

// Tags missing from the map leave their fields in data_ as they were, apart from the modes, which
// have their own rule below. The result is true for any map.
bool FsRegistrationReport::changeProperties(const FDPropertyMap &map)
{
    // A null property counts as present but yields an empty QVariant, so its text field is emptied
    // and its mode is cleared.
    const auto value = [&map](quint16 tag) {
        const PFiscalDocPropertyBase p = map.value(tag);
        return p ? p->value() : QVariant();
    };
    const auto has = [&map](quint16 tag) { return map.contains(tag); };
    const auto flag = [&](quint16 tag) { return has(tag) && value(tag).toBool(); };

    // Taken only while data_ has no version yet; a version already set is not overwritten.
    if (data_.pellanVersion() == 0 && has(1209))
        data_.setPellanVersion(quint8(value(1209).toUInt()));
    if (has(1048))
        data_.setUserName(value(1048).toString());
    if (has(1018))
        data_.setUserInn(value(1018).toString());
    if (has(1062))
        data_.setTaxes(quint8(value(1062).toUInt()));
    if (has(1037))
        data_.setRegNumeber(value(1037).toString());

    // A first registration names every mode it takes (a mode left out is
    // off); a re-registration keeps the modes it does not name. A named
    // mode is set or cleared as given.
    const quint16 old = data_.cashboxFlags();
    // When unnamed modes are kept, old 0x0015 with 1110 given as false ends as 0x0005. Otherwise
    // only the carried bits remain, so old 0x0415 starts as 0x0400. Flags with bit 0x8000 also
    // start from the carried bits, whatever keepsUnnamedModes_ says.
    quint16 w = keepsUnnamedModes_ && !(old & FlagsNotSet) ? quint16(old & ~FlagsNotSet) : quint16(old & FlagsCarried);
    const auto mode = [&](quint16 tag, quint16 bit) {
        if (has(tag))
            w = flag(tag) ? quint16(w | bit) : quint16(w & ~bit);
    };
    mode(1002, FlagOffline);
    mode(1056, FlagEncryption);
    mode(1001, FlagAutomat);
    mode(1108, FlagInternet);
    mode(1110, FlagBso);
    mode(1207, FlagExcisable);
    mode(1109, FlagServices);
    mode(1126, FlagLotteries);
    mode(1193, FlagGambling);
    // The printer flag as the registration gives it, automat or not: the
    // document carries what was sent.
    mode(1221, FlagPrinterInAutomat);
    // Autonomous mode excludes encryption (the request checks refuse both
    // given together).
    if (w & FlagOffline)
        w &= quint16(~FlagEncryption);
    // Stored once, after all modes and the offline rule. Old flags 0x001 kept, with 1002 given as
    // true, pass through 0x003 and are stored as 0x002. Bit 0x8000 is gone by now in either case.
    data_.setCashboxFlags(w);

    if (has(1036))
        data_.setBoxId(value(1036).toString());
    if (has(1009))
        data_.setPaymentAddress(value(1009).toString());
    if (has(1187))
        data_.setPaymentPlace(value(1187).toString());
    if (has(1017))
        data_.setOfdInn(value(1017).toString());
    if (has(1046))
        data_.setOfdName(value(1046).toString());

    // Uses the flags just worked out, so a request that switches automat mode on has its cashier
    // ignored at once. The cashier already in data_ is not erased.
    const bool automat = (w & FlagAutomat) != 0;
    qWarning() << (automat ? "true" : "false") << (has(1021) ? "true" : "false");
    if (!automat) {
        if (has(1021)) {
            data_.setCashier(value(1021).toString());
            qWarning() << "registration cashier" << data_.cashier();
        }
        if (has(1203)) {
            const QString inn = value(1203).toString();
            // A blank or placeholder INN does not replace the stored one. The trimmed text is only
            // tested; the value is stored as given.
            if (!inn.trimmed().isEmpty() && !isPlaceholderInn(inn.trimmed()))
                data_.setCashierInn(inn);
        }
    }
    if (has(1057))
        data_.setAgentFlags(quint8(value(1057).toUInt()));
    if (has(1060))
        data_.setFnsSite(value(1060).toString());
    if (has(1117))
        data_.setUserEMail(value(1117).toString());
    return true;
}

} // namespace pellan
