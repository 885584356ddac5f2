#pragma once

#include "brasscore_global.h"

#include <QString>

namespace brass {

// The local updates folder; everything the update mechanism keeps on disk
// lies below it.
class BRASSCORE_EXPORT UpdatePkgConfig
{
public:
    UpdatePkgConfig() = default;
    explicit UpdatePkgConfig(const QString &updatesPath);

    QString updatesPath() const;
    // "<folder>/<sub>" (sub is an update version).
    QString updatesPath(const QString &sub) const;
    // "<folder>/<sub>/info.json".
    QString updatesInfoPath(const QString &sub) const;

    // A single path segment that cannot leave its folder: not empty, no
    // "/", "\", "..", NUL or control character.
    static bool isSafeSegment(const QString &segment);

    bool operator==(const UpdatePkgConfig &other) const;
    bool operator!=(const UpdatePkgConfig &other) const;

private:
    QString updatesPath_;
};

} // namespace brass
