/*
 * Keeps the reason codes and change flags of a re-registration beside the registration record it
 * inherits. changeProperties() takes both out of a client's map and passes the rest to the base
 * class, and build() lets the base class fill the properties before it adds them back as tags 1101
 * and 1205.
 */
#include "fsreregistrationreport.h"

#include <QDebug>

#include <algorithm>

namespace pellan {

FsReRegistrationReport::FsReRegistrationReport()
    : FsRegistrationReport(DocReRegistration)
{
    // A re-registration gives the values that change: a mode it does not
    // name stays as registered.
    keepsUnnamedModes_ = true;
}

FsReRegistrationReport::~FsReRegistrationReport() = default;

bool FsReRegistrationReport::loadProperties()
{
    return true;
}

bool FsReRegistrationReport::saveToFile()
{
    return true;
}

// The set has no order, so the lowest code is searched for; 0, outside the accepted 1 to 4, stands
// for no reasons.
uchar FsReRegistrationReport::firstReasonCode() const
{
    if (reasons_.isEmpty())
        return 0;
    return *std::min_element(reasons_.cbegin(), reasons_.cend());
}

bool FsReRegistrationReport::operator==(const FsReRegistrationReport &other) const
{
    return BaseFiscalDocument::operator==(other) && reasons_ == other.reasons_
        && changeFlags_ == other.changeFlags_;
}

bool FsReRegistrationReport::changeProperties(const FDPropertyMap &map)
{
    reasons_.clear();
    changeFlags_ = 0;

    // Codes collect in a local set, so a refusal halfway leaves reasons_ empty, not partly filled.
    QSet<uchar> reasons;
    const QList<PFiscalDocPropertyBase> entries = map.values(1101);
    if (!entries.isEmpty())
        qWarning() << "re-registration reasons:" << entries.size();
    for (const PFiscalDocPropertyBase &p : entries) {
        if (!p)
            continue;
        bool ok = false;
        const uint code = p->value().toUInt(&ok);
        qWarning() << "re-registration reason" << code << p->preparePrintString(64);
        // The range is checked before the cast to uchar, which would turn 257 into 1.
        if (!ok || code < FIRST_REASON || code > LAST_REASON) {
            qWarning() << "re-registration reason refused:" << p->value().toString();
            return false;
        }
        reasons.insert(uchar(code));
    }
    reasons_ = reasons;
    if (map.contains(1205)) {
        const PFiscalDocPropertyBase p = map.value(1205);
        changeFlags_ = p ? p->value().toUInt() : 0;
    }

    FDPropertyMap rest = map;
    rest.remove(1101);
    rest.remove(1205);
    return FsRegistrationReport::changeProperties(rest);
}

bool FsReRegistrationReport::build(bool full)
{
    properties_.clear();
    if (!FsRegistrationReport::build(full))
        return false;

    QList<uchar> codes = reasons_.values();
    std::sort(codes.begin(), codes.end());
    // The lowest code goes only into a full build: reasons {2, 4} give 2 and 4 when full,
    // otherwise just 4.
    if (full && !codes.isEmpty())
        addProperty(makeProperty(1101, int(codes.first())));
    if (!codes.isEmpty())
        codes.removeFirst();
    for (uchar code : qAsConst(codes)) {
        const PFiscalDocPropertyBase p = makeProperty(1101, int(code));
        if (!p)
            continue;
        addProperty(p);
        qWarning() << "re-registration reason entries:" << properties_.count(1101) << code
                   << p->preparePrintString(64);
    }
    if (changeFlags_ != 0)
        addProperty(makeProperty(1205, QVariant::fromValue<uint>(changeFlags_)));
    return true;
}

} // namespace pellan
