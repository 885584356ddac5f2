#pragma once

#include "brasscore_global.h"
#include "confighelper/settingstable.h"

#include <QPointer>
#include <QSettings>
#include <QString>
#include <QVariant>

namespace brass {

// One INI file behind a QSettings object. Every read and write first
// synchronises with the file, so changes made by another process are seen.
// The helper owns its settings object and writes pending changes when it
// is destroyed.
class BRASSCORE_EXPORT FileConfigHelper
{
public:
    // Opens the INI file; with create set, a missing file (and its folder)
    // is created and stamped with INIT/initDt. A missing file without create
    // (or an empty name), and a file that cannot be parsed, leave the helper
    // without settings (a warning is logged): isValid() is false, value()
    // answers an invalid QVariant and setValue() does nothing.
    FileConfigHelper(const QString &fileName, bool create);
    virtual ~FileConfigHelper();

    FileConfigHelper(const FileConfigHelper &) = delete;
    FileConfigHelper &operator=(const FileConfigHelper &) = delete;

    bool isValid() const;
    virtual QString settingsFileName() const;
    QString settingsPath() const;

    // A key of the file's table (setTable()) that is written reads as its
    // value when right and as the table's default when wrong; a key that
    // is not written gives defaultValue.
    virtual QVariant value(QString group, const QString &key, const QVariant &defaultValue) const;
    // Whether the key is written with a value its table finds wrong.
    bool writtenWrong(const QString &group, const QString &key) const;
    // Stores the value and writes the file at once.
    virtual void setValue(QString group, const QString &key, const QVariant &value);

    static const QString INIT_DT;   // "initDt"

    // While held back, a missing or unreadable configuration file is noted
    // but not reported: the command-line verbs of a service read the
    // configuration for its folders and must not print about it. Releasing
    // reports each noted file once, to the log that has been opened
    // meanwhile; after that a missing file is reported once, when it is
    // first read, an unreadable one at each read.
    static void holdBackMissingReports();
    static void releaseMissingReports();

    // Takes from a file or folder of this process's account the bits that
    // allowed (with the owner's own) does not hold: the line saying so
    // ("MODE: <path> had mode ..., wider than the installation gives: now
    // ..."), or why it could not; empty when nothing was wider or the path
    // is a link or another account's. A settings file or a state file
    // others may write is closed so at the start.
    static QString narrowMode(const QString &path, uint allowed);

    // The sections and keys of the file (none: every key is read as written).
    const SettingsTable *table() const { return table_; }
    // Checks the file against its table (nothing without one or a file).
    SettingsTable::Verdict checkFile() const;

protected:
    void setTable(const SettingsTable *table) { table_ = table; }

    QPointer<QSettings> settings_;
    QString fileName_;
    const SettingsTable *table_ = nullptr;
};

} // namespace brass
