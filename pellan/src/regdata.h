/*
 * Carries the registration parameters of one cash register as a plain value: fill it through the
 * setters, then copy, compare or hand it to a report. Two map forms exist for transport, toMap
 * with setMap and toBeutyMap with setBeautyMap, and the private helpers take a flag that tells the
 * forms apart. The flag word combines RegFlag bits, which the reports consult to decide which
 * requisites they write.
 */
#pragma once

#include "pellan_global.h"

#include <QDate>
#include <QString>
#include <QVariantMap>

namespace pellan {

/// Registration record of a cash register: the parameters of its last
/// fiscalisation or re-registration.
class PELLAN_EXPORT RegData
{
public:
    /// Bits of the registration flag word.
    enum RegFlag : quint16 {
        // One bit per mode, so modes are combined with OR: OfflineMode with MakeBso is 0x012. The
        // ten modes fill bits 0 to 9, and FlagsNotSet sits apart in bit 15, so it cannot be
        // mistaken for a combination of modes.
        UseEncryption = 0x001,
        OfflineMode = 0x002,
        AutomatMode = 0x004,
        AllowServices = 0x008,
        MakeBso = 0x010,
        InternetOnly = 0x020,
        ExternPrinter = 0x040,
        ExcisableGoods = 0x080,
        AllowGames = 0x100,
        AllowLotteries = 0x200,
        FlagsNotSet = 0x8000
    };

    RegData();
    // Written out because the declared destructor would otherwise suppress the implicit moves. A
    // move copies the integer fields, so the source keeps those while its texts may be taken.
    RegData(const RegData &other) = default;
    RegData(RegData &&other) = default;
    RegData &operator=(const RegData &other) = default;
    RegData &operator=(RegData &&other) = default;
    ~RegData();

    quint8 pellanVersion() const;
    void setPellanVersion(const quint8 &version);
    quint8 fSpellanVersion() const;
    void setFSpellanVersion(const quint8 &version);
    /// Number of the registration document, kept as the full 32-bit number.
    quint32 regDocNumber() const;
    void setRegDocNumber(const quint32 &number);
    QString userName() const;
    void setUserName(const QString &name);
    QString userInn() const;
    /// Stores the INN trimmed.
    void setUserInn(const QString &inn);
    quint8 taxes() const;
    void setTaxes(const quint8 &taxes);
    QString regNumeber() const;
    void setRegNumeber(const QString &number);
    quint16 cashboxFlags() const;
    quint16 cashboxRegistrationFlags() const;
    void setCashboxFlags(const quint16 &flags);
    QString boxId() const;
    void setBoxId(const QString &id);
    quint8 agentFlags() const;
    void setAgentFlags(const quint8 &flags);
    QString cashier() const;
    void setCashier(const QString &cashier);
    QString cashierInn() const;
    void setCashierInn(const QString &inn);
    QString paymentAddress() const;
    void setPaymentAddress(const QString &address);
    QString paymentPlace() const;
    void setPaymentPlace(const QString &place);
    QString ofdInn() const;
    /// Stores the INN trimmed.
    void setOfdInn(const QString &inn);
    QString ofdName() const;
    void setOfdName(const QString &name);
    QString cashBoxSerial() const;
    void setCashBoxSerial(const QString &serial);
    QString fsNumber() const;
    void setFsNumber(const QString &number);
    QDate regDate() const;
    void setRegDate(const QDate &date);
    QString fnsSite() const;
    void setFnsSite(const QString &site);
    QString userEMail() const;
    void setUserEMail(const QString &email);
    QString cashboxModel() const;
    void setCashboxModel(const QString &model);

    bool isValid() const;

    bool operator==(const RegData &other) const;
    bool operator!=(const RegData &other) const;

    QVariantMap toMap() const;
    void setMap(const QVariantMap &map);
    QVariantMap toBeutyMap() const;
    void setBeautyMap(const QVariantMap &map);

    // A QString static is constructed at program start, so a static object in another source file
    // must not use it in its own constructor: the order between source files is not fixed.
    static const QString BUS_OBJECT_NAME;

private:
    // A field added to the class needs a key here and its counterpart in readCommon, or it is lost
    // on a round trip through a map.
    QVariantMap writeMap(bool beauty) const;
    void readCommon(const QVariantMap &map, bool beauty);

    // The integer fields have no initialiser here, so a constructor has to set them before
    // anything copies or compares the record.
    quint8 m_pellanVersion;
    quint8 m_fSpellanVersion;
    quint32 m_regDocNumber;
    QString m_userName;
    QString m_userInn;
    quint8 m_taxes;
    QString m_regNumeber;
    quint16 m_cashboxFlags;
    QString m_boxId;
    // Unsigned, so the top bit is usable: 128 stays 128 and does not turn negative.
    quint8 m_agentFlags;
    QString m_cashier;
    QString m_cashierInn;
    QString m_paymentAddress;
    QString m_paymentPlace;
    QString m_ofdInn;
    QString m_ofdName;
    QString m_cashBoxSerial;
    QString m_fsNumber;
    QDate m_regDate;
    QString m_fnsSite;
    QString m_userEMail;
    QString m_cashboxModel;
};

} // namespace pellan
