#pragma once

#include "fiscaldocpropertybase.h"

namespace pellan {

/// Structured fiscal requisite (STLV): a tag whose value is a sequence of
/// further tag-length-value records, scalar or structured.
class PELLAN_EXPORT FiscalDocComplexProperty : public FiscalDocPropertyBase
{
public:
    FiscalDocComplexProperty();
    ~FiscalDocComplexProperty() override;

    QVariantMap toBeutyMap(bool withCaption) const override;
    QPair<QString, QVariant> toTaggedMap() const override;
    QSharedPointer<FiscalDocPropertyBase> clone() const override;
    QSharedPointer<FiscalDocPropertyBase> cloneForParsing() const override;
    using FiscalDocPropertyBase::serialize;
    bool serialize(QDataStream &out) const override;
    bool parse(QDataStream &in, qint64 utcOffset) override;
    QString preparePrintString(int width) const override;
    bool parseMap(const QVariantMap &map) override;

    QList<QSharedPointer<FiscalDocPropertyBase>> items() const;
    void setItems(const QList<QSharedPointer<FiscalDocPropertyBase>> &items);
    bool bsoCashbox() const;
    void setBsoCashbox(bool bsoCashbox);

    /// Chooses the caption variants of the children of a totals structure.
    void processSummaryRegisters() const;
    /// Print text of a receipt item (tag 1059).
    QString formatCheckItem(int width) const;

private:
    QList<QSharedPointer<FiscalDocPropertyBase>> m_items;
    bool m_bsoCashbox;
};

typedef QSharedPointer<FiscalDocComplexProperty> PFiscalDocComplexProperty;

} // namespace pellan
