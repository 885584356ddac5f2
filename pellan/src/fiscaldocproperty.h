#pragma once

#include "fiscaldocpropertybase.h"

namespace pellan {

/// Scalar fiscal requisite: one tag with one value, its tag-length-value
/// codec, its map and tagged forms and its print and display forms.
class PELLAN_EXPORT FiscalDocProperty : public FiscalDocPropertyBase
{
public:
    FiscalDocProperty();
    ~FiscalDocProperty() override;

    QString caption() const override;
    QVariantMap toBeutyMap(bool withCaption) const override;
    QPair<QString, QVariant> toTaggedMap() const override;
    QSharedPointer<FiscalDocPropertyBase> clone() const override;
    QVariant value() const override;
    void setValue(const QVariant &value) override;
    void setValueFromString(const QString &text) override;
    using FiscalDocPropertyBase::serialize;
    bool serialize(QDataStream &out) const override;
    bool parse(QDataStream &in, qint64 utcOffset) override;
    QString preparePrintString(int width) const override;
    bool parseMap(const QVariantMap &map) override;

    /// Print text before wrapping.
    QString formatString(int width) const;
    QString prepareTaxSystem(int width) const;
    QString prepareTaxSystems(int width) const;
    QString prepareAgentFlag(int width) const;
    QString prepareAgentFlags(int width) const;

    /// Integers for JSON: an int below 2147483647 in magnitude, else decimal text.
    QVariant intToVariant(uint v) const;
    QVariant intToVariant(qulonglong v) const;
    QVariant intToVariant(qlonglong v) const;

private:
    QString captionText() const;
    QString defaultRule(const QString &captionText, const QString &separator) const;
    QString singleBitEntry(int count) const;
    QString bitSetEntries(int count) const;
    bool encodeValue(QByteArray &bytes, QDataStream::ByteOrder order) const;
    QByteArray fitFixedSize(QByteArray bytes) const;

    QVariant m_value;
};

typedef QSharedPointer<FiscalDocProperty> PFiscalDocProperty;

} // namespace pellan
