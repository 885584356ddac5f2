#include "srvwrappercfg.h"

#include "confighelper/dircreator.h"

#include <QDir>
#include <QFileInfo>

SrvWrapperCfg::SrvWrapperCfg()
    : brass::InitConfig(configFilePath(), false)
{
    brass::DirCreator::checkAndCreate(servicesDirPath(), brass::DirCreator::DEFAULT_ALL);
}

QString SrvWrapperCfg::configFilePath()
{
    // The work root under the all-users folder, whatever INIT/workDir says:
    // the configuration is where the work folder is read from.
    return brass::InitConfig::defaultWorkDir() + QStringLiteral("/.config/trellmon.conf");
}

QString SrvWrapperCfg::servicesDirPath()
{
    // The folder of the configuration path, also when the file is missing,
    // so the run queue never lands at the root of the file system.
    return QFileInfo(configFilePath()).absolutePath() + QStringLiteral("/trellmon");
}

QString SrvWrapperCfg::servicesFilePath()
{
    return QDir::toNativeSeparators(servicesDirPath() + QStringLiteral("/services.q"));
}
