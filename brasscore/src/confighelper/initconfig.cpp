/*
 * Supplies a program's locale, log settings and working folders from one INI file, and prepares
 * the folders while the object is built. Construction opens the file through the base class,
 * attaches the key table, records the work root and creates the folder tree, unless the written
 * paths are unusable; the caller can then ask for the reason. Getters consult the file on each
 * call and fall back to defaults. The application name behind the default work root and the list
 * of opened roots are process-wide, guarded by one mutex; the name must be set before construction
 * to affect the folders made there.
 */
#include "confighelper/initconfig.h"
#include "confighelper/dircreator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

namespace brass {

const QString InitConfig::INIT_SECTION = QStringLiteral("INIT");
const QString InitConfig::LOGS_SECTION = QStringLiteral("LOGS");
const QString InitConfig::WORK_DIR = QStringLiteral("workDir");
const QString InitConfig::LOGS_DIR = QStringLiteral("logsDir");
const QString InitConfig::KEEP_LOGS = QStringLiteral("keepLogsDays");
const QString InitConfig::KEEP_LOGS_HANDLERS = QStringLiteral("keepLogsHandlers");
const QString InitConfig::ROTATE_LOGS = QStringLiteral("rotateLogs");
const QString InitConfig::CLEAN_ANY_OLD_LOGS = QStringLiteral("cleanAnyOldLogs");
const QString InitConfig::LOCALE = QStringLiteral("locale");

QString InitConfig::_appWorkDir;
QStringList InitConfig::_openedWorkDirs;
QMutex InitConfig::_smutex;

const SettingsTable &InitConfig::commonTable()
{
    using T = SettingsTable;
    // Built on the first call and kept until the program ends, since every helper stores only a
    // pointer to it. A table at namespace scope could be built before INIT_DT, which another
    // source file defines.
    static const T table({
        // Never made when it is not there: it would be a new, empty one.
        {INIT_SECTION, WORK_DIR, T::Folder, 0, 0, {}, QString(), true},
        {INIT_SECTION, LOCALE, T::Text},
        // Stamped when a program makes the file.
        {INIT_SECTION, INIT_DT, T::Any},
        {LOGS_SECTION, LOGS_DIR, T::Path, 0, 0, {}, QString(), true},
        {LOGS_SECTION, KEEP_LOGS, T::Whole, 1, 3650, {}, QStringLiteral("30")},
        {LOGS_SECTION, KEEP_LOGS_HANDLERS, T::Flag, 0, 1, {}, QStringLiteral("1")},
        {LOGS_SECTION, ROTATE_LOGS, T::Flag, 0, 1, {}, QStringLiteral("1")},
        {LOGS_SECTION, CLEAN_ANY_OLD_LOGS, T::Flag, 0, 1, {}, QStringLiteral("0")},
    });
    return table;
}

InitConfig::InitConfig(const QString &fileName, bool create)
    : FileConfigHelper(fileName, create)
{
    // Has to precede the first getter: until the table is attached, value() returns keys as
    // written, without checking them.
    setTable(&commonTable());
    // Virtual calls in a constructor resolve to this class's own getters.
    const QString work = workDir();
    // The work root is read before the lock is taken, because its default goes through
    // appWorkDir(), which locks the same non-recursive mutex; reading it under the lock would
    // deadlock. The root is recorded even when the start is refused below.
    if (!work.trimmed().isEmpty()) {
        const QString absolute = QFileInfo(work).absoluteFilePath();
        QMutexLocker locker(&_smutex);
        if (!_openedWorkDirs.contains(absolute))
            _openedWorkDirs.append(absolute);
    }
    // A work root the file names is used as it is, never made: one that is
    // not there, or a relative work root or logs folder (taken from the
    // folder the program starts in), refuses the start (startRefusal());
    // nothing is made.
    if (foldersRefused())
        return;
    // The root comes first because checkAndCreate() gives missing parents the mode of the folder
    // asked for: starting with the logs would create the root as 0750 instead of 0710. The run and
    // translations folders end up 0700 after narrowing.
    DirCreator::checkAndCreate(work, DirCreator::WORK_ROOT_DIR);
    DirCreator::checkAndCreate(loggerPath(), DirCreator::LOGS_DIR);
    DirCreator::checkAndCreate(versionsPath(), DirCreator::LOGS_DIR);
    DirCreator::checkAndCreate(runPath(), DirCreator::DEFAULT_ALL);
    DirCreator::checkAndCreate(translationsPath(), DirCreator::DEFAULT_ALL);
}

// A helper without settings runs on defaults and is not refused, and neither is a key that is
// absent. The work root must exist as a folder; the logs folder need only be absolute, as it can
// still be created.
bool InitConfig::foldersRefused() const
{
    if (!settings_)
        return false;
    // As written (the getters give the default for a value their table
    // refuses): a key written empty is refused as the settings check refuses
    // it, before the default's folders are made.
    const auto written = [this](const QString &section, const QString &key, QString *text) {
        // QSettings splits an unquoted value at commas into a list, whose toString() is empty.
        // Joining restores the path: /srv/a,b arrives as two items and is tested as /srv/a,b.
        const QVariant value = settings_->value(section + QLatin1Char('/') + key);
        *text = (value.userType() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                             : value.toString())
                    .trimmed();
        // Tells a key written empty, which is valid with empty text, from a key that is not there.
        return value.isValid();
    };
    QString work;
    if (written(INIT_SECTION, WORK_DIR, &work)
        && (work.isEmpty() || QDir::isRelativePath(work) || !QFileInfo(SettingsTable::folderInUse(work)).isDir()))
        return true;
    QString logs;
    return written(LOGS_SECTION, LOGS_DIR, &logs) && (logs.isEmpty() || QDir::isRelativePath(logs));
}

QString InitConfig::startRefusal() const
{
    if (!foldersRefused())
        return QString();
    QStringList refusals = checkFile().refusals;
    // Keeps a refusal from going out without a reason when the table check itself finds nothing to
    // refuse.
    if (refusals.isEmpty())
        refusals << QStringLiteral("%1: [INIT] workDir or [LOGS] logsDir names no folder that exists, or no "
                                   "absolute path")
                        .arg(fileName_);
    return QObject::tr("The settings cannot be used (%1)").arg(refusals.join(QStringLiteral("; ")));
}

InitConfig::~InitConfig() = default;

// value() ignores the default and returns an invalid QVariant when there are no settings; the
// default is put back here, so getters work without a file.
QVariant InitConfig::valueOrDefault(const QString &group, const QString &key, const QVariant &defaultValue) const
{
    const QVariant result = value(group, key, defaultValue);
    return result.isValid() ? result : defaultValue;
}

QString InitConfig::workDir() const
{
    return valueOrDefault(INIT_SECTION, WORK_DIR, defaultWorkDir()).toString();
}

// The fallback follows the current work root, so changing workDir moves the logs too unless
// logsDir is written.
QString InitConfig::loggerPath() const
{
    return valueOrDefault(LOGS_SECTION, LOGS_DIR, workDir() + QStringLiteral("/logs")).toString();
}

QString InitConfig::runPath() const
{
    return workDir() + QStringLiteral("/run");
}

// The 30 answers for an absent key, while a written value that fails its check takes the table's
// default. Keep both equal; the same goes for the flags below.
int InitConfig::keepLogs() const
{
    return valueOrDefault(LOGS_SECTION, KEEP_LOGS, 30).toInt();
}

bool InitConfig::rotateLogs() const
{
    return valueOrDefault(LOGS_SECTION, ROTATE_LOGS, 1).toInt() != 0;
}

bool InitConfig::keepLogsHandlers() const
{
    return valueOrDefault(LOGS_SECTION, KEEP_LOGS_HANDLERS, 1).toInt() != 0;
}

bool InitConfig::cleanAnyOldLogs() const
{
    return valueOrDefault(LOGS_SECTION, CLEAN_ANY_OLD_LOGS, 0).toInt() != 0;
}

QString InitConfig::versionsPath() const
{
    return workDir() + QStringLiteral("/versions");
}

QString InitConfig::translationsPath() const
{
    return workDir() + QStringLiteral("/translations");
}

QLocale InitConfig::locale() const
{
    return QLocale(valueOrDefault(INIT_SECTION, LOCALE, QLocale::system().name()).toString());
}

// Stores the language_COUNTRY form, such as de_DE, that locale() passes back to QLocale.
void InitConfig::setlocale(const QLocale &locale)
{
    setValue(INIT_SECTION, LOCALE, locale.name());
}

void InitConfig::setAppWorkDir(const QString &word)
{
    QMutexLocker locker(&_smutex);
    _appWorkDir = word;
}

QString InitConfig::appWorkDir()
{
    QMutexLocker locker(&_smutex);
    return _appWorkDir;
}

QStringList InitConfig::openedWorkDirs()
{
    QMutexLocker locker(&_smutex);
    return _openedWorkDirs;
}

// Takes the mutex through appWorkDir(), so it must not be called with _smutex held.
QString InitConfig::baseWorkDir()
{
    QString word = appWorkDir();
    if (word.isEmpty())
        word = QCoreApplication::organizationName();
    return word.toLower();
}

QString InitConfig::allUsersDir()
{
    const QString env = qEnvironmentVariable("ALLUSERSPROFILE");
    if (!env.isEmpty())
        return QDir::cleanPath(QDir::fromNativeSeparators(env));
    return QStringLiteral("/var/lib");
}

// With ALLUSERSPROFILE unset and the application name Demo, this gives /var/lib/demo.
QString InitConfig::defaultWorkDir()
{
    return allUsersDir() + QLatin1Char('/') + baseWorkDir();
}

} // namespace brass
