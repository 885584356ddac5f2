/*
 * Reads update records from JSON and decides whether one fits an installed version and build.
 * fromJson() normalises the fields, and unusable or absent values become empty, null, zero or
 * Invalid, which isValid() then refuses. isSuitableFor() builds on that check: it parses the
 * version texts with parseUpdateVersion() and ranks them with compareUpdateVersions(). The ranking
 * puts the three numbers first and the pre-release suffix last.
 */
#include "updateinfo.h"

#include <QCoreApplication>
#include <QJsonValue>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>

namespace {

// Writes to out only on success. Text with stray characters or a value beyond the int range fails,
// so "7x" does not become 7.
bool parseNumber(const QString &text, qint32 &out)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (ok)
        out = value;
    return ok;
}

// A suffix split into its leading letters and its trailing number; a
// suffix with no trailing digits has number -1 and sorts before "x0".
struct SuffixParts
{
    QString letters;
    qint64 number = -1;
    bool plain = false; // letters followed by digits only
};

SuffixParts splitSuffix(const QString &suffix)
{
    // At most nine digits are accepted, which keeps the number well inside its type. "rc10" splits
    // into "rc" and 10, and "rc" alone into "rc" and -1. "rc1a" does not match, so plain stays
    // false.
    static const QRegularExpression form(QStringLiteral("^([^0-9]*)([0-9]{0,9})$"));
    SuffixParts parts;
    const QRegularExpressionMatch match = form.match(suffix);
    if (!match.hasMatch())
        return parts;
    parts.plain = true;
    parts.letters = match.captured(1);
    if (!match.captured(2).isEmpty())
        parts.number = match.captured(2).toLongLong();
    return parts;
}

} // namespace

// Splits a text such as "1.4.7RC2" into 1, 4, 7 and the suffix "rc2". On false, out may already
// hold some of the numbers, so use it only after a true result.
bool parseUpdateVersion(const QString &text, UpdateVersion &out)
{
    const QStringList parts = text.simplified().split(QLatin1Char('.'));
    if (parts.size() != 3)
        return false;
    if (!parseNumber(parts.at(0), out.major) || !parseNumber(parts.at(1), out.minor))
        return false;
    const QString third = parts.at(2).toLower();
    out.suffix.clear();
    QString number = third;
    for (const char *marker : {"a", "b", "rc"}) {
        const int at = third.indexOf(QLatin1String(marker));
        if (at >= 0) {
            out.suffix = third.mid(at);
            // What stands before the marker must be a number by itself: "7rc2" leaves "7", whereas
            // a bare "rc2" leaves nothing and the version is rejected.
            number = third.left(at);
            break;
        }
    }
    return parseNumber(number, out.patch);
}

// Returns 1 if a is newer, -1 if b is newer and 0 if they rank the same. The first differing
// number decides, so 2.0.0 beats 1.9.9 without a look at the suffixes.
int compareUpdateVersions(const UpdateVersion &a, const UpdateVersion &b)
{
    for (const auto &pair : {qMakePair(a.major, b.major), qMakePair(a.minor, b.minor),
                             qMakePair(a.patch, b.patch)}) {
        if (pair.first != pair.second)
            return pair.first > pair.second ? 1 : -1;
    }
    if (a.suffix == b.suffix)
        return 0;
    // A version without a suffix is the finished release and ranks above its pre-releases: 1.4.7
    // is newer than 1.4.7rc2.
    if (a.suffix.isEmpty())
        return 1;
    if (b.suffix.isEmpty())
        return -1;
    const SuffixParts pa = splitSuffix(a.suffix);
    const SuffixParts pb = splitSuffix(b.suffix);
    // Comparing the digits as a number puts "rc10" above "rc9", which a text comparison would
    // reverse. The letters are compared as text, giving a, b, rc in rising order. "rc1" and "rc01"
    // differ as text but rank the same.
    if (pa.plain && pb.plain) {
        if (pa.letters != pb.letters)
            return pa.letters > pb.letters ? 1 : -1;
        if (pa.number != pb.number)
            return pa.number > pb.number ? 1 : -1;
        return 0;
    }
    // At least one suffix has another shape, so plain text order decides. The equal case was
    // already handled above.
    return a.suffix > b.suffix ? 1 : -1;
}

UpdateInfo::UpdateInfo(const QJsonObject &object)
{
    fromJson(object);
}

void UpdateInfo::fromJson(const QJsonObject &object)
{
    // Lower case here lets isSuitableFor() recognise "any" however the record spells it.
    version_ = object.value(QStringLiteral("version")).toString().toLower();
    minimumVersion_ = object.value(QStringLiteral("minimumVersion")).toString().toLower();
    build_ = QDateTime::fromString(object.value(QStringLiteral("build")).toString(), Qt::ISODate);
    const QString type = object.value(QStringLiteral("resourceType")).toString().toLower();
    if (type == QLatin1String("full"))
        resourceType_ = Full;
    else if (type == QLatin1String("incremental"))
        resourceType_ = Incremental;
    else if (type == QLatin1String("full-zip"))
        resourceType_ = FullZip;
    else
        resourceType_ = Invalid;
    description_ = object.value(QStringLiteral("description")).toString();
    changelog_ = object.value(QStringLiteral("changelog")).toString();
    file_ = object.value(QStringLiteral("file")).toString();
    // Only a text made entirely of hexadecimal digit pairs is a digest; the
    // plain decoder would skip stray characters and yield a wrong digest.
    static const QRegularExpression hex(QStringLiteral("^(?:[0-9A-Fa-f]{2})+$"));
    const QString sha1Text = object.value(QStringLiteral("sha1")).toString();
    sha1_ = hex.match(sha1Text).hasMatch() ? QByteArray::fromHex(sha1Text.toLatin1()) : QByteArray();
    // Truncation toward zero; values outside the 32-bit range would be
    // undefined on conversion and are read as 0, which drops the record.
    const double size = object.value(QStringLiteral("fileSize")).toDouble(0.0);
    const double whole = std::trunc(size);
    // 1048576.9 is stored as 1048576, while 0.4 and 3000000000 both become 0.
    fileSize_ = (whole >= 1.0 && whole <= 2147483647.0) ? static_cast<qint32>(whole) : 0;
}

// The description is the one parsed field that may be empty without making the record invalid.
bool UpdateInfo::isValid() const
{
    return !version_.isEmpty() && !minimumVersion_.isEmpty() && !changelog_.isEmpty()
        && !file_.isEmpty() && !sha1_.isEmpty() && !build_.isNull() && build_.isValid()
        && resourceType_ != Invalid && fileSize_ > 0;
}

// Answers false whenever something cannot be judged: an incomplete record, an unknown installed
// version or build, or a version text that does not parse.
bool UpdateInfo::isSuitableFor(const QString &installedVersion, const QDateTime &installedBuild) const
{
    if (!isValid() || installedVersion.isEmpty() || installedBuild.isNull() || !installedBuild.isValid())
        return false;
    UpdateVersion installed;
    UpdateVersion offered;
    if (!parseUpdateVersion(installedVersion, installed) || !parseUpdateVersion(version_, offered))
        return false;
    const int order = compareUpdateVersions(installed, offered);
    if (order > 0)
        return false;
    // The same version is offered again only if its build is later. With 1.4.7 installed, a 1.4.7
    // built one day later fits, and one with an equal build time does not.
    if (order == 0 && !(installedBuild < build_))
        return false;
    // A full package does not depend on what is installed, so its minimum version is not
    // consulted. Incremental and zip packages go on to that test.
    if (resourceType_ == Full)
        return true;
    if (minimumVersion_ == QLatin1String("any"))
        return true;
    UpdateVersion minimum;
    if (!parseUpdateVersion(minimumVersion_, minimum))
        return false;
    // The minimum itself is enough: with a minimum of 1.4.0, an installed 1.4.0 fits, but 1.4.0rc1
    // ranks lower and does not.
    return compareUpdateVersions(installed, minimum) >= 0;
}

QString UpdateInfo::resourceTypeText() const
{
    switch (resourceType_) {
    case Full:
        return QCoreApplication::translate("general", "Full");
    case Incremental:
        return QCoreApplication::translate("general", "Incremental");
    case FullZip:
        return QCoreApplication::translate("general", "Full zip");
    default:
        return QCoreApplication::translate("general", "Invalid");
    }
}

// Compares all nine fields that fromJson() fills, so a field added there belongs here too. Build
// times are equal when they name the same instant, even if written with different offsets.
bool UpdateInfo::operator==(const UpdateInfo &other) const
{
    return version_ == other.version_ && minimumVersion_ == other.minimumVersion_
        && build_ == other.build_ && resourceType_ == other.resourceType_
        && description_ == other.description_ && changelog_ == other.changelog_
        && file_ == other.file_ && sha1_ == other.sha1_ && fileSize_ == other.fileSize_;
}
