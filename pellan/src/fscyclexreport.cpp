/*
 * Builds the shift statistics from the closing report's inputs and helpers, but with its own rules
 * for the cashier, the views and the map. Only the full build yields properties.
 */
#include "fscyclexreport.h"

namespace pellan {

// The X report's moves behave as its copies.
FsCycleXReport::FsCycleXReport(FsCycleXReport &&other) noexcept
    : FsCycleClosingReport(static_cast<const FsCycleClosingReport &>(other))
{
}

// The cast selects the closing report's copy assignment, so the source keeps its data and the
// totals are cloned.
FsCycleXReport &FsCycleXReport::operator=(FsCycleXReport &&other) noexcept
{
    FsCycleClosingReport::operator=(static_cast<const FsCycleClosingReport &>(other));
    return *this;
}

FsCycleXReport::~FsCycleXReport() = default;

bool FsCycleXReport::build(bool full)
{
    properties_.clear();
    if (!data_.isValid())
        return false;
    // A short build succeeds with an empty list.
    if (!full)
        return true;
    putRegistrationRequisites();
    // The statistics name the registered cashier of an automat only.
    if (!data_.cashier().isEmpty() && automatMode()) {
        put(1021, data_.cashier());
        const QString inn = data_.cashierInn();
        if (!inn.isEmpty() && !isPlaceholderInn(inn))
            put(1203, inn);
    }
    putTotals();
    return true;
}

FDPropertyMap FsCycleXReport::footerProperties() const
{
    FDPropertyMap footer = BaseFiscalDocument::footerProperties();
    footer.remove(1040);
    footer.remove(1077);
    return footer;
}

FDPropertyMap FsCycleXReport::bodyPropertiesProperties() const
{
    // Calls the base class directly, so the closing report's changes to the body, such as adding
    // the totals, do not apply.
    FDPropertyMap body = BaseFiscalDocument::bodyPropertiesProperties();
    body.remove(1040);
    body.remove(1077);
    return body;
}

QVariantMap FsCycleXReport::toBeutyMap(bool brief) const
{
    QVariantList props;
    // The flag is inverted: a brief map is made without captions.
    appendBeutyMaps(props, headerProperties(), !brief);
    appendBeutyMaps(props, bodyPropertiesProperties(), !brief);
    appendBeutyMaps(props, footerProperties(), !brief);
    QVariantMap result;
    result.insert(QStringLiteral("docType"), X_REPORT_DOC_TYPE);
    result.insert(QStringLiteral("name"), QStringLiteral("Статистика за смену"));
    result.insert(QStringLiteral("fiscprops"), props);
    return result;
}

} // namespace pellan
