#include "correctioncheck.h"

#include <utility>

namespace pellan {

CorrectionCheck::CorrectionCheck()
    : m_byOrder(false)
    , m_taxNumber(RateNone)
{
}

CorrectionCheck::CorrectionCheck(CorrectionCheck &&other) noexcept
    : BaseCheck(std::move(other))
    , m_byOrder(false)
    , m_taxNumber(RateNone)
{
    std::swap(m_byOrder, other.m_byOrder);
    std::swap(m_corBasis, other.m_corBasis);
    std::swap(m_taxNumber, other.m_taxNumber);
}

CorrectionCheck &CorrectionCheck::operator=(CorrectionCheck &&other) noexcept
{
    BaseCheck::operator=(std::move(other));
    std::swap(m_byOrder, other.m_byOrder);
    std::swap(m_corBasis, other.m_corBasis);
    std::swap(m_taxNumber, other.m_taxNumber);
    return *this;
}

CorrectionCheck::~CorrectionCheck() = default;

QSharedPointer<BaseCheck> CorrectionCheck::clone() const
{
    return QSharedPointer<BaseCheck>(new CorrectionCheck(*this));
}

void CorrectionCheck::close()
{
}

bool CorrectionCheck::operator==(const CorrectionCheck &other) const
{
    return BaseCheck::operator==(other) && m_byOrder == other.m_byOrder
           && m_corBasis == other.m_corBasis && m_taxNumber == other.m_taxNumber;
}

TaxRate CorrectionCheck::taxNumber() const
{
    if (m_taxNumber >= Rate20 && m_taxNumber <= RateWithoutVat)
        return m_taxNumber;
    if (m_operations.isEmpty())
        return RateNone;
    return static_cast<TaxRate>(m_operations.first().taxNumber());
}

bool CorrectionCheck::hasDiscount() const
{
    if (!hasOperations())
        return false;
    for (const CheckOperation &item : m_operations) {
        if (item.hasDiscount())
            return true;
    }
    return false;
}

bool CorrectionCheck::setProperty(const PFiscalDocPropertyBase &property)
{
    if (!property)
        return false;
    const quint16 tag = property->tag();
    switch (tag) {
    case 1173:
        m_byOrder = property->value().toLongLong() != 0;
        return true;
    case 1174:
        m_corBasis.setProperty(property);
        return true;
    case 1199:
        m_taxNumber = static_cast<TaxRate>(property->value().toUInt() & 0xFF);
        return true;
    case 1102:
    case 1103:
    case 1104:
    case 1105:
    case 1106:
    case 1107:
        // Only the rate is taken: the VAT amounts follow from the items.
        m_taxNumber = Tax(static_cast<PropertyTag>(tag)).rate();
        return true;
    default:
        return BaseCheck::setProperty(property);
    }
}

PFiscalDocPropertyBase CorrectionCheck::getProperty(PFiscalDocPropertyBase &property,
                                                    CheckContent content,
                                                    CheckOptions options) const
{
    Q_UNUSED(options)
    if (!property)
        return property;
    switch (property->tag()) {
    case 1173:
        property->setValue(m_byOrder ? 1 : 0);
        return property;
    case 1174:
        return m_corBasis.getProperty(property);
    default: {
        PFiscalDocPropertyBase result = BaseCheck::getProperty(property, content, CheckOptions());
        property = result;
        return property;
    }
    }
}

} // namespace pellan
