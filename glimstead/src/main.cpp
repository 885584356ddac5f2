#include "glimsteadroot.h"

#include "logger/loggermanager.h"
#include "sys/sysutils.h"
#include "versions/appversion.h"
#include "versions/appversionmanager.h"
#include "confighelper/initconfig.h"

static int appMain(int &argc, char **argv)
{
    GlimsteadRoot::installTermHandler();
    brass::AppVersionManager::addVersion(
        QStringLiteral("tessavidconfig"),
        brass::AppVersion(QStringLiteral("1.1.8"), brass::AppVersionManager::compilerBuildTime(__DATE__, __TIME__)));
    brass::AppVersionManager::addLocalisation(QStringLiteral("glimstead"));
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    int result = -1;
    {
        GlimsteadRoot root(argc, argv);
        if (root.init())
            result = root.exec();
        LoggerManager::releaseLog();
    }
    return result;
}

int main(int argc, char *argv[])
{
    brass::SysUtils::catchSystemExceptions();
    return appMain(argc, argv);
}
