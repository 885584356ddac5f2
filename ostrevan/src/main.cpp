#include "srvroot.h"

#include "confighelper/initconfig.h"
#include "versions/appversion.h"
#include "versions/appversionmanager.h"

#include "nalvexcommit.h"
#include "nalvexversion.h"

namespace {

int appMain(int argc, char **argv)
{
    // The version from nalvexversion.h: a new version compiles this file
    // again, so the build time is the new build's.
    brass::AppVersionManager::addVersion(
        SrvRoot::SERVICE_NAME,
        brass::AppVersion(QStringLiteral(NALVEX_VERSION), brass::AppVersionManager::compilerBuildTime(__DATE__, __TIME__)));
    brass::AppVersionManager::setBuildCommit(QStringLiteral(NALVEX_COMMIT));
    brass::AppVersionManager::addLocalisation(QStringLiteral("trellmon"));
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    // The services manager writes no version file.
    SrvRoot root(argc, argv);
    return root.exec();
}

} // namespace

int main(int argc, char **argv)
{
    return appMain(argc, argv);
}
