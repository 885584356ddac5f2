#pragma once

#include "confighelper/initconfig.h"

#include <QString>
#include <QStringList>

// The fiscal server's configuration: the common groups of the core
// configuration (work folder, locale, logs) plus PINDALE (fiscal HTTP API)
// and PROCESSING (management cloud), and the layout of the data folder.
//
// It holds no state of its own: users create a short-lived instance where
// they need it and drop it; every construction opens the file again and
// makes sure the data folders exist. The server never creates the file.
// When it is missing or malformed every key reads as its default.
class TessavidConfig : public brass::InitConfig
{
public:
    TessavidConfig();
    ~TessavidConfig() override;

    // allUsersDir() + "/nalvex/.config/tessavid.conf".
    static QString configFileName();
    // Every section and key the file may hold: the common ones, PINDALE,
    // PROCESSING and the tests' TESTTIMING.
    // What the server does with a [PROCESSING] port it cannot use, said.
    static const QString kUnreachedCloud;
    static const brass::SettingsTable &table();

    // PINDALE/origins split at "####" (empty parts kept); an empty value
    // gives an empty list; default "*".
    QStringList origins() const;
    // PINDALE/hosts split at "####", trimmed, empty parts dropped: further
    // names (besides its addresses and "localhost") under which clients
    // reach the server, as they write them in the Host header; default none.
    QStringList hostNames() const;
    // PINDALE/maxCacheSize, 2 to 1000000; default 100 (also for a wrong value,
    // which the start's check of the table warns about).
    int maxCacheSize() const;
    // PINDALE/cacheGcPolicy lower-cased and trimmed: "cabinet" 1, "client" 2,
    // "none" 0; default (and for a wrong value) "cabinet".
    int cacheGcPolicy() const;
    // PINDALE/cacheKeepHours: the hours a check cache row is kept at least
    // (besides the newest maxCacheSize rows of its scope); default 72, a
    // value below 0 (or no number) gives the default.
    int cacheKeepHours() const;

    QString processingHost() const;
    quint16 processingPort() const;     // PROCESSING/port, 443 when missing or no port
    QString processingScheme() const;
    void setProcessingHost(const QString &host);
    void setProcessingPort(quint16 port);
    void setProcessingScheme(const QString &scheme);

    QString dataPath() const;
    QString profilesPath() const;
    QString profilesDbFile(qint64 id) const;
    QString documentsPath() const;
    QString documentsDbFile(qint64 id) const;
    QString cachePath() const;
    QString httpCacheFile() const;
    QString sessionFile() const;
    QString clientQueuePath() const;

    enum CacheGcPolicy { GC_NONE = 0, GC_CABINET = 1, GC_CLIENT = 2 };

    static const QString PINDALE_SECTION;
    static const QString PROCESSING_SECTION;
    static const QString ORIGINS;
    static const QString HOST_NAMES;
    static const QString MAX_CACHE_SIZE;
    static const QString CACHE_GC_POLICY;
    static const QString CACHE_KEEP_HOURS;
    static const QString HOST;
    static const QString PORT;
    static const QString SCHEME;
    static const QString ORIGINS_SEPARATOR;      // "####"
    static const QString DEFAULT_PROCESSING_HOST;
};
