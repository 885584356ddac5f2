/*
 * Holds the settings of one program and derives its paths anew on each call. The setters store
 * name and folders as given; the getters convert separators and add the platform's ending, so the
 * setters may be called in any order. isValid() looks at the disk, so its answer can change
 * between two calls.
 */
#include "srvmanifest/exeinstance.h"

#include <QDir>
#include <QFileInfo>

namespace brass {

#ifdef Q_OS_WIN
const QString ExeInstance::EXE_SUFFIX = QStringLiteral(".exe");
#else
const QString ExeInstance::EXE_SUFFIX;
#endif

void ExeInstance::setName(const QString &name) { name_ = name; }
void ExeInstance::setExePath(const QString &exePath) { exePath_ = exePath; }
void ExeInstance::setWorkDir(const QString &workDir) { workDir_ = workDir; }
void ExeInstance::setDescription(const QString &description) { description_ = description; }
void ExeInstance::setParams(const QStringList &params) { params_ = params; }
// Zero or a negative number gives the default: 0 becomes 120, 5 stays 5.
void ExeInstance::setStopTimeoutSec(int seconds) { stopTimeoutSec_ = seconds > 0 ? seconds : DEFAULT_STOP_TIMEOUT_SEC; }
int ExeInstance::stopTimeoutSec() const { return stopTimeoutSec_; }

QString ExeInstance::name() const
{
    if (EXE_SUFFIX.isEmpty() || name_.trimmed().toLower().endsWith(EXE_SUFFIX))
        return name_;
    return name_ + EXE_SUFFIX;
}

QString ExeInstance::exePath() const { return QDir::fromNativeSeparators(exePath_); }
QString ExeInstance::workDir() const { return QDir::fromNativeSeparators(workDir_); }
QString ExeInstance::namtiveExePath() const { return QDir::toNativeSeparators(exePath_); }
QString ExeInstance::nativeWorkDir() const { return QDir::toNativeSeparators(workDir_); }

QString ExeInstance::exeFilePath() const
{
    // Folder "/opt/app" and name "srv" give "/opt/app/srv" on Linux.
    return QDir::fromNativeSeparators(QStringLiteral("%1/%2").arg(exePath_, name()));
}

QString ExeInstance::nativeExeFilePath() const { return QDir::toNativeSeparators(exeFilePath()); }
QString ExeInstance::description() const { return description_; }
QStringList ExeInstance::params() const { return params_; }

bool ExeInstance::isValid() const
{
    // With an empty folder the joined path would be "/srv", a file at the root.
    if (name_.isEmpty() || exePath_.isEmpty())
        return false;
    const QFileInfo info(exeFilePath());
    return info.isFile() && info.isExecutable();
}

bool ExeInstance::operator==(const ExeInstance &other) const
{
    // Compares the stored texts, not the derived ones: "srv" and "srv.exe" differ even where
    // name() gives the same for both.
    return name_ == other.name_ && exePath_ == other.exePath_ && workDir_ == other.workDir_
           && description_ == other.description_ && params_ == other.params_
           && stopTimeoutSec_ == other.stopTimeoutSec_;
}

bool ExeInstance::operator!=(const ExeInstance &other) const { return !(*this == other); }

} // namespace brass
