/*
 * Looks up and ends processes by executable name, keeps the kiosk shell pair and the page-file
 * list in the registry store, resolves links and desktop entries, and narrows permissions below a
 * folder. Shell changes all end in setShell, which writes both Winlogon values; setCustomShell
 * first asks shellIsCustomShell, and that query may itself write when it finds just one of the two
 * set. The page-file path runs from setPageFiles through systemManagedPageFiles, which works on
 * plain lists and touches neither store nor machine. Nothing is remembered between calls: the
 * store, the process list and the environment are read afresh.
 */
#include "sys/winutils.h"

#include "confighelper/initconfig.h"
#include "logger/logadaptors.h"
#include "registry/winregwrapper.h"
#include "sys/processscan.h"
#include "sys/systemactions.h"
#include "sys/sysutils.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegExp>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brass {

namespace {

const QString WinlogonKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon");
const QString ShellValue = QStringLiteral("Shell");
const QString UserInitValue = QStringLiteral("Userinit");
const QString SystemShell = QStringLiteral("Explorer.exe");
// The trailing comma belongs to the value: Userinit holds a comma-separated list of programs.
// writeCustomShell builds its second value in the same form.
const QString SystemUserInit = QStringLiteral("C:\\Windows\\system32\\userinit.exe,");
const QString PageFileKey =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management");
const QString PageFileValue = QStringLiteral("PagingFiles");

// A value that cannot be read comes back as an empty string, so callers cannot tell a missing
// value from an empty one.
QString winlogonValue(const QString &name)
{
    swrw::SpecWinRegWrapper store(WinlogonKey);
    QVariant value;
    if (!store.get(name, value))
        return QString();
    return value.toString();
}

void killRunning(const QString &name)
{
    if (WinUtils::procIsRunning(name))
        WinUtils::killProcess(name);
}

// Steps 2 to 4 of setCustomShell: the program (when it exists) becomes
// both values.
void writeCustomShell(const QString &program)
{
    QString p = QDir::toNativeSeparators(program);
    // Checked here as well as in setCustomShell, because shellIsCustomShell calls this directly
    // when it repairs a half-set pair.
    if (!QFileInfo::exists(QDir::fromNativeSeparators(p)))
        return;
    qWarning() << p;
    // A relative path is resolved against the current folder before it is stored, as the stored
    // value has to hold without this process. For "/opt/kiosk/panel" the pair becomes
    // "/opt/kiosk/panel" and "/opt/kiosk/panel,".
    p = QDir::toNativeSeparators(QFileInfo(QDir::fromNativeSeparators(p)).absoluteFilePath());
    qWarning() << p;
    WinUtils::setShell(p, p + QLatin1Char(','));
}

// Works on an open descriptor rather than on the path, which serves only for the log. The caller
// keeps ownership of dirFd and closes it; each level of recursion holds its own descriptor and a
// duplicate for the listing, so depth costs descriptors. An entry that cannot be examined or
// opened is skipped and the walk goes on.
void walkFolder(int dirFd, const QString &path)
{
    struct stat st;
    if (::fstat(dirFd, &st) != 0)
        return;
    // 07777 strips the file type bits that st_mode also carries, and ~022 clears write for group
    // and others. So 0775 becomes 0755, and 02775 becomes 02755 with its set-group-ID bit kept. A
    // failure is logged, and the entries below are still tried.
    if (::fchmod(dirFd, st.st_mode & 07777 & ~mode_t(022)) != 0)
        qWarning() << "permissions not changed:" << path << ::strerror(errno);
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate goes
    // to the listing, so that dirFd stays usable for fstatat and openat and is still the caller's
    // to close.
    const int listFd = ::dup(dirFd);
    if (listFd < 0)
        return;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    while (struct dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (!std::strcmp(name, ".") || !std::strcmp(name, ".."))
            continue;
        struct stat est;
        // Without AT_SYMLINK_NOFOLLOW a link would be reported as the type of its target. This way
        // it counts as a link and falls through both branches below.
        if (::fstatat(dirFd, name, &est, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const QString child = path + QLatin1Char('/') + QFile::decodeName(name);
        if (S_ISDIR(est.st_mode)) {
            // Opened relative to dirFd, so a renamed parent folder does not lead the walk
            // elsewhere. O_NOFOLLOW makes the open fail if the name has become a link since
            // fstatat looked at it.
            const int childFd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (childFd >= 0) {
                walkFolder(childFd, child);
                ::close(childFd);
            }
        } else if (S_ISREG(est.st_mode)) {
            // O_NONBLOCK matters if the name has become a pipe since fstatat: opening a pipe for
            // reading would otherwise wait until somebody opens it for writing.
            const int fileFd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fileFd >= 0) {
                struct stat fst;
                // The type and mode are taken again from the opened file, since the name may stand
                // for something else than it did at fstatat. The change then applies to exactly
                // the file examined.
                if (::fstat(fileFd, &fst) == 0 && S_ISREG(fst.st_mode)
                    && ::fchmod(fileFd, fst.st_mode & 07777 & ~mode_t(022)) != 0)
                    qWarning() << "permissions not changed:" << child << ::strerror(errno);
                ::close(fileFd);
            }
        }
        // Links, devices, sockets and pipes are left alone.
    }
    ::closedir(dir);
}

// Splits a desktop entry's Exec line into words (double quotes group,
// backslash escapes inside them); field codes such as %f are dropped.
QStringList execWords(const QString &exec)
{
    // For example, "/opt/my app/run" in double quotes followed by --open %f 50%% gives three
    // words: /opt/my app/run, --open and 50%.
    QStringList words;
    QString word;
    bool quoted = false;
    bool inWord = false;
    for (int i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (quoted) {
            // The character after the backslash is taken as it is, so an escaped quote does not
            // end the quoted part. A backslash at the very end of the line has nothing to escape
            // and is kept as a plain character.
            if (c == QLatin1Char('\\') && i + 1 < exec.size()) {
                word.append(exec.at(++i));
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                word.append(c);
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
            // Set at the opening quote, not at the first character, so that an empty pair of
            // quotes still yields an (empty) word. A quote left open runs to the end of the line,
            // and its text is kept as the last word.
            inWord = true;
        } else if (c.isSpace()) {
            if (inWord)
                words.append(word);
            word.clear();
            inWord = false;
        } else {
            word.append(c);
            inWord = true;
        }
    }
    if (inWord)
        words.append(word);
    // Anchored at both ends: a field code is dropped only when it is the whole word. In --file=%f
    // it stays as written.
    static const QRegularExpression fieldCode(QStringLiteral("^%[fFuUdDnNickvm]$"));
    QStringList result;
    for (const QString &w : qAsConst(words))
        if (!fieldCode.match(w).hasMatch())
            result.append(QString(w).replace(QStringLiteral("%%"), QStringLiteral("%")));
    return result;
}

} // namespace

bool WinUtils::procIsRunning(const QString &name)
{
    bool found = false;
    // An unusable name is reported as not running, without reading the process list.
    if (ProcessScan::usableName(name)) {
        const QList<ProcessEntry> list = ProcessScan::processes();
        for (const ProcessEntry &process : list) {
            if (ProcessScan::matches(process, name)) {
                found = true;
                break;
            }
        }
    }
    qWarning() << name << (found ? "true" : "false");
    return found;
}

void WinUtils::killProcess(QString name)
{
    if (!ProcessScan::usableName(name))
        return;
    const QString trimmed = name.trimmed();
    // The process list is read anew for each pass. With no white space around the name both passes
    // look for the same name, and the second one reaches whatever still matches by then.
    for (const QString &pass : {name, trimmed}) {
        if (!ProcessScan::usableName(pass))
            continue;
        const QList<ProcessEntry> list = ProcessScan::processes();
        for (const ProcessEntry &process : list)
            if (ProcessScan::matches(process, pass))
                ProcessScan::kill(process.pid);
    }
}

bool WinUtils::osIsMoreThenWinXp()
{
    // A release such as "5.15.0-91-generic" splits into "5", "15" and "0-91-generic", giving 5.15.
    // A part that is missing or not a plain number counts as 0.
    const QStringList parts = QSysInfo::kernelVersion().split(QLatin1Char('.'));
    const int major = parts.value(0).toInt();
    const int minor = parts.value(1).toInt();
    qWarning().noquote() << QStringLiteral("OS: %1.%2").arg(major).arg(minor);
    return true;
}

QString WinUtils::getShell()
{
    osIsMoreThenWinXp();
    return winlogonValue(ShellValue);
}

QString WinUtils::getUserInit()
{
    osIsMoreThenWinXp();
    return winlogonValue(UserInitValue);
}

void WinUtils::setShell(const QString &shell, const QString &userInit)
{
    osIsMoreThenWinXp();
    swrw::SpecWinRegWrapper store(WinlogonKey);
    QVariant before;
    store.get(ShellValue, before);
    qWarning() << before.toString();
    // Two separate writes: should only one take effect, shellIsCustomShell finds the pair half set
    // at its next call and repairs it. The value is read back afterwards, so the log shows what
    // the store really holds.
    store.set(ShellValue, shell);
    store.set(UserInitValue, userInit);
    QVariant after;
    store.get(ShellValue, after);
    qWarning() << after.toString();
}

void WinUtils::setSystemShell(bool restartExplorer)
{
    setShell(SystemShell, SystemUserInit);
    killRunning(QStringLiteral("Explorer.exe"));
    killRunning(QStringLiteral("explorer.exe"));
    if (restartExplorer)
        qWarning() << "no desktop shell to restart on this system";
}

void WinUtils::setCustomShell(const QString &program, bool endExplorer)
{
    // More than a query: a half-set pair is repaired in here, even when the program turns out not
    // to exist just below. After a repair the answer is still false, so the custom pair is written
    // below in either case.
    if (shellIsCustomShell(program))
        return;
    if (!QFileInfo::exists(QDir::fromNativeSeparators(QDir::toNativeSeparators(program))))
        return;
    writeCustomShell(program);
    // Explorer is ended only after the new values are written, and not at all when the program was
    // already set or does not exist.
    if (endExplorer && (procIsRunning(QStringLiteral("Explorer.exe")) || procIsRunning(QStringLiteral("explorer.exe")))) {
        killProcess(QStringLiteral("Explorer.exe"));
        killProcess(QStringLiteral("explorer.exe"));
    }
}

bool WinUtils::shellIsCustomShell(const QString &program)
{
    const QString s = getShell().toLower();
    const QString u = getUserInit().toLower();
    // Only the file name counts, in lower case and anywhere in the value: for "/opt/kiosk/Panel"
    // the text looked for is "panel", so a stored "/usr/bin/panel," matches too.
    const QString n = QFileInfo(QDir::fromNativeSeparators(program)).fileName().toLower();
    const bool inShell = s.contains(n);
    const bool inUserInit = u.contains(n);
    // Both set gives true, neither gives false. With the name in Userinit alone the system pair is
    // put back, which also ends a running Explorer; with it in Shell alone the custom pair is
    // completed. Both repairs answer false: the result tells how the values were found, not how
    // they were left.
    if (inShell == inUserInit)
        return inShell;
    // Half set: repair it.
    if (!inShell)
        setSystemShell(false);
    else
        writeCustomShell(program);
    return false;
}

QString WinUtils::startupFolder()
{
    QString config = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    // The XDG base directory rules have relative paths ignored, so such a value is treated as if
    // it were not set.
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart");
}

QString WinUtils::allUsersStartupFolder()
{
    QString dirs = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_DIRS"));
    // Only the first folder of the list is used: "/etc/xdg/kiosk:/etc/xdg" gives
    // "/etc/xdg/kiosk/autostart". If that first one is relative, the later ones are not tried and
    // /etc/xdg is taken.
    const QString first = dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts).value(0);
    return (QDir::isAbsolutePath(first) ? first : QStringLiteral("/etc/xdg")) + QStringLiteral("/autostart");
}

bool WinUtils::resolveSymLink(const QString &link, QString &target, QString &arguments, QString &workingFolder)
{
    const QFileInfo info(link);
    // Links come first, so a link to a .desktop file yields the path of that file and not its
    // command. The output arguments are written only on the ways that return true; on false they
    // keep what the caller had in them.
    if (info.isSymLink()) {
        target = info.symLinkTarget();
        arguments.clear();
        workingFolder.clear();
        return true;
    }
    if (!link.endsWith(QLatin1String(".desktop")) || !info.isFile())
        return false;
    QFile file(link);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    bool inEntry = false;
    QString exec;
    QString path;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine(65536)).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Other groups, such as the actions of a desktop entry, may have an Exec of their own.
            // Only keys of the main group count, and the last one wins if a key is repeated.
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inEntry)
            continue;
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString key = line.left(eq).trimmed();
        if (key == QLatin1String("Exec"))
            exec = line.mid(eq + 1).trimmed();
        else if (key == QLatin1String("Path"))
            path = line.mid(eq + 1).trimmed();
    }
    const QStringList words = execWords(exec);
    if (words.isEmpty())
        return false;
    target = words.first();
    QStringList rest = words.mid(1);
    // execWords has removed the quotes, so words with a space get them back before joining;
    // otherwise "Big Screen" would read as two arguments. The target stays unquoted, as it is a
    // path on its own.
    for (QString &w : rest)
        if (w.contains(QLatin1Char(' ')))
            w = QLatin1Char('"') + w + QLatin1Char('"');
    arguments = rest.join(QLatin1Char(' '));
    workingFolder = path;
    qWarning() << link << target << arguments << workingFolder;
    return true;
}

void WinUtils::cleanScreenSavers()
{
    bool screenSaver = false;
    // xset talks to the X server that DISPLAY names, so without one there is nothing to ask and
    // the command is not started.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        qWarning() << "no display: screen saver left as it is";
    } else {
        screenSaver = SystemActions::instance()->startDetached(
            {QStringLiteral("/usr/bin/xset"), QStringLiteral("s"), QStringLiteral("off")});
    }
    const QStringList parts = QSysInfo::kernelVersion().split(QLatin1Char('.'));
    qWarning().noquote() << QSysInfo::kernelVersion() << parts.value(0).toUInt() << parts.value(1).toUInt() << "false"
                         << "false" << (screenSaver ? "true" : "false");
}

void WinUtils::allowPort(quint16 port, const QString &name)
{
    // The name becomes part of a firewall rule: keep it to plain characters.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_.-]{1,60}$"));
    if (!plain.match(name).hasMatch()) {
        qWarning() << "allowPort: rule name refused:" << name;
        return;
    }
    osIsMoreThenWinXp();
    // For port 8080 and the name web the rule reads: tcp dport 8080 accept comment "web_IN". The
    // quotes are part of the last argument, because nft parses its arguments as rule text and no
    // shell is there to consume them.
    SystemActions::instance()->startDetached({QStringLiteral("/usr/sbin/nft"), QStringLiteral("add"),
                                              QStringLiteral("rule"), QStringLiteral("inet"), QStringLiteral("filter"),
                                              QStringLiteral("input"), QStringLiteral("tcp"), QStringLiteral("dport"),
                                              QString::number(port), QStringLiteral("accept"), QStringLiteral("comment"),
                                              QStringLiteral("\"%1_IN\"").arg(name)});
}

bool WinUtils::setUserWriteCacheSetting(const QString &, bool, bool)
{
    osIsMoreThenWinXp();
    qWarning() << "NOT SUPPORTED YET";
    return false;
}

bool WinUtils::setDiskCachePolicy(bool enable)
{
    qWarning() << "ENABLE_DISK_CACHE " << (enable ? "true" : "false");
    bool result = setUserWriteCacheSetting(
        QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\IDE"), enable, false);
    if (!result)
        result = setUserWriteCacheSetting(QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Enum\\IDE"),
                                          enable, false);
    qWarning() << "ENABLE_DISK_CACHE " << (enable ? "true" : "false") << (result ? " SUCCESS" : " ERROR");
    return result;
}

// Changes nothing on the drives; callers must not count on a check at the next start.
void WinUtils::setDirtyFlag()
{
    const QFileInfoList drives = QDir::drives();
    for (const QFileInfo &drive : drives)
        qWarning() << "SET DIRTY " << drive.absoluteFilePath()
                   << "not done: this system has no way to mark a file system for a check at the next start";
}

// One entry already managed by the system (sizes 0 0) leaves the whole list as it is. Otherwise
// each drive with fixed sizes gets a managed entry: "C:\pagefile.sys 1024 2048" becomes
// "C:\pagefile.sys 0 0". Entries of neither form are dropped once the list is rewritten. `changed`
// must not be null.
QStringList WinUtils::systemManagedPageFiles(const QStringList &current, const QStringList &drives, bool *changed)
{
    static const QRegExp custom(QStringLiteral("(\\s*)([a-zA-Z]:)([\\\\\\/][\\w\\.]+)(\\s*)(\\d+)(\\s*)(\\d+)"));
    static const QRegExp managed(QStringLiteral("(\\s*)([a-zA-Z]:)([\\\\\\/][\\w\\.]+)(\\s*)(0)(\\s*)(0)"));
    *changed = false;
    QStringList found;
    for (const QString &entry : current) {
        // QRegExp keeps the captures of its last match in the object, so each entry is matched on
        // a copy and the shared static pattern stays untouched. The managed form is tried first,
        // since the custom pattern accepts 0 0 as well.
        QRegExp m = managed;
        if (m.exactMatch(entry))
            return current;
        QRegExp c = custom;
        if (c.exactMatch(entry))
            found.append(c.cap(2));
    }
    if (found.isEmpty())
        found = drives;
    QStringList result;
    for (const QString &drive : qAsConst(found)) {
        // Drives from the caller end in a slash, those captured above do not. Removing "/" brings
        // both to one form: "C:/" first gives "C:/\pagefile.sys 0 0", then "C:\pagefile.sys 0 0".
        QString entry = QStringLiteral("%1\\pagefile.sys").arg(drive) + QStringLiteral(" 0 0");
        result.append(entry.remove(QLatin1Char('/')));
    }
    *changed = !result.isEmpty();
    return result.isEmpty() ? current : result;
}

void WinUtils::setPageFiles()
{
    osIsMoreThenWinXp();
    swrw::SpecWinRegWrapper store(PageFileKey);
    QVariant value;
    QStringList current;
    // A value that cannot be read leaves the list empty, and systemManagedPageFiles then builds
    // one from the drives.
    if (store.get(PageFileValue, value))
        current = value.toStringList();
    qWarning() << loglist(current);
    QStringList drives;
    const QFileInfoList list = QDir::drives();
    for (const QFileInfo &drive : list)
        drives.append(drive.absoluteFilePath());
    bool changed = false;
    const QStringList updated = systemManagedPageFiles(current, drives, &changed);
    if (changed) {
        store.set(PageFileValue, updated);
        // User account control stays as it is: only a changed list restarts.
        SysUtils::reboot();
    }
}

void WinUtils::removeGroupOtherWrite(const QString &folder)
{
    // O_NOFOLLOW applies to the folder itself: if its last path component is a link, the open
    // fails and only the log tells of it.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        qWarning() << "permissions not changed:" << folder << ::strerror(errno);
        return;
    }
    walkFolder(fd, folder);
    ::close(fd);
}

void WinUtils::changeWorkDirPermissions(const InitConfig &config)
{
    removeGroupOtherWrite(config.workDir());
}

} // namespace brass
