#pragma once

#include "pellan_global.h"
#include "checkoperation.h"
#include "checkpayment.h"
#include "checktypes.h"
#include "fiscaldocpropertybase.h"
#include "numbers/fixnumber.h"

#include <QList>
#include <QMap>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

namespace pellan {

/// Abstract receipt: the header requisites, items, payments, print lines and
/// custom requisites that sale and correction receipts share, with their
/// totals, change and VAT amounts and their conversion to and from tag
/// properties.
class PELLAN_EXPORT BaseCheck
{
public:
    /// Most entries a requisite list may hold, nested entries included; far
    /// above any real receipt, it keeps a malformed request from exhausting
    /// memory.
    static constexpr int MAX_PROPERTY_ENTRIES = 20000;

    BaseCheck();
    BaseCheck(const BaseCheck &other);
    BaseCheck(BaseCheck &&other) noexcept;
    BaseCheck &operator=(const BaseCheck &other);
    BaseCheck &operator=(BaseCheck &&other) noexcept;
    virtual ~BaseCheck();

    /// Fills `prop` with the receipt's value for its tag, or resets it to null
    /// when the receipt has nothing to write. Returns the resulting pointer.
    virtual PFiscalDocPropertyBase getProperty(PFiscalDocPropertyBase &prop, CheckContent content,
                                               CheckOptions options) const;
    /// Takes one property into the receipt; false when the tag is not handled
    /// (or, for an item, when one of its values is refused).
    virtual bool setProperty(const PFiscalDocPropertyBase &prop);
    /// Hands the property to the item added last.
    virtual bool setOperationProperty(const PFiscalDocPropertyBase &prop);
    /// One tag-1059 property per item.
    virtual QList<PFiscalDocPropertyBase> getOperations(CheckContent content,
                                                        CheckOptions options) const;
    /// Fills the receipt from a client's requisite list ({"tag", "value"} or
    /// {"tag", "fiscprops"} maps); stops at the first bad entry with `error`.
    virtual bool parseProperties(const QList<QVariant> &list, QString &error);
    /// The receipt as the client's requisite list: receipt-level requisites,
    /// then the items.
    virtual QVariantList toProperties(bool bso, bool withCaptions) const;

    virtual bool hasPayments() const;
    virtual bool hasOperations() const;
    virtual bool hasDiscount() const = 0;
    virtual brass::FixNumber totalSum(MoneyType type) const;
    virtual brass::FixNumber operationsTotal() const;
    virtual brass::FixNumber paymentsTotal() const;
    /// Still to be paid; never negative.
    virtual brass::FixNumber balance() const;
    /// Paid beyond the total; never negative.
    virtual brass::FixNumber change() const;
    /// 0 paid exactly, 1 money still owed, 2 the buyer paid more.
    virtual quint8 balanceSign() const;
    /// VAT (or, for 0 % and without VAT, settlement) amount of a receipt VAT tag.
    virtual brass::FixNumber taxSum(PropertyTag tag) const;
    /// Final adjustment of a complete receipt before it is sent.
    virtual void close() = 0;
    virtual QSharedPointer<BaseCheck> clone() const = 0;

    bool isOpened() const { return m_isOpened; }
    void setIsOpened(bool opened) { m_isOpened = opened; }
    bool printable() const { return m_printable; }
    void setPrintable(bool printable) { m_printable = printable; }
    QString userName() const { return m_userName; }
    void setUserName(const QString &name) { m_userName = name; }
    QString userInn() const { return m_userInn; }
    void setUserInn(const QString &inn) { m_userInn = inn; }
    PaymentType type() const { return m_type; }
    void setType(const PaymentType &type) { m_type = type; }
    /// Stores 1-4, anything else as unset (128).
    void setType(quint8 type);
    CheckType checkType() const { return m_checkType; }
    void setCheckType(const CheckType &type) { m_checkType = type; }
    FDTax tax() const { return m_tax; }
    void setTax(const FDTax &tax) { m_tax = tax; }
    /// Stores a single tax-system bit (1-32), anything else as unset (128).
    void setTax(quint8 tax);
    QString cashier() const { return m_cashier; }
    void setCashier(const QString &cashier) { m_cashier = cashier; }
    QString cashierInn() const { return m_cashierInn; }
    void setCashierInn(const QString &inn) { m_cashierInn = inn; }
    QString regNumber() const { return m_regNumber; }
    void setRegNumber(const QString &number) { m_regNumber = number; }
    QString paymentAddress() const { return m_paymentAddress; }
    void setPaymentAddress(const QString &address) { m_paymentAddress = address; }
    QString paymentPlace() const { return m_paymentPlace; }
    void setPaymentPlace(const QString &place) { m_paymentPlace = place; }
    quint16 cycleNumber() const { return m_cycleNumber; }
    void setCycleNumber(const quint16 &number) { m_cycleNumber = number; }

    QList<CheckOperation> operations() const { return m_operations; }
    void setOperations(const QList<CheckOperation> &operations) { m_operations = operations; }
    void addOperation(const CheckOperation &operation) { m_operations.append(operation); }
    /// The first item `equil` to the given one, or a default item.
    CheckOperation findOperation(const CheckOperation &operation) const;
    /// Takes back a quantity of an item; the item goes when nothing is left.
    void stornoOperation(const CheckOperation &operation);

    QMap<MoneyType, CheckPayment> payments() const { return m_payments; }
    /// Replaces the payments by those of valid money kinds (amounts in kopecks).
    void setPayments(const QMap<MoneyType, CheckPayment> &payments);
    /// Adds to the payment of the same kind, or inserts it; invalid kinds are ignored.
    void addPayment(const CheckPayment &payment);
    /// The payment of a kind, or a zero payment of that kind.
    CheckPayment payment(MoneyType type) const;
    /// Takes an amount back from the payment of its kind; the payment goes
    /// when nothing is left.
    void stornoPayment(const CheckPayment &payment);
    void cleanPayments() { m_payments.clear(); }

    QStringList getPrintableData() const { return m_printableData; }
    void setPrintableData(const QStringList &data) { m_printableData = data; }
    void addPrintableString(const QString &line) { m_printableData.append(line); }

    QMap<PropertyTag, PFiscalDocPropertyBase> getCustomProperties() const
    {
        return m_customProperties;
    }
    void setCustomProperties(const QMap<PropertyTag, PFiscalDocPropertyBase> &properties)
    {
        m_customProperties = properties;
    }

    /// The receipt VAT tags of the items' rates.
    QSet<PropertyTag> taxesTags() const;

    bool operator==(const BaseCheck &other) const;
    bool operator!=(const BaseCheck &other) const { return !(*this == other); }

protected:
    void swapBase(BaseCheck &other) noexcept;

    bool m_isOpened;
    bool m_printable;
    QString m_userName;
    QString m_userInn;
    PaymentType m_type;
    CheckType m_checkType;
    FDTax m_tax;
    QString m_cashier;
    QString m_cashierInn;
    QString m_regNumber;
    QString m_paymentAddress;
    QString m_paymentPlace;
    QList<CheckOperation> m_operations;
    QMap<MoneyType, CheckPayment> m_payments;
    quint16 m_cycleNumber;
    QStringList m_printableData;
    QMap<PropertyTag, PFiscalDocPropertyBase> m_customProperties;
};

} // namespace pellan
