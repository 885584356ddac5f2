#pragma once

#include "fsregistrationreport.h"

#include <QSet>

namespace pellan {

// Report on changed registration parameters (document type 11): a
// registration report with its re-registration reason codes (tag 1101) and
// change-flag word (tag 1205).
class PELLAN_EXPORT FsReRegistrationReport : public FsRegistrationReport
{
public:
    FsReRegistrationReport();
    FsReRegistrationReport(const FsReRegistrationReport &other) = default;
    FsReRegistrationReport(FsReRegistrationReport &&other) noexcept = default;
    FsReRegistrationReport &operator=(const FsReRegistrationReport &other) = default;
    FsReRegistrationReport &operator=(FsReRegistrationReport &&other) noexcept = default;
    ~FsReRegistrationReport() override;

    bool build(bool full) override;
    bool loadProperties() override;
    // Takes the reasons (1101) and change flags (1205) of the map and merges
    // the rest as a registration does. A reason code outside 1-4 refuses the
    // whole map: false, and the registration record stays as it was.
    bool changeProperties(const FDPropertyMap &map) override;
    bool saveToFile() override;

    QSet<uchar> reasons() const { return reasons_; }
    void setReasons(const QSet<uchar> &reasons) { reasons_ = reasons; }
    void addReason(uchar reason) { reasons_.insert(reason); }
    void cleanResons() { reasons_.clear(); }
    uchar firstReasonCode() const;

    bool operator==(const FsReRegistrationReport &other) const;
    bool operator!=(const FsReRegistrationReport &other) const { return !(*this == other); }

    static constexpr uchar FIRST_REASON = 1;
    static constexpr uchar LAST_REASON = 4;

private:
    QSet<uchar> reasons_;
    quint32 changeFlags_ = 0;
};

} // namespace pellan
