/*
 * Registers the library's version and build time when its static objects are constructed. An
 * instance that finds the shared _version invalid fills it from addVersion(); each instance adds
 * the localisation.
 */
#include "pellaninit.h"

#include "nalvexversion.h"
#include "versions/appversionmanager.h"

#include <QDateTime>
#include <QLocale>

namespace pellan {

const char *const PellanInit::VERSION = NALVEX_VERSION;
const char *const PellanInit::NAME = "pellanlib";
brass::AppVersion PellanInit::_version;

namespace {
// Constructed after _version above (same translation unit, in order).
const PellanInit registration;
}

PellanInit::PellanInit()
{
    if (!_version.isValid()) {
        // __DATE__ pads days below 10 with a second space; simplified() turns "Jan  5" into "Jan
        // 5", as the format below needs.
        const QString stamp = QStringLiteral("%1 %2")
                .arg(QString::fromLatin1(__DATE__), QString::fromLatin1(__TIME__))
                .simplified();
        const QDateTime built = QLocale(QStringLiteral("en"))
                .toDateTime(stamp, QStringLiteral("MMM d yyyy hh:mm:ss"));
        _version = brass::AppVersionManager::addVersion(
                QString::fromLatin1(NAME),
                brass::AppVersion(QString::fromLatin1(VERSION), built.toString(Qt::ISODate)));
    }
    brass::AppVersionManager::addLocalisation(QString::fromLatin1(NAME));
}

PellanInit::~PellanInit() = default;

brass::AppVersion PellanInit::version()
{
    return _version;
}

} // namespace pellan
