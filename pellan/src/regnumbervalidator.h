#pragma once

#include "pellan_global.h"

#include <QByteArray>

namespace pellan {

/// Check digits of the taxpayer number (INN) and the rule that ties a
/// 16-digit registration number to the owner's INN and the register's serial
/// number. Only ASCII digits are accepted.
class PELLAN_EXPORT RegNumberValidator
{
public:
    RegNumberValidator();
    ~RegNumberValidator();

    /// True for a 10- or 12-digit INN with correct check digits.
    static bool checkInn(const QByteArray &inn);
    /// True when `regNumber` is the number the rule gives for this serial and INN.
    static bool check(const QByteArray &regNumber, qint64 serial, const QByteArray &inn);
    /// The 16-digit registration number, or a null array when it cannot be built.
    static QByteArray create(const QByteArray &ordinal, qint64 serial, const QByteArray &inn);
};

} // namespace pellan
