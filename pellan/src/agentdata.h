/*
 * Declares the flags for the kinds of agent and a value class holding an agent's seven text
 * requisites. The texts come in through plain setters, which store them unchanged, or through
 * setProperty(), which picks the member by tag. getProperty() goes the other way and fills a
 * property that the caller supplies.
 */
#pragma once

#include "pellan_global.h"
#include "fiscaldocpropertybase.h"

#include <QFlags>
#include <QString>

namespace pellan {

/// Agent kind of a receipt (tag 1057) or item (tag 1222); one bit each.
enum AgentFlag : quint8 {
    // No bit set means no agent. Kinds combine with |: bank payment with commission is 0x01 | 0x20
    // = 0x21, and all seven give 0x7F, which still fits the quint8.
    AgentNone = 0x00,
    AgentBankPayment = 0x01,
    AgentBankPaymentSub = 0x02,
    AgentPayment = 0x04,
    AgentPaymentSub = 0x08,
    AgentAttorney = 0x10,
    AgentCommission = 0x20,
    AgentOther = 0x40
};
Q_DECLARE_FLAGS(AgentFlags, AgentFlag)

/// Agent requisites: the seven agent tags, grouped in the structured tag 1223.
class PELLAN_EXPORT AgentData
{
public:
    AgentData() = default;
    AgentData(const AgentData &other) = default;
    AgentData(AgentData &&other) = default;
    AgentData &operator=(const AgentData &other) = default;
    AgentData &operator=(AgentData &&other) = default;
    ~AgentData() = default;

    QString transferOperatorPhone() const { return m_transferOperatorPhone; }
    // Does not normalise, unlike setProperty(); since operator== compares the stored texts, one
    // number written in two ways makes two objects differ.
    void setTransferOperatorPhone(const QString &value) { m_transferOperatorPhone = value; }
    QString paymentAgengOperation() const { return m_paymentAgengOperation; }
    void setPaymentAgengOperation(const QString &value) { m_paymentAgengOperation = value; }
    QString paymentAgengPhone() const { return m_paymentAgengPhone; }
    void setPaymentAgengPhone(const QString &value) { m_paymentAgengPhone = value; }
    QString paymentOperatorPhone() const { return m_paymentOperatorPhone; }
    void setPaymentOperatorPhone(const QString &value) { m_paymentOperatorPhone = value; }
    QString transferOperatorName() const { return m_transferOperatorName; }
    void setTransferOperatorName(const QString &value) { m_transferOperatorName = value; }
    QString transferOperatorAddress() const { return m_transferOperatorAddress; }
    void setTransferOperatorAddress(const QString &value) { m_transferOperatorAddress = value; }
    QString transferOperatorInn() const { return m_transferOperatorInn; }
    void setTransferOperatorInn(const QString &value) { m_transferOperatorInn = value; }

    bool operator==(const AgentData &other) const;
    bool operator!=(const AgentData &other) const { return !(*this == other); }

    /// Takes one agent tag (1005, 1016, 1026, 1044, 1073, 1074, 1075) or the
    /// structured 1223; phones are normalised on the way in.
    void setProperty(const PFiscalDocPropertyBase &property);
    /// Fills one agent tag or 1223 (phones normalised); drops (nulls) what
    /// is empty.
    PFiscalDocPropertyBase getProperty(PFiscalDocPropertyBase &property) const;

private:
    // Points into this object, so the result is valid only while the object lives; null for a tag
    // outside the seven, 1223 included.
    QString *field(quint16 tag);
    const QString *field(quint16 tag) const;

    QString m_transferOperatorPhone;   // 1075
    QString m_paymentAgengOperation;   // 1044
    QString m_paymentAgengPhone;       // 1073
    QString m_paymentOperatorPhone;    // 1074
    QString m_transferOperatorName;    // 1026
    QString m_transferOperatorAddress; // 1005
    QString m_transferOperatorInn;     // 1016
};

} // namespace pellan

// Lets | on two AgentFlag values give AgentFlags; without it the result would be a plain int.
Q_DECLARE_OPERATORS_FOR_FLAGS(pellan::AgentFlags)
