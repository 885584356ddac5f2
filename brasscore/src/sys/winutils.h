#pragma once

#include "brasscore_global.h"

#include <QString>
#include <QStringList>

namespace brass {

class InitConfig;

// Process, shell and system-configuration helpers of the installation.
//
// The kiosk-shell values ("Shell", "Userinit" of the Winlogon key) and the
// page-file list are kept in the registry store (swrw::SpecWinRegWrapper);
// nothing on this system reads them at logon, so they take effect nowhere
// but in the store. Machine-changing steps go through SystemActions.
class BRASSCORE_EXPORT WinUtils
{
public:
    WinUtils() = default;
    ~WinUtils() = default;

    static bool procIsRunning(const QString &name);
    // Kills every process of that executable name, then once more with the
    // name trimmed of white space. Empty names and names with "/" do nothing.
    static void killProcess(QString name);
    // Always true here; logs "OS: <major>.<minor>" of the kernel release.
    static bool osIsMoreThenWinXp();

    static QString getShell();
    static QString getUserInit();
    static void setShell(const QString &shell, const QString &userInit);
    static void setSystemShell(bool restartExplorer);
    static void setCustomShell(const QString &program, bool endExplorer);
    static bool shellIsCustomShell(const QString &program);
    // The XDG autostart folders of the user and of all users.
    static QString startupFolder();
    static QString allUsersStartupFolder();
    // A symbolic link's target, or a desktop entry's command (target and
    // arguments) and working folder.
    static bool resolveSymLink(const QString &link, QString &target, QString &arguments, QString &workingFolder);
    static void cleanScreenSavers();

    // Lets inbound TCP connections to the port through the firewall, in a
    // rule named "<name>_IN". The name may hold letters, digits, "_", "-", ".".
    static void allowPort(quint16 port, const QString &name);
    static bool setUserWriteCacheSetting(const QString &path, bool enable, bool isDeviceParameters);
    static bool setDiskCachePolicy(bool enable);
    static void setDirtyFlag();
    // System-managed page files in the stored page-file list; the machine
    // restarts when the list changed.
    static void setPageFiles();
    // Removes group and other write access through the work folder tree
    // (read access stays); links are not followed.
    static void changeWorkDirPermissions(const InitConfig &config);

    // The page-file list as setPageFiles rewrites it, for the given drives
    // ("C:/", ...); sets changed when the list is to be written.
    static QStringList systemManagedPageFiles(const QStringList &current, const QStringList &drives, bool *changed);
    // The permission walk of changeWorkDirPermissions on any folder.
    static void removeGroupOtherWrite(const QString &folder);
};

} // namespace brass
