#pragma once

#include "pellan_global.h"
#include "fiscaldocpropertybase.h"

#include <QString>

namespace pellan {

/// Additional user requisite of a receipt: a name (1085) and a value (1086),
/// carried together in the structured tag 1084.
class PELLAN_EXPORT CheckAdditionalParameter
{
public:
    CheckAdditionalParameter() = default;
    CheckAdditionalParameter(const CheckAdditionalParameter &other) = default;
    CheckAdditionalParameter(CheckAdditionalParameter &&other) = default;
    CheckAdditionalParameter &operator=(const CheckAdditionalParameter &other) = default;
    CheckAdditionalParameter &operator=(CheckAdditionalParameter &&other) = default;
    ~CheckAdditionalParameter() = default;

    bool operator==(const CheckAdditionalParameter &other) const;
    bool operator!=(const CheckAdditionalParameter &other) const { return !(*this == other); }

    /// Takes 1085, 1086 or the structured 1084.
    void fromProperty(const PFiscalDocPropertyBase &property);
    /// Fills 1085, 1086 or 1084; drops (nulls) the property when there is
    /// nothing to write. 1084 is written only as a complete pair.
    PFiscalDocPropertyBase toProperty(PFiscalDocPropertyBase &property) const;

private:
    QString m_name;
    QString m_value;
};

} // namespace pellan
