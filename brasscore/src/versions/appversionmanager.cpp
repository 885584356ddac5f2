/*
 * Keeps one shared registry of module versions, translation stems and the build commit, and
 * exchanges the versions with other programs as JSON. The static methods that use the registry
 * lock _mutex and then reach the object through manager(). Saving copies the versions out under
 * the lock and writes the file from that copy, while loading fills a separate object and leaves
 * the shared registry alone. The core library adds its own entry from the constructor of a static
 * object.
 */
#include "versions/appversionmanager.h"
#include "versions/brasscoreinit.h"

#include "confighelper/ownerfile.h"

#include "nalvexversion.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMutexLocker>
#include <QVariantMap>

namespace brass {

// The registry's statics and the core library's registration object live in
// this one translation unit, in this order, so that the lock and the empty
// pointer are ready before the library registers itself during its load.
QMutex AppVersionManager::_mutex;
QSharedPointer<AppVersionManager> AppVersionManager::_manager;

AppVersion BrassCoreInit::_version;
const char *const BrassCoreInit::VERSION = NALVEX_VERSION;
const char *const BrassCoreInit::NAME = "brasscore";

// Has to stay below _version: statics of one file are initialised in the order of their
// definition, and this constructor reads and sets that field.
static BrassCoreInit brassCoreInitInstance;

AppVersionManager::AppVersionManager() = default;

QSharedPointer<AppVersionManager> AppVersionManager::manager()
{
    // Test and creation are two steps, so the callers here hold _mutex around them. Locking again
    // inside would deadlock, as the mutex is not recursive.
    if (!_manager)
        _manager = QSharedPointer<AppVersionManager>::create();
    return _manager;
}

AppVersion AppVersionManager::addVersion(const QString &name, const AppVersion &version)
{
    QMutexLocker locker(&_mutex);
    // A second registration under the same name replaces the first.
    manager()->versions_.insert(name, version);
    return version;
}

void AppVersionManager::addLocalisation(const QString &stem)
{
    QMutexLocker locker(&_mutex);
    manager()->localisations_.insert(stem);
}

void AppVersionManager::addLocalisations(const QStringList &stems)
{
    QMutexLocker locker(&_mutex);
    for (const QString &stem : stems)
        manager()->localisations_.insert(stem);
}

void AppVersionManager::setBuildCommit(const QString &commit)
{
    QMutexLocker locker(&_mutex);
    manager()->commit_ = commit;
}

QString AppVersionManager::buildCommit()
{
    QMutexLocker locker(&_mutex);
    return manager()->commit_;
}

QString AppVersionManager::versionWithCommit(const QString &version)
{
    // buildCommit() takes the lock itself, so this method must not hold it.
    const QString commit = buildCommit();
    // Both texts are filled in at once, so a "%2" inside the version is not taken for a
    // placeholder.
    return commit.isEmpty() ? version : QStringLiteral("%1 (commit %2)").arg(version, commit);
}

QMap<QString, AppVersion> AppVersionManager::getVersions()
{
    QMutexLocker locker(&_mutex);
    return manager()->versions_;
}

QStringList AppVersionManager::localisations()
{
    QMutexLocker locker(&_mutex);
    // The stems come from a set: duplicates are merged and the order is unspecified.
    return manager()->localisations_.values();
}

QMap<QString, AppVersion> AppVersionManager::versions() const
{
    return versions_;
}

bool AppVersionManager::saveCurrentVersions(const QString &folder, const QString &appName)
{
    const QString fileName = QStringLiteral("%1/%2.ver").arg(folder, appName);
    // Works on a copy, so the lock is not held during the file write and other threads can go on
    // registering.
    const QMap<QString, AppVersion> current = getVersions();

    // The resulting text has the form {"brasscore": {"build": "2024-03-05T09:07:03", "ver":
    // "2.1.0"}}. An unset build is stored as empty text, and loadVersions then drops that entry.
    QVariantMap root;
    for (auto it = current.cbegin(); it != current.cend(); ++it) {
        QVariantMap entry;
        entry.insert(QStringLiteral("ver"), it.value().version());
        entry.insert(QStringLiteral("build"), it.value().build());
        root.insert(it.key(), entry);
    }
    const QByteArray text = QJsonDocument(QJsonObject::fromVariantMap(root)).toJson(QJsonDocument::Indented);

    // Written to a temporary file and renamed over the old one, so a reader
    // sees either the previous file or the complete new one. The programs
    // of the installation read it through its group (the configurator's
    // users), as they read the logs; nobody else may (0640).
    QString error;
    return OwnerFile::writeAtomic(fileName, text, &error, 0640);
}

AppVersionManager AppVersionManager::loadVersions(const QString &folder, const QString &appName)
{
    AppVersionManager result;
    QFile file(QStringLiteral("%1/%2.ver").arg(folder, appName));
    if (!file.open(QIODevice::ReadOnly))
        return result;
    const QByteArray data = file.readAll();
    file.close();

    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        return result;

    // A top level that is not an object converts to an empty map, and the result stays empty.
    const QVariantMap root = doc.toVariant().toMap();
    for (auto it = root.cbegin(); it != root.cend(); ++it) {
        const QVariantMap entry = it.value().toMap();
        const QVariant build = entry.value(QStringLiteral("build"));
        const QVariant ver = entry.value(QStringLiteral("ver"));
        // Only JSON strings are accepted; a number such as 2.1 is read as empty text. That makes
        // the entry invalid, and it alone is left out.
        const AppVersion version(ver.type() == QVariant::String ? ver.toString() : QString(),
                                 build.type() == QVariant::String ? build.toString() : QString());
        if (version.isValid())
            result.versions_.insert(it.key(), version);
    }
    return result;
}

QString AppVersionManager::compilerBuildTime(const char *date, const char *time)
{
    // The compiler pads days below 10 with a second space, which simplified() removes: "Mar  5
    // 2024" becomes "Mar 5 2024" and fits the pattern "MMM d yyyy".
    const QString text = QStringLiteral("%1 %2").arg(QLatin1String(date), QLatin1String(time)).simplified();
    // The locale is fixed to English because __DATE__ has English month names whatever the user's
    // language.
    return QLocale(QStringLiteral("en")).toDateTime(text, QStringLiteral("MMM d yyyy hh:mm:ss")).toString(Qt::ISODate);
}

BrassCoreInit::BrassCoreInit()
{
    // Further instances find the version set and do not register it again. The build time is the
    // moment this source file was compiled, not the whole library.
    if (!_version.isValid()) {
        _version = AppVersionManager::addVersion(
            QLatin1String(NAME),
            AppVersion(QLatin1String(VERSION), AppVersionManager::compilerBuildTime(__DATE__, __TIME__)));
    }
    AppVersionManager::addLocalisation(QLatin1String(NAME));
}

BrassCoreInit::~BrassCoreInit() = default;

AppVersion BrassCoreInit::version()
{
    return _version;
}

} // namespace brass
