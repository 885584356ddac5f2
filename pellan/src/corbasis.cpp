#include "corbasis.h"

#include "propertyfill_p.h"

#include <QDateTime>

namespace pellan {

bool CorBasis::operator==(const CorBasis &other) const
{
    return m_docName == other.m_docName && m_docDate == other.m_docDate
           && m_docNumber == other.m_docNumber;
}

void CorBasis::setProperty(const PFiscalDocPropertyBase &property)
{
    if (!property)
        return;
    switch (property->tag()) {
    case 1177:
        m_docName = property->value().toString();
        break;
    case 1179:
        m_docNumber = property->value().toString();
        break;
    case 1178:
        m_docDate = property->value().toDateTime().date();
        break;
    case 1174:
        forEachItem(property, [this](const PFiscalDocPropertyBase &child) {
            if (child && child->tag() != 1174)
                setProperty(child);
        });
        break;
    default:
        break;
    }
}

PFiscalDocPropertyBase CorBasis::getProperty(PFiscalDocPropertyBase &property) const
{
    if (!property)
        return property;
    const quint16 tag = property->tag();
    if (tag == 1174) {
        const auto complex = property.dynamicCast<FiscalDocComplexProperty>();
        if (!complex)
            return property;
        fillItemsOrDrop(property, *complex, [this](PFiscalDocPropertyBase &child) { return getProperty(child); });
        return property;
    }
    switch (tag) {
    case 1177:
        property->setValue(m_docName);
        break;
    case 1179:
        property->setValue(m_docNumber);
        break;
    case 1178:
        property->setValue(m_docDate.isValid() ? QDateTime(m_docDate, QTime(0, 0))
                                               : QDateTime());
        break;
    default:
        break;
    }
    if (property->value().toString().isEmpty())
        property.reset();
    return property;
}

} // namespace pellan
