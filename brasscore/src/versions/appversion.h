#pragma once

#include "brasscore_global.h"

#include <QDateTime>
#include <QString>

namespace brass {

// A module version: major.minor.patch with an optional lower-case
// pre-release mark ("rc1", "b", "alpha") and the build time.
// The version part (three numbers and the mark) is either fully set or
// fully unset (-1, -1, -1, empty).
class BRASSCORE_EXPORT AppVersion
{
public:
    AppVersion();
    AppVersion(const QString &version, const QString &build);
    AppVersion(const AppVersion &other) = default;
    AppVersion(AppVersion &&other) = default;
    AppVersion &operator=(const AppVersion &other) = default;
    AppVersion &operator=(AppVersion &&other) = default;

    void setVersion(const QString &version);
    void setBuild(const QString &build);

    int majorVersion() const;
    int minorVersion() const;
    int patchVersion() const;
    QString modificator() const;

    // "major.minor.patch<mark>"; an unset version reads -1.-1.-1.
    QString version() const;
    // Build time as ISO 8601 text, empty when unset.
    QString build() const;
    QDateTime buildDt() const;

    bool isValid() const;

    // Comparisons of the version part only (build time ignored).
    bool versionEquilTo(const AppVersion &other) const;
    bool versionLessThen(const AppVersion &other) const;
    bool versionMoreThen(const AppVersion &other) const;

    // Comparisons that also take the build time into account.
    bool operator==(const AppVersion &other) const;
    bool operator!=(const AppVersion &other) const;
    bool operator<(const AppVersion &other) const;
    bool operator<=(const AppVersion &other) const;
    bool operator>(const AppVersion &other) const;
    bool operator>=(const AppVersion &other) const;

    // Parse both texts and compare their version parts.
    static bool lessThen(const QString &a, const QString &b);
    static bool moreThen(const QString &a, const QString &b);
    static bool equilTo(const QString &a, const QString &b);

private:
    int major_;
    int minor_;
    int patch_;
    QString modifier_;
    QDateTime build_;
};

} // namespace brass
