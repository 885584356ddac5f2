/*
 * Extends the base receipt with sale requisites that can be reached in two ways: typed accessors,
 * or tagged properties through setProperty() and getProperty(). The accessors store values
 * unchanged, while the property path normalises phones and splits or joins combined texts. Items
 * and payments live in the base class, and the discount totals and common agent flag are worked
 * out from them. The change given has no accessor here: close() computes it, and tags 3002 and
 * 3003 report it.
 */
#pragma once

#include "pellan_global.h"
#include "agentdata.h"
#include "basecheck.h"
#include "checkadditionalparameter.h"
#include "checkdiscount.h"

#include <QDate>
#include <QMap>
#include <QString>

namespace pellan {

/// Sale receipt (kinds 1, 2, 4, 5): the base receipt with the receipt-level
/// requisites of a sale, a receipt discount and the change given.
class PELLAN_EXPORT Check : public BaseCheck
{
public:
    Check();
    Check(const Check &other);
    Check(Check &&other) noexcept;
    Check &operator=(const Check &other);
    Check &operator=(Check &&other) noexcept;
    ~Check() override;

    // The property is taken by reference because it may be reset to null when the receipt has
    // nothing to report for its tag.
    PFiscalDocPropertyBase getProperty(PFiscalDocPropertyBase &property, CheckContent content,
                                       CheckOptions options) const override;
    bool setProperty(const PFiscalDocPropertyBase &property) override;
    // True when an item has a discount or the receipt discount is above zero, provided there is at
    // least one item.
    bool hasDiscount() const override;
    /// Fixes the change given and takes it off the cash payment.
    void close() override;
    // Copies through the copy constructor, so code holding only a BaseCheck pointer still gets a
    // full Check.
    QSharedPointer<BaseCheck> clone() const override;

    QString userEMail() const { return m_userEMail; }
    void setUserEMail(const QString &email) { m_userEMail = email; }
    // The flag as stored; calcAgentFlag() gives the one that tag 1057 reports.
    AgentFlag agentFlag() const { return m_agentFlag; }
    void setAgentFlag(const AgentFlag &flag) { m_agentFlag = flag; }
    AgentData agent() const { return m_agent; }
    void setAgent(const AgentData &agent) { m_agent = agent; }
    QString providerPhone() const { return m_providerPhone; }
    void setProviderPhone(const QString &phone) { m_providerPhone = phone; }
    QString taxServiceSite() const { return m_taxServiceSite; }
    void setTaxServiceSite(const QString &site) { m_taxServiceSite = site; }
    CheckAdditionalParameter additionalUserParameter() const { return m_additionalUserParameter; }
    void setAdditionalUserParameter(const CheckAdditionalParameter &parameter)
    {
        m_additionalUserParameter = parameter;
    }
    CheckDiscount checkDiscount() const { return m_checkDiscount; }
    // Stored only; neither the items nor discounts() and increases() are changed by it.
    void setCheckDiscount(const CheckDiscount &discount) { m_checkDiscount = discount; }
    QString additionalCheckParameter() const { return m_additionalCheckParameter; }
    void setAdditionalCheckParameter(const QString &parameter)
    {
        m_additionalCheckParameter = parameter;
    }
    QString boxNumber() const { return m_boxNumber; }
    void setBoxNumber(const QString &number) { m_boxNumber = number; }
    QString clientPhone() const { return m_clientPhone; }
    void setClientPhone(const QString &phone) { m_clientPhone = phone; }
    QMap<PropertyTag, QString> getBarcodes() const { return m_barcodes; }
    // Replaces the whole map, whereas setProperty() adds or overwrites the entry of a single tag.
    void setBarcodes(const QMap<PropertyTag, QString> &barcodes) { m_barcodes = barcodes; }
    QString egaisSign() const { return m_egaisSign; }
    void setEgaisSign(const QString &sign) { m_egaisSign = sign; }
    QString egaisUrl() const { return m_egaisUrl; }
    void setEgaisUrl(const QString &url) { m_egaisUrl = url; }
    QString getBuyer() const { return m_buyer; }
    void setBuyer(const QString &buyer) { m_buyer = buyer; }
    QString getBuyerInn() const { return m_buyerInn; }
    void setBuyerInn(const QString &inn) { m_buyerInn = inn; }
    QDate getPreferedDate() const { return m_preferedDate; }
    void setPreferedDate(const QDate &date) { m_preferedDate = date; }

    /// Total of the items' discounts, at the money multiplier.
    brass::FixNumber discounts() const;
    /// Total of the items' markups, at the money multiplier.
    brass::FixNumber increases() const;
    /// The agent flag every item shares, or 0.
    AgentFlag calcAgentFlag() const;
    /// Whether the receipt suits the register's agent flags (always).
    bool checkAgentFlags(const AgentFlags &flags);
    /// Number of items with a product code.
    int ffdItemCodeItemsCount() const;
    // A receipt discount whose value is zero counts as none.
    bool hasCheckDiscount() const;
    /// Gives the last item the discount.
    void setLastOperationDiscount(const CheckDiscount &discount);

    // Compares the base part and every member below, including the change given, so a receipt can
    // differ from its own copy once one of them is closed.
    bool operator==(const Check &other) const;
    bool operator!=(const Check &other) const { return !(*this == other); }

private:
    // Exchanges this class's own members for the move operations and leaves the base part alone.
    void swapCheck(Check &other) noexcept;

    QString m_userEMail;
    AgentFlag m_agentFlag;
    AgentData m_agent;
    QString m_providerPhone;
    QString m_taxServiceSite;
    CheckAdditionalParameter m_additionalUserParameter;
    CheckDiscount m_checkDiscount;
    QString m_additionalCheckParameter;
    QString m_boxNumber;
    QString m_clientPhone;
    // Zero from construction until close() finds an excess covered by cash. It is kept apart from
    // the payments, which close() reduces by the same amount.
    brass::FixNumber m_changeGiven;
    // Holds tags 3006 to 3016 when filled through setProperty(); setBarcodes() does not check the
    // keys.
    QMap<PropertyTag, QString> m_barcodes;
    // Sent together with m_egaisUrl as tag 3017, joined by a line break, and only when both are
    // filled.
    QString m_egaisSign;
    QString m_egaisUrl;
    QString m_buyer;
    QString m_buyerInn;
    // Invalid until set, and again after a property text that is not in the form yyyy-MM-dd.
    QDate m_preferedDate;
};

} // namespace pellan
