/*
 * Turns one register's status map into typed members. setMap() assigns each member it handles
 * anew, so an object can be reused: a missing key becomes zero, false, an empty text or an invalid
 * date instead of keeping the earlier value.
 */
#include "cashboxstatusinfo.h"

CashboxStatusInfo::CashboxStatusInfo() = default;

CashboxStatusInfo::CashboxStatusInfo(const QVariantMap &map)
{
    setMap(map);
}

namespace {
// Text that is not an RFC 2822 date gives an invalid QDateTime, so callers should test isValid().
QDateTime rfcDateTime(const QVariant &value)
{
    return QDateTime::fromString(value.toString(), Qt::RFC2822Date);
}
} // namespace

void CashboxStatusInfo::setMap(const QVariantMap &map)
{
    fsStatus_.setBeautyMap(map.value(QStringLiteral("fsStatus")).toMap());
    // Takes the whole map, while the line above takes only the nested one. Both must be filled
    // before the test below, which borrows the number from the nested status when the outer map
    // has none or only blanks.
    regData_.setBeautyMap(map);
    if (regData_.fsNumber().trimmed().isEmpty())
        regData_.setFsNumber(fsStatus_.fsNumber());
    // The casts to 8 and 16 bits keep the low bits only: 300 would become 44 in an 8-bit field.
    mode_ = static_cast<quint8>(map.value(QStringLiteral("mode")).toUInt());
    model_ = map.value(QStringLiteral("model")).toInt();
    modelStr_ = map.value(QStringLiteral("modelstr")).toString();
    subMode_ = static_cast<quint8>(map.value(QStringLiteral("subMode")).toUInt());
    shortFlags_ = static_cast<quint8>(map.value(QStringLiteral("shortFlags")).toUInt());
    flags_ = static_cast<quint8>(map.value(QStringLiteral("flags")).toUInt());
    cashier_ = static_cast<quint8>(map.value(QStringLiteral("cashier")).toUInt());
    cashBoxNumber_ = static_cast<quint16>(map.value(QStringLiteral("cashBoxNumber")).toUInt());
    dt_ = rfcDateTime(map.value(QStringLiteral("dt")));
    serial_ = map.value(QStringLiteral("serial")).toString();
    regNumber_ = map.value(QStringLiteral("regNumber")).toString();
    lastOfdError_ = map.value(QStringLiteral("lastOfdError")).toUInt();
    // Model 5 with "ver" 1 and "subver" 2 gives "5 v1.2". The three values are filled in by a
    // single arg() call, so a percent sign within one is not taken for a placeholder.
    version_ = QStringLiteral("%1 v%2.%3")
                   .arg(map.value(QStringLiteral("model")).toString(), map.value(QStringLiteral("ver")).toString(),
                        map.value(QStringLiteral("subver")).toString());
    cycleNumber_ = static_cast<quint16>(map.value(QStringLiteral("cycleNumber")).toUInt());
    // Read as a 64-bit integer, as are the two sums below, so large totals are not cut to 32 bits.
    cash_ = brass::FixNumber(100, map.value(QStringLiteral("cash")).toLongLong());
    payouts_ = static_cast<quint16>(map.value(QStringLiteral("payouts")).toUInt());
    introductions_ = static_cast<quint16>(map.value(QStringLiteral("introductions")).toUInt());
    payoutsSum_ = brass::FixNumber(100, map.value(QStringLiteral("payoutsSum")).toLongLong());
    introductionsSum_ = brass::FixNumber(100, map.value(QStringLiteral("introductionsSum")).toLongLong());
    hasNotPrintedCheck_ = map.contains(QStringLiteral("hasNotPrintedCheck"))
                          && map.value(QStringLiteral("hasNotPrintedCheck")).toBool();
    lastCheckNumber_ = static_cast<quint16>(map.value(QStringLiteral("lastCheckNumber")).toUInt());
    // Cleared first, so that a map without the key does not leave the time of an earlier status
    // behind.
    cycleOpened_ = QDateTime();
    if (map.contains(QStringLiteral("cycleOpened")))
        cycleOpened_ = rfcDateTime(map.value(QStringLiteral("cycleOpened")));
    cycleClosed_ = QDateTime();
    if (map.contains(QStringLiteral("cycleClosed")))
        cycleClosed_ = rfcDateTime(map.value(QStringLiteral("cycleClosed")));
}
