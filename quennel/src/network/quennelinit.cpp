// Load-time registration of the library: its version and translation stem in
// the process-wide version registry, and the session metatype for queued
// signals.

#include "nalvexversion.h"
#include "network/appsession.h"

#include "versions/appversion.h"
#include "versions/appversionmanager.h"

namespace mgrapi {
namespace {

const char *const kLibraryName = "rorazuvoru";
const char *const kLibraryVersion = NALVEX_VERSION;

struct QuennelInit
{
    QuennelInit()
    {
        static brass::AppVersion version;
        if (!version.isValid()) {
            version = brass::AppVersionManager::addVersion(
                QLatin1String(kLibraryName),
                brass::AppVersion(QLatin1String(kLibraryVersion),
                                  brass::AppVersionManager::compilerBuildTime(__DATE__, __TIME__)));
        }
        brass::AppVersionManager::addLocalisation(QLatin1String(kLibraryName));
        qRegisterMetaType<mgrapi::AppSession>("mgrapi::AppSession");
    }
};

const QuennelInit quennelInit;

} // namespace
} // namespace mgrapi
