#pragma once

#include "brasscore_global.h"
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
class BRASSCORE_EXPORT SrvManifest
{
public:
    SrvManifest() = default;
    SrvManifest(const QString &resourcesManifest, const QString &manifestFileName,
                const QString &defaultWorkDir, const QString &manifestDir);

    QString defaultExePath() const;
    QList<ExeInstance> instances() const;
    // Executables named by the file that are not there (or not executable)
    // when it was read; their entries are left out of instances().
    QStringList missingPrograms() const;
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
    QString defaultExePath_;
    QList<ExeInstance> instances_;
    QStringList missing_;
    QString resourcesManifest_;
    QString manifestFileName_;
    QString defaultWorkDir_;
    QString manifestDir_;
};

} // namespace brass
