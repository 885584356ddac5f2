#pragma once

#include "basefiscaldocument.h"
#include "check.h"
#include "regdata.h"

#include <QDateTime>

namespace pellan {

// Receipt document (type 3, or 4 for a strict-reporting form): a receipt
// completed from the registration data, its requisites for the storage module
// and for the signed document, its JSON answer, QR code text and SMS text.
class PELLAN_EXPORT FsCheck : public BaseFiscalDocument
{
public:
    explicit FsCheck(bool bso = false);
    // A copy takes its site through site(), so a test storage module leaves it empty.
    FsCheck(const FsCheck &other);
    FsCheck(FsCheck &&other) noexcept;
    FsCheck &operator=(const FsCheck &other);
    FsCheck &operator=(FsCheck &&other) noexcept;
    ~FsCheck() override;

    bool checkProperties(QStringList &missing, bool skip) const override;
    FDPropertyMap footerProperties() const override;
    FDPropertyMap bodyPropertiesProperties() const override;
    QString fsNumber() const override;
    bool isValid() const override;
    bool build(bool full) override;

    // Replaces the property map with a document read back from the storage archive.
    virtual void setProperties(const QList<PFiscalDocPropertyBase> &list);
    virtual QVariantMap buildBeutyMap(bool withCaptions) const;

    RegData regData() const { return regData_; }
    void setRegData(const RegData &data) { regData_ = data; }
    Check check() const { return check_; }
    void setCheck(const Check &check, const QDateTime &dt);
    quint16 checkNumber() const { return checkNumber_; }
    void setCheckNumber(const quint16 &number) { checkNumber_ = number; }
    QDateTime checkDt() const;
    QString site() const;
    void setSite(const QString &site) { site_ = site; }

    // Completes the receipt from the registration data.
    void prepareCheck();
    QList<PFiscalDocPropertyBase> checkTaxes() const;
    QList<PFiscalDocPropertyBase> checkMoney() const;
    QString qrCode() const;
    QString smsText() const;

    bool operator==(const FsCheck &other) const;
    bool operator!=(const FsCheck &other) const { return !(*this == other); }

    static const QList<quint16> MONEY_TAGS;
    static const QList<quint16> TAX_TAGS;
    // A storage module number starting with sixteen nines marks a test storage module.
    static bool isTestFsNumber(const QString &fsNumber);

private:
    QString totalText() const;
    quint32 documentFiscalCode() const;
    int settlementSign() const;

    RegData regData_;
    Check check_;
    quint16 checkNumber_ = 0;
    QDateTime checkDt_;
    QString site_;
    // The map holds a document read back from the archive rather than one built from the receipt.
    bool fromArchive_ = false;
    // What the storage set's build made from the receipt, which the full
    // build takes over as it stands: the items (unless one of them carries
    // a requisite only the full document has) and the VAT sums (null where
    // the receipt has none). Valid until the receipt is replaced.
    bool fiscalKept_ = false;
    QList<PFiscalDocPropertyBase> fiscalItems_;
    QList<PFiscalDocPropertyBase> fiscalTaxes_;
};

} // namespace pellan
