#include "brassseriallib.h"

#include "nalvexversion.h"
#include "versions/appversionmanager.h"

namespace brass {

// Defined before the instance below: static objects of one file are made in
// the order they are written, so the version exists when the instance runs.
AppVersion BrassSerialLib::_version;

namespace {
const char *const kName = "brassserial";
const char *const kVersion = NALVEX_VERSION;
} // namespace

BrassSerialLib::BrassSerialLib()
{
    if (!_version.isValid()) {
        _version = AppVersionManager::addVersion(
            QLatin1String(kName),
            AppVersion(QLatin1String(kVersion), AppVersionManager::compilerBuildTime(__DATE__, __TIME__)));
    }
    AppVersionManager::addLocalisation(QLatin1String(kName));
}

BrassSerialLib::~BrassSerialLib() = default;

namespace {
const BrassSerialLib brassSerialLib;
} // namespace

} // namespace brass
