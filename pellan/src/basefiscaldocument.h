#pragma once

#include "checktypes.h"
#include "fiscaldocpropertybase.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantMap>

namespace pellan {

class BaseCheck;
class RegData;

// Fiscal document types, the keys of the document type table.
enum DocumentType : quint8 {
    DocRegistration = 1,
    DocReRegistration = 11,
    DocCycleOpening = 2,
    DocCycleState = 21,
    DocCheck = 3,
    DocCorrectionCheck = 31,
    DocBso = 4,
    DocCorrectionBso = 41,
    DocCycleClosing = 5,
    DocFsClosing = 6,
    DocOperatorConfirmation = 7
};

struct DocumentTypeEntry
{
    DocumentType type;
    QString longName;
    QString shortName;
    QList<quint16> tags;
};

// Base of every fiscal document kind: type and names from the document type
// table, the requisites as a multi-map of tag properties, the fiscal document
// number and the fiscal sign. It splits the requisites into header, body and
// footer and produces the document's JSON form.
class PELLAN_EXPORT BaseFiscalDocument
{
public:
    explicit BaseFiscalDocument(DocumentType type);
    BaseFiscalDocument(const BaseFiscalDocument &other) = default;
    BaseFiscalDocument(BaseFiscalDocument &&other) noexcept = default;
    BaseFiscalDocument &operator=(const BaseFiscalDocument &other) = default;
    BaseFiscalDocument &operator=(BaseFiscalDocument &&other) noexcept = default;

    virtual ~BaseFiscalDocument();
    virtual DocumentType type() const;
    virtual QString name() const;
    virtual QString printCaption() const;
    // Lists the requisites the document still lacks; true when none is missing.
    virtual bool checkProperties(QStringList &missing, bool skip) const;
    virtual FDPropertyMap headerProperties() const;
    virtual FDPropertyMap footerProperties() const;
    virtual FDPropertyMap bodyPropertiesProperties() const;
    virtual FDPropertyMap properties() const;
    virtual QString fsNumber() const = 0;
    virtual bool isValid() const;
    virtual bool build(bool full);
    // Not used by any document kind of this library; always false.
    virtual bool isService() const;
    virtual QVariantMap toBeutyMap(bool brief) const;

    quint32 docNumber() const { return docNumber_; }
    void setDocNumber(const quint32 &docNumber) { docNumber_ = docNumber; }
    quint32 fiscalCode() const { return fiscalCode_; }
    void setFiscalCode(const quint32 &fiscalCode) { fiscalCode_ = fiscalCode; }

    bool operator==(const BaseFiscalDocument &other) const;
    bool operator!=(const BaseFiscalDocument &other) const { return !(*this == other); }

    static QList<quint16> tagList(DocumentType type);
    static QString docName(quint16 type);

protected:
    // A new property for the tag from the template table, or null when the
    // table has no row for it.
    static PFiscalDocPropertyBase makeProperty(quint16 tag);
    // A new property for the tag holding the value; null when the table has none.
    static PFiscalDocPropertyBase makeProperty(quint16 tag, const QVariant &value);
    // Adds a further entry under the property's own tag (newest first); skips null.
    void addProperty(const PFiscalDocPropertyBase &property);
    // Enters the property under its own tag, replacing an entry of that tag; skips null.
    void replaceProperty(const PFiscalDocPropertyBase &property);
    // Replaces the map with the non-null properties of the list, each as a further entry.
    void setPropertyList(const QList<PFiscalDocPropertyBase> &list);
    // Appends the maps of the non-null properties, each made with the given caption flag.
    static void appendBeutyMaps(QVariantList &out, const FDPropertyMap &map, bool withCaptions);
    static void appendBeutyMaps(QVariantList &out, const QList<PFiscalDocPropertyBase> &list, bool withCaptions);
    // Empty after trimming white space.
    static bool isBlank(const QString &text) { return text.trimmed().isEmpty(); }
    // An INN of ten leading zeros is a placeholder and never sent as tag 1203.
    static bool isPlaceholderInn(const QString &inn);

    // Receipt documents: adds the receipt's value for the tag, if it has one.
    void addFromCheck(const BaseCheck &check, quint16 tag, CheckContent content);
    // The registration value wins when it is not blank; a blank receipt value is
    // replaced by the (blank) registration value.
    static QString fromRegistration(const QString &registered, const QString &own);
    // Completes a receipt's user, address, tax system, cashier and register
    // number from the registration data.
    static void completeFromRegistration(BaseCheck &check, const RegData &regData);
    // Lists the tag in `missing` when the registration value is blank and the
    // document holds no non-blank value for it.
    void requireRequisite(QStringList &missing, quint16 tag, const QString &registered) const;
    // requireRequisite for the user's name and INN and the settlement address and place.
    void requireUserRequisites(QStringList &missing, const RegData &regData) const;
    // Shift reports: puts the date-time (1012), the shift number (1038), the
    // user's INN (1018) and name (1048), the register number (1037) and the
    // settlement address (1009) and place (1187), each replacing an entry of
    // its tag; with `onlyMissing`, only those the document lacks.
    void putShiftRequisites(const RegData &regData, const QDateTime &dt, quint16 cycleNumber, bool onlyMissing);
    // Puts the user's name (1048), settlement address (1009) and place (1187)
    // from the registration into a header that lacks them.
    static void completeUserHeader(FDPropertyMap &header, const RegData &regData);
    // Appends the fiscal sign (1077) made from fiscalCode() when the map has none.
    void appendFiscalSign(QVariantList &props, bool withCaptions) const;
    // The document's JSON form around its list of requisite maps.
    QVariantMap beutyMap(const QVariantList &props) const;

    DocumentType docType_;
    QString name_;
    QString printCaption_;
    FDPropertyMap properties_;
    quint32 docNumber_ = 0;
    quint32 fiscalCode_ = 0;
};

} // namespace pellan
