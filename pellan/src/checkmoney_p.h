#pragma once

#include "numbers/fixnumber.h"

namespace pellan {
namespace money {

/// Multiplier of money amounts: two decimals, the kopeck.
constexpr quint32 MULTIPLIER = 100;

/// The amount at the money multiplier, so that its raw value is kopecks.
/// An unset number (multiplier 0) counts as zero.
inline brass::FixNumber normalized(const brass::FixNumber &amount)
{
    if (amount.realMultiplier() == MULTIPLIER)
        return brass::FixNumber(MULTIPLIER, amount.value());
    if (amount.realMultiplier() == 0)
        return brass::FixNumber(MULTIPLIER, qint64(0));
    return amount.round(MULTIPLIER);
}

/// The amount in kopecks.
inline qint64 kopecks(const brass::FixNumber &amount)
{
    return normalized(amount).value();
}

inline brass::FixNumber zero()
{
    return brass::FixNumber(MULTIPLIER, qint64(0));
}

} // namespace money
} // namespace pellan
