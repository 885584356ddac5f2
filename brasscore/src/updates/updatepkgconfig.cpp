/*
 * Joins texts into paths below the updates folder and judges whether a text may be one segment of
 * such a path. The path methods join whatever they get, so isSafeSegment has to run before a
 * foreign text reaches them.
 */
#include "updates/updatepkgconfig.h"

namespace brass {

UpdatePkgConfig::UpdatePkgConfig(const QString &updatesPath)
    : updatesPath_(updatesPath)
{
}

QString UpdatePkgConfig::updatesPath() const { return updatesPath_; }

QString UpdatePkgConfig::updatesPath(const QString &sub) const
{
    return QStringLiteral("%1/%2").arg(updatesPath_, sub);
}

QString UpdatePkgConfig::updatesInfoPath(const QString &sub) const
{
    return QStringLiteral("%1/info.json").arg(updatesPath(sub));
}

bool UpdatePkgConfig::isSafeSegment(const QString &segment)
{
    // The ".." test matches anywhere in the text: "1..2" is refused while "1.2.0" passes.
    if (segment.isEmpty() || segment.contains(QLatin1String("..")))
        return false;
    for (const QChar c : segment) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f
            || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

bool UpdatePkgConfig::operator==(const UpdatePkgConfig &other) const
{
    return updatesPath_ == other.updatesPath_;
}

bool UpdatePkgConfig::operator!=(const UpdatePkgConfig &other) const { return !(*this == other); }

} // namespace brass
