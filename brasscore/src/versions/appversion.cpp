/*
 * Parses version texts and ISO build times into comparable values. Each setter replaces its own
 * part, and text that cannot be parsed leaves that part unset. The named comparisons look at the
 * three numbers and the mark, and the operators build on them, turning to the build time only when
 * those are equal. The static helpers parse both texts without a build, which the named
 * comparisons do not need.
 */
#include "versions/appversion.h"

#include <QStringList>

namespace brass {

AppVersion::AppVersion()
    : major_(-1)
    , minor_(-1)
    , patch_(-1)
{
}

AppVersion::AppVersion(const QString &version, const QString &build)
    : AppVersion()
{
    setVersion(version);
    setBuild(build);
}

void AppVersion::setVersion(const QString &version)
{
    // Reset first, so that each early return below leaves the version unset instead of keeping the
    // old one.
    major_ = minor_ = patch_ = -1;
    modifier_.clear();

    const QStringList parts = version.simplified().split(QLatin1Char('.'), Qt::KeepEmptyParts, Qt::CaseSensitive);
    if (parts.size() != 3)
        return;
    bool ok = false;
    const int major = parts.at(0).toInt(&ok, 10);
    if (!ok)
        return;
    const int minor = parts.at(1).toInt(&ok, 10);
    if (!ok)
        return;

    // The pre-release mark starts at the first "a", else "b", else "rc".
    const QString third = parts.at(2).toLower();
    // For "3RC1" the lower-cased text has no "a" or "b" and "rc" at position 1, which gives patch
    // 3 and mark "rc1".
    int markPos = third.indexOf(QLatin1Char('a'));
    if (markPos < 0)
        markPos = third.indexOf(QLatin1Char('b'));
    if (markPos < 0)
        markPos = third.indexOf(QLatin1String("rc"));
    const QString patchText = markPos < 0 ? third : third.left(markPos);
    const QString modifier = markPos < 0 ? QString() : third.mid(markPos);
    const int patch = patchText.toInt(&ok, 10);
    if (!ok)
        return;

    // Assigned together only after every number has parsed, which keeps the version fully set or
    // fully unset.
    major_ = major;
    minor_ = minor;
    patch_ = patch;
    modifier_ = modifier;
}

void AppVersion::setBuild(const QString &build)
{
    // Text that is not an ISO date gives an invalid time, and isValid() is then false.
    build_ = QDateTime::fromString(build, Qt::ISODate);
}

int AppVersion::majorVersion() const { return major_; }
int AppVersion::minorVersion() const { return minor_; }
int AppVersion::patchVersion() const { return patch_; }
QString AppVersion::modificator() const { return modifier_; }

QString AppVersion::version() const
{
    return QStringLiteral("%1.%2.%3%4").arg(major_).arg(minor_).arg(patch_).arg(modifier_);
}

QString AppVersion::build() const
{
    return build_.isValid() ? build_.toString(Qt::ISODate) : QString();
}

QDateTime AppVersion::buildDt() const
{
    return build_;
}

bool AppVersion::isValid() const
{
    return major_ >= 0 && minor_ >= 0 && patch_ >= 0 && build_.isValid();
}

bool AppVersion::versionEquilTo(const AppVersion &other) const
{
    return major_ == other.major_ && minor_ == other.minor_ && patch_ == other.patch_
           && modifier_ == other.modifier_;
}

bool AppVersion::versionLessThen(const AppVersion &other) const
{
    // Numbers compare as integers, so 1.9.0 ranks below 1.10.0.
    if (major_ != other.major_)
        return major_ < other.major_;
    if (minor_ != other.minor_)
        return minor_ < other.minor_;
    if (patch_ != other.patch_)
        return patch_ < other.patch_;
    // A pre-release ranks below its release; marks rank by plain text.
    if (modifier_.isEmpty())
        return false;
    // Only this version has a mark here, so 2.0.0rc1 ranks below 2.0.0.
    if (other.modifier_.isEmpty())
        return true;
    // Character order gives "alpha" before "b" before "rc1", and also "rc10" before "rc2".
    return modifier_ < other.modifier_;
}

bool AppVersion::versionMoreThen(const AppVersion &other) const
{
    return other.versionLessThen(*this);
}

bool AppVersion::operator==(const AppVersion &other) const
{
    return versionEquilTo(other) && build_ == other.build_;
}

bool AppVersion::operator!=(const AppVersion &other) const
{
    return !(*this == other);
}

bool AppVersion::operator<(const AppVersion &other) const
{
    // A later build does not outweigh the version: 1.2.0 stays below 1.2.1 whatever their build
    // times.
    return versionLessThen(other) || (versionEquilTo(other) && build_ < other.build_);
}

bool AppVersion::operator<=(const AppVersion &other) const
{
    return *this == other || *this < other;
}

bool AppVersion::operator>(const AppVersion &other) const
{
    return versionMoreThen(other) || (versionEquilTo(other) && build_ > other.build_);
}

bool AppVersion::operator>=(const AppVersion &other) const
{
    return *this == other || *this > other;
}

bool AppVersion::lessThen(const QString &a, const QString &b)
{
    // Text that cannot be parsed compares as -1.-1.-1 and so ranks below 0.0.0.
    return AppVersion(a, QString()).versionLessThen(AppVersion(b, QString()));
}

bool AppVersion::moreThen(const QString &a, const QString &b)
{
    return AppVersion(a, QString()).versionMoreThen(AppVersion(b, QString()));
}

bool AppVersion::equilTo(const QString &a, const QString &b)
{
    // Two texts that both fail to parse are equal here.
    return AppVersion(a, QString()).versionEquilTo(AppVersion(b, QString()));
}

} // namespace brass
