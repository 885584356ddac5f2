/*
 * Answers help and version requests straight from main(), and otherwise registers the program's
 * version, catalogue and work folder before it runs the application root. These registrations come
 * first because init() saves the versions, loads the catalogues and opens the settings.
 */
#include "glimsteadroot.h"

#include "logger/loggermanager.h"
#include "sys/sysutils.h"
#include "versions/appversion.h"
#include "versions/appversionmanager.h"
#include "confighelper/initconfig.h"
#include "nalvexcommit.h"
#include "nalvexversion.h"

#include <cstdio>
#include <cstring>

// Goes into the saved version record; the --version answer prints NALVEX_BUILD_VERSION instead.
static const char kVersion[] = NALVEX_VERSION;

static int appMain(int &argc, char **argv)
{
    GlimsteadRoot::installTermHandler();
    brass::AppVersionManager::addVersion(
        QStringLiteral("tessavidconfig"),
        brass::AppVersion(QString::fromLatin1(kVersion), brass::AppVersionManager::compilerBuildTime(__DATE__, __TIME__)));
    brass::AppVersionManager::addLocalisation(QStringLiteral("glimstead"));
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    // Stays -1 when init() refuses the start, which a POSIX shell sees as exit status 255.
    int result = -1;
    {
        // The inner block ends the root's life before the return. The log is released while the
        // application object still exists, so messages from the root's destructor come after the
        // release.
        GlimsteadRoot root(argc, argv);
        if (root.init())
            result = root.exec();
        LoggerManager::releaseLog();
    }
    return result;
}

static const char usage[] =
    "Usage: glimstead [Qt options, such as -platform offscreen]\n"
    "The desktop configurator of the fiscal server: logs in to the management cloud,\n"
    "hands the session to the running server, shows its registers, registers the\n"
    "server in the cloud account and installs, starts and stops the services manager.\n"
    "  -h, --help, -help   this text\n"
    "  --version           the version\n"
    "Work root: $ALLUSERSPROFILE/nalvex, else /var/lib/nalvex; settings in\n"
    "<root>/.config/morlentconfig.conf and ~/.config/nalvex/morlentlocalsettings.conf.\n";

// Each argument is compared whole and the first match wins, so --version is also found behind Qt
// options.
int main(int argc, char *argv[])
{
    // Asked for help or the version: the answer only, no window, no folder.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-help")) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "--version")) {
            std::printf("glimstead %s\n", NALVEX_BUILD_VERSION);
            return 0;
        }
    }
    brass::SysUtils::catchSystemExceptions();
    return appMain(argc, argv);
}
