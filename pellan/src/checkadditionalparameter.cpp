/*
 * Moves a name and value pair between a receipt's property tree and two strings. Reading and
 * writing both branch on the tag and call themselves for the children of the structured tag, so
 * one routine serves a lone tag and a whole structure. Reading leaves alone a part it is not
 * given; writing nulls the caller's pointer when there is nothing to write.
 */
#include "checkadditionalparameter.h"

#include "propertyfill_p.h"

namespace pellan {

bool CheckAdditionalParameter::operator==(const CheckAdditionalParameter &other) const
{
    return m_name == other.m_name && m_value == other.m_value;
}

void CheckAdditionalParameter::fromProperty(const PFiscalDocPropertyBase &property)
{
    if (!property)
        return;
    switch (property->tag()) {
    case 1085:
        m_name = property->value().toString();
        break;
    case 1086:
        m_value = property->value().toString();
        break;
    case 1084:
        forEachItem(property, [this](const PFiscalDocPropertyBase &item) { fromProperty(item); });
        break;
    default:
        break;
    }
}

PFiscalDocPropertyBase CheckAdditionalParameter::toProperty(PFiscalDocPropertyBase &property) const
{
    if (!property)
        return property;
    switch (property->tag()) {
    case 1085:
        setTextOrDrop(property, m_name);
        break;
    case 1086:
        setTextOrDrop(property, m_value);
        break;
    case 1084: {
        const auto complex = property.dynamicCast<FiscalDocComplexProperty>();
        // The tag does not prove the type: a 1084 that is not a complex property casts to null and
        // is dropped.
        if (!complex) {
            property.reset();
            break;
        }
        // The name and the value go together or not at all.
        const QList<PFiscalDocPropertyBase> kept =
            filledItems(*complex, [this](PFiscalDocPropertyBase &item) { return toProperty(item); });
        if (kept.size() == 2)
            complex->setItems(kept);
        else
            property.reset();
        break;
    }
    default:
        property.reset();
        break;
    }
    return property;
}

} // namespace pellan
