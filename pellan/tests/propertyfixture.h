#pragma once

// Shared helpers of the receipt and property tests: properties made from the
// tag template table and the values a receipt writes into them.

#include "basecheck.h"
#include "fiscaldocpropertytemplateloader.h"

#include <QVariant>

namespace propertyfixture {

// A new property for the tag from the template table, holding the value when one is given.
inline pellan::PFiscalDocPropertyBase make(quint16 tag, const QVariant &value = QVariant())
{
    pellan::FiscalDocPropertyTemplateLoader loader;
    pellan::PFiscalDocPropertyBase property = loader[tag];
    if (value.isValid())
        property->setValue(value);
    return property;
}

// The receipt's value for a tag; an invalid QVariant when it drops the tag.
inline QVariant written(const pellan::BaseCheck &check, quint16 tag,
                        pellan::CheckContent content = pellan::ContentFiscal)
{
    pellan::PFiscalDocPropertyBase property = make(tag);
    if (!check.getProperty(property, content, pellan::CheckOptions()))
        return QVariant();
    return property->value();
}

} // namespace propertyfixture
