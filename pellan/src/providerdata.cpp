/*
 * Keeps a supplier's name and phone and moves them between the object and fiscal properties.
 * setProperty() reads a single tag, or goes through the items of 1224 and calls itself for the two
 * it knows; getProperty() does the reverse, filling the caller's property in place and nulling it
 * when there is nothing to write.
 */
#include "providerdata.h"

#include "phonenumber_p.h"
#include "propertyfill_p.h"

namespace pellan {

bool ProviderData::operator==(const ProviderData &other) const
{
    return m_name == other.m_name && m_phone == other.m_phone;
}

void ProviderData::setProperty(const PFiscalDocPropertyBase &property)
{
    if (!property)
        return;
    switch (property->tag()) {
    case 1171:
        m_phone = normalizedPhone(property->value().toString());
        break;
    case 1225:
        m_name = property->value().toString();
        break;
    case 1224:
        forEachItem(property, [this](const PFiscalDocPropertyBase &item) {
            if (item && (item->tag() == 1171 || item->tag() == 1225))
                setProperty(item);
        });
        break;
    default:
        break;
    }
}

PFiscalDocPropertyBase ProviderData::getProperty(PFiscalDocPropertyBase &property) const
{
    if (!property)
        return property;
    switch (property->tag()) {
    case 1171:
    case 1225:
        setTextOrDrop(property, property->tag() == 1171 ? normalizedPhone(m_phone) : m_name);
        break;
    case 1224:
        // Items for which the nested call returns null are left out; with none left, 1224 itself
        // is dropped.
        if (const auto complex = property.dynamicCast<FiscalDocComplexProperty>())
            fillItemsOrDrop(property, *complex,
                            [this](PFiscalDocPropertyBase &item) { return getProperty(item); });
        break;
    default:
        property.reset();
        break;
    }
    return property;
}

} // namespace pellan
