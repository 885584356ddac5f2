#pragma once

#include "brasscore_global.h"
#include "confighelper/settingstable.h"
#include "srvmanifest/exeinstance.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace brass {

// The run queue of a supervising program: a JSON file listing the programs
// to start. A missing file is seeded from a built-in copy (a Qt resource);
// an existing one is never replaced. Only programs whose executable exists
// when the file is read are kept.
//
// The file decides what the supervisor starts, so it must be its owner's
// alone: it is seeded 0600 in a folder made 0700, and a file that is a
// symbolic link, writable by group or others, or owned by neither the
// effective user nor root is refused (no programs, a critical line).
//
// Its keys are read through table(), as the settings files are: a key the
// table lacks (misspelt, in other capitals), a folder or a parameter that is
// no text refuses the whole queue, named by entry and key (an entry would
// otherwise run elsewhere, or with other arguments, than written); a wrong
// stop time is one warning naming the value used.
class BRASSCORE_EXPORT SrvManifest
{
public:
    SrvManifest() = default;
    // sayProblems: each problem of the file is said as a critical line as
    // well as kept in problems().
    SrvManifest(const QString &resourcesManifest, const QString &manifestFileName,
                const QString &defaultWorkDir, const QString &manifestDir, bool sayProblems = true);

    QString defaultExePath() const;
    QList<ExeInstance> instances() const;
    // Executables named by the file that are not there (or not executable)
    // when it was read; their entries are left out of instances().
    QStringList missingPrograms() const;
    // Wrong values read with their defaults, each naming the file, the
    // entry, the key and the value used (for the reader to say once).
    QStringList warnings() const;
    // What kept the file, or an entry of it, from being read, one line each.
    QStringList problems() const;

    // The keys of the file: above the entries, and of each "services" entry.
    static const SettingsTable &table();
    QString resourcesManifest() const;
    QString manifestFileName() const;
    QString defaultWorkDir() const;

    bool isValid() const;

    // Copies the built-in manifest to the file when the file does not exist.
    void prepareManifest();
    // Reads the file into defaultExePath and instances.
    void parseManifest();

    bool operator==(const SrvManifest &other) const;
    bool operator!=(const SrvManifest &other) const;

private:
    void say(const QString &line);

    bool sayProblems_ = true;
    QStringList problems_;
    QString defaultExePath_;
    QList<ExeInstance> instances_;
    QStringList missing_;
    QStringList warnings_;
    QString resourcesManifest_;
    QString manifestFileName_;
    QString defaultWorkDir_;
    QString manifestDir_;
};

} // namespace brass
