#pragma once

#include "pellan_global.h"
#include "agentdata.h"
#include "checkdiscount.h"
#include "checktypes.h"
#include "fiscaldocpropertybase.h"
#include "providerdata.h"
#include "tax.h"
#include "numbers/fixnumber.h"

#include <QByteArray>
#include <QMap>
#include <QVector>
#include <QString>
#include <QVariantMap>

namespace pellan {

class FiscalDocComplexProperty;

/// Payment method of an item, tag 1214.
enum PaymentMethod : quint8 {
    MethodFullPrepayment = 1,
    MethodPrepayment = 2,
    MethodAdvance = 3,
    MethodFullSettlement = 4,
    MethodPartialSettlementCredit = 5,
    MethodCreditTransfer = 6,
    MethodCreditPayment = 7
};

/// Subject of the settlement, tag 1212.
enum PaymentItemType : quint8 {
    ItemGoods = 1,
    ItemExciseGoods = 2,
    ItemWork = 3,
    ItemService = 4,
    ItemGamblingStake = 5,
    ItemGamblingWin = 6,
    ItemLotteryTicket = 7,
    ItemLotteryWin = 8,
    ItemIntellectualProperty = 9,
    ItemPayment = 10,
    ItemAgentFee = 11,
    ItemComposite = 12,
    ItemOther = 13,
    ItemPropertyRight = 14,
    ItemNonOperatingIncome = 15,
    ItemInsuranceContributions = 16,
    ItemTradingFee = 17,
    ItemResortFee = 18
};

/// One item line of a receipt; in a fiscal document the structured tag 1059.
class PELLAN_EXPORT CheckOperation
{
public:
    CheckOperation();
    CheckOperation(const CheckOperation &other);
    CheckOperation(CheckOperation &&other) noexcept;
    CheckOperation &operator=(const CheckOperation &other);
    CheckOperation &operator=(CheckOperation &&other) noexcept;
    ~CheckOperation();

    PaymentMethod method() const { return m_method; }
    void setMethod(const PaymentMethod &method) { m_method = method; }
    PaymentItemType itemType() const { return m_itemType; }
    void setItemType(const PaymentItemType &itemType) { m_itemType = itemType; }
    AgentFlag agentFlag() const { return m_agentFlag; }
    void setAgentFlag(const AgentFlag &agentFlag) { m_agentFlag = agentFlag; }
    AgentData agent() const { return m_agent; }
    void setAgent(const AgentData &agent) { m_agent = agent; }
    ProviderData provider() const { return m_provider; }
    void setProvider(const ProviderData &provider) { m_provider = provider; }
    QString providerInn() const { return m_providerInn; }
    void setProviderInn(const QString &inn) { m_providerInn = inn; }
    QString itemName() const { return m_itemName; }
    void setItemName(const QString &name) { m_itemName = name; }
    QString itemUnit() const { return m_itemUnit; }
    void setItemUnit(const QString &unit) { m_itemUnit = unit; }
    QByteArray code() const { return m_code; }
    void setCode(const QByteArray &code) { m_code = code; }

    /// Price, at the money multiplier (a price given at another multiplier
    /// is rounded to kopecks).
    brass::FixNumber price() const { return m_price; }
    void setPrice(const brass::FixNumber &price);
    brass::FixNumber quantity() const { return m_quantity; }
    void setQuantity(const brass::FixNumber &quantity) { m_quantity = quantity; }
    /// Stored total (from tag 1043), at the money multiplier; total() uses it
    /// when it lies within two kopecks of price times quantity.
    brass::FixNumber getTotalSum() const { return m_totalSum; }
    void setTotalSum(const brass::FixNumber &total);

    QString additionalParameter() const { return m_additionalParameter; }
    void setAdditionalParameter(const QString &value) { m_additionalParameter = value; }
    CheckDiscount discount() const { return m_discount; }
    void setDiscount(const CheckDiscount &discount) { m_discount = discount; }
    quint8 section() const { return m_section; }
    void setSection(const quint8 &section) { m_section = section; }
    QString sectionName() const { return m_sectionName; }
    void setSectionName(const QString &name) { m_sectionName = name; }
    QString getPrintableData() const { return m_printableData; }
    void setPrintableData(const QString &data) { m_printableData = data; }
    QMap<PropertyTag, QString> getBarcodes() const { return m_barcodes; }
    void setBarcodes(const QMap<PropertyTag, QString> &barcodes) { m_barcodes = barcodes; }

    quint8 taxNumber() const { return m_tax.rate(); }
    void setTaxNumber(const quint8 &rate);
    /// The receipt VAT amount tag of the rate (1102-1107), FFFFh without a rate.
    PropertyTag taxTag() const { return m_tax.receiptTag(); }
    void setTaxTag(const PropertyTag &tag) { m_tax = Tax(tag); }

    QString getCountryCode() const { return m_countryCode; }
    void setCountryCode(const QString &code) { m_countryCode = code; }
    QString getDeclaration() const { return m_declaration; }
    void setDeclaration(const QString &declaration) { m_declaration = declaration; }
    /// The excise amount (1229) in kopecks, -1 when the item gives none.
    qint64 excise() const { return m_excise; }
    void setExcise(qint64 kopecks) { m_excise = kopecks; }
    /// The VAT amounts the item gives, per unit (1198) and of the item
    /// (1200), in kopecks; -1 when not given. Written as given: the
    /// receipt's VAT sums follow from the item totals and rates alone.
    qint64 unitVat() const { return m_unitVat; }
    qint64 itemVat() const { return m_itemVat; }
    QString getTradeMark() const { return m_tradeMark; }
    void setTradeMark(const QString &mark) { m_tradeMark = mark; }

    bool operator==(const CheckOperation &other) const;
    bool operator!=(const CheckOperation &other) const { return !(*this == other); }
    /// Same name, product code, price, section and VAT rate: the test by
    /// which a receipt finds an item again.
    bool equil(const CheckOperation &other) const;

    /// Item amount: the stored total when it is within two kopecks of price
    /// times quantity, otherwise price times quantity.
    brass::FixNumber total() const;
    /// The stored total is unset or within two kopecks of price times quantity.
    bool totalIsValid() const;
    /// Amount of the discount or markup (the total already includes it).
    brass::FixNumber discountSumm() const;
    bool hasDiscount() const { return m_discount.value().value() > 0; }
    /// VAT contained in the total at the item's rate.
    brass::FixNumber taxSum() const;
    bool isValid() const;

    QVariantMap toMap() const;
    void setMap(const QVariantMap &map);

    /// Fills `property` from the item, or resets it to null when the item has
    /// nothing for its tag. Returns the resulting pointer.
    PFiscalDocPropertyBase getProperty(PFiscalDocPropertyBase &property,
                                       CheckOptions options = CheckOptions()) const;
    /// For tag 1059 fills its children (content 0 leaves out tags 3000 and
    /// above); any other tag as getProperty.
    PFiscalDocPropertyBase toProperty(PFiscalDocPropertyBase &property, CheckContent content,
                                      CheckOptions options = CheckOptions()) const;
    /// As toProperty on a copy of `itemTemplate` (a 1059 structure), for many
    /// items in a row: `spare` (one slot per template item, kept between the
    /// calls) holds copies of template items that an earlier item did not
    /// use, so that copies are made only for what is kept. Null when the item
    /// keeps nothing.
    PFiscalDocPropertyBase toItemProperty(const FiscalDocComplexProperty &itemTemplate,
                                          QVector<PFiscalDocPropertyBase> &spare, CheckContent content) const;
    /// Whether the item keeps a child of its structure that only the full
    /// document carries (tags from 3000: discount or markup, print text,
    /// product codes, trade mark), so that its structure differs by content.
    bool hasPrintOnlyRequisites() const;
    /// Takes one requisite; true when it is one of the item's standard ones
    /// and its value was accepted.
    bool setProperty(const PFiscalDocPropertyBase &property);
    /// For tag 1059 reads every child; any other tag as setProperty.
    bool fromProperty(const PFiscalDocPropertyBase &property);
    /// As fromProperty; `refusedTag` receives the first child tag whose value
    /// was refused (payment method, subject type or agent flag out of range),
    /// TagNone when none was.
    bool fromProperty(const PFiscalDocPropertyBase &property, PropertyTag *refusedTag);

private:
    bool readProperty(const PFiscalDocPropertyBase &property, bool *refused);
    brass::FixNumber priceTimesQuantity() const;

    PaymentMethod m_method;
    PaymentItemType m_itemType;
    AgentFlag m_agentFlag;
    AgentData m_agent;
    ProviderData m_provider;
    QString m_providerInn;
    QString m_itemName;
    QString m_itemUnit;
    QByteArray m_code;
    brass::FixNumber m_price;
    brass::FixNumber m_quantity;
    brass::FixNumber m_totalSum;
    QString m_additionalParameter;
    CheckDiscount m_discount;
    quint8 m_section;
    QString m_sectionName;
    QString m_printableData;
    QMap<PropertyTag, QString> m_barcodes;
    QMap<PropertyTag, PFiscalDocPropertyBase> m_customProperties;
    Tax m_tax;
    QString m_countryCode;
    QString m_declaration;
    QString m_tradeMark;
    // The excise amount (1229) and the VAT amounts per unit (1198) and of
    // the item (1200) in kopecks as given; -1 when none is given.
    qint64 m_excise = -1;
    qint64 m_unitVat = -1;
    qint64 m_itemVat = -1;
};

} // namespace pellan
