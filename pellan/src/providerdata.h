#pragma once

#include "pellan_global.h"
#include "fiscaldocpropertybase.h"

#include <QString>

namespace pellan {

/// Supplier requisites of an item: name (1225) and phone (1171), grouped in
/// the structured tag 1224.
class PELLAN_EXPORT ProviderData
{
public:
    ProviderData() = default;
    ProviderData(const ProviderData &other) = default;
    ProviderData(ProviderData &&other) = default;
    ProviderData &operator=(const ProviderData &other) = default;
    ProviderData &operator=(ProviderData &&other) = default;
    ~ProviderData() = default;

    bool operator==(const ProviderData &other) const;
    bool operator!=(const ProviderData &other) const { return !(*this == other); }

    /// Takes 1171 (phone normalised), 1225 or the structured 1224.
    void setProperty(const PFiscalDocPropertyBase &property);
    /// Fills 1171, 1225 or 1224; drops (nulls) what is empty and any other tag.
    PFiscalDocPropertyBase getProperty(PFiscalDocPropertyBase &property) const;

private:
    QString m_name;  // 1225
    QString m_phone; // 1171
};

} // namespace pellan
