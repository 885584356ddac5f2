#pragma once

#include "brasscore_global.h"
#include "versions/appversion.h"

#include <QMap>
#include <QMutex>
#include <QSet>
#include <QSharedPointer>
#include <QStringList>

namespace brass {

// Process-wide registry of module versions and translation file stems.
// Modules register while they are loaded; programs write the registry into
// "<folder>/<application>.ver" and other programs read it back.
class BRASSCORE_EXPORT AppVersionManager
{
public:
    AppVersionManager();

    // The process-wide registry, created on first use. Takes no lock itself.
    static QSharedPointer<AppVersionManager> manager();

    static AppVersion addVersion(const QString &name, const AppVersion &version);
    static void addLocalisation(const QString &stem);
    static void addLocalisations(const QStringList &stems);
    static QMap<QString, AppVersion> getVersions();
    static QStringList localisations();

    // The commit the program is built from (NALVEX_COMMIT of nalvexcommit.h),
    // set by its main(): empty until then.
    static void setBuildCommit(const QString &commit);
    static QString buildCommit();
    // "<version> (commit <commit>)", or the version alone without a commit:
    // what the programs print for their version.
    static QString versionWithCommit(const QString &version);

    // Versions held by this object (used on objects returned by loadVersions).
    QMap<QString, AppVersion> versions() const;

    // Writes the process-wide registry to "<folder>/<appName>.ver" (0640,
    // through OwnerFile::writeAtomic); false when it could not be written
    // (said in the log by the writer).
    static bool saveCurrentVersions(const QString &folder, const QString &appName);
    // Reads "<folder>/<appName>.ver"; missing or malformed files give an empty registry.
    static AppVersionManager loadVersions(const QString &folder, const QString &appName);

    // Build time text in ISO form from the compiler's __DATE__ and __TIME__.
    static QString compilerBuildTime(const char *date, const char *time);

private:
    QMap<QString, AppVersion> versions_;
    QSet<QString> localisations_;
    QString commit_;

    static QSharedPointer<AppVersionManager> _manager;
    static QMutex _mutex;
};

} // namespace brass
