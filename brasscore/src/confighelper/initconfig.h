#pragma once

#include "brasscore_global.h"
#include "confighelper/fileconfighelper.h"

#include <QLocale>
#include <QMutex>
#include <QStringList>

namespace brass {

// The configuration every program shares: groups INIT and LOGS and the work
// folders. The constructor creates the work, logs, versions, run and
// translations folders (none when the settings' folders are refused:
// foldersRefused()). Programs derive their own configuration from it.
//
// When the file is missing or cannot be read, every getter gives its
// built-in default (keepLogs() 30, rotateLogs() true, ...).
class BRASSCORE_EXPORT InitConfig : public FileConfigHelper
{
public:
    InitConfig(const QString &fileName, bool create);
    ~InitConfig() override;

    virtual QString workDir() const;
    virtual QString loggerPath() const;
    virtual QString runPath() const;
    virtual int keepLogs() const;
    virtual bool rotateLogs() const;
    virtual bool keepLogsHandlers() const;
    virtual bool cleanAnyOldLogs() const;
    virtual QString versionsPath() const;
    virtual QString translationsPath() const;
    virtual QLocale locale() const;
    virtual void setlocale(const QLocale &locale);

    // The keys of [INIT] and [LOGS] every program's file may hold.
    static const SettingsTable &commonTable();

    // INIT/workDir is written and names no folder, or INIT/workDir or
    // LOGS/logsDir is a relative path (taken from the folder the program
    // starts in): nothing is made (no work root of the settings' naming is
    // ever made, nor a folder of wherever the program started).
    bool foldersRefused() const;
    // Why a service must not start before it makes any folder (its run
    // folder is in the work root): the settings' refusals when the folders
    // they name are refused (foldersRefused()); empty otherwise.
    QString startRefusal() const;

    static void setAppWorkDir(const QString &word);
    static QString appWorkDir();
    // The work-folder word, or the organisation name when none is set, in lower case.
    static QString baseWorkDir();
    // Folder shared by all users under which the work folder lives:
    // $ALLUSERSPROFILE when set, else /var/lib.
    static QString allUsersDir();
    // allUsersDir() + "/" + baseWorkDir(): the work folder when INIT/workDir is absent.
    static QString defaultWorkDir();
    // Absolute work folders of every configuration opened in this process
    // (the logger's sweep of old files never touches them).
    static QStringList openedWorkDirs();

    static const QString INIT_SECTION;
    static const QString LOGS_SECTION;
    static const QString WORK_DIR;
    static const QString LOGS_DIR;
    static const QString KEEP_LOGS;
    static const QString KEEP_LOGS_HANDLERS;
    static const QString ROTATE_LOGS;
    static const QString CLEAN_ANY_OLD_LOGS;
    static const QString LOCALE;

protected:
    // value() with the default also when there is no settings object.
    QVariant valueOrDefault(const QString &group, const QString &key, const QVariant &defaultValue) const;

private:
    static QString _appWorkDir;
    static QStringList _openedWorkDirs;
    static QMutex _smutex;
};

} // namespace brass
