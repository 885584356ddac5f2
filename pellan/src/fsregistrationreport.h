#pragma once

#include "basefiscaldocument.h"
#include "regdata.h"

#include <QDateTime>

namespace pellan {

// Registration report (document type 1): the register's registration record
// turned into requisites, and the merge of a client's registration requisites
// into that record.
class PELLAN_EXPORT FsRegistrationReport : public BaseFiscalDocument
{
public:
    FsRegistrationReport();
    explicit FsRegistrationReport(DocumentType type);
    FsRegistrationReport(const FsRegistrationReport &other) = default;
    FsRegistrationReport(FsRegistrationReport &&other) noexcept = default;
    FsRegistrationReport &operator=(const FsRegistrationReport &other) = default;
    FsRegistrationReport &operator=(FsRegistrationReport &&other) noexcept = default;
    ~FsRegistrationReport() override;

    QString fsNumber() const override;
    bool isValid() const override;
    bool build(bool full) override;

    // Replaces the property map with a document read back from the storage archive.
    virtual void setProperties(const QList<PFiscalDocPropertyBase> &list);
    virtual bool loadProperties();
    // Merges the client's registration requisites into the registration record.
    virtual bool changeProperties(const FDPropertyMap &map);
    virtual bool saveToFile();

    RegData data() const { return data_; }
    void setData(const RegData &data, const QString &version, const QDateTime &dt);
    QDateTime dt() const { return dt_; }
    void setDt(const QDateTime &dt) { dt_ = dt; }
    QString cashboxVersion() const { return cashboxVersion_; }
    void setCashboxVersion(const QString &version) { cashboxVersion_ = version; }

    bool operator==(const FsRegistrationReport &other) const;
    bool operator!=(const FsRegistrationReport &other) const { return !(*this == other); }

protected:
    RegData data_;
    QDateTime dt_;
    QString cashboxVersion_;
    // Whether the modes a map does not name keep their bits (a change of a
    // registration) or are switched off (a first registration names every
    // mode it takes).
    bool keepsUnnamedModes_ = false;
};

} // namespace pellan
