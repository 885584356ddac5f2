#pragma once

#include "brasscore_global.h"

#include <QString>
#include <QStringList>

namespace brass {

// One program of a run queue: its file name, folder, working folder,
// description and arguments.
class BRASSCORE_EXPORT ExeInstance
{
public:
    // The executable ending of this platform: empty on Linux, ".exe" on Windows.
    static const QString EXE_SUFFIX;

    ExeInstance() = default;

    void setName(const QString &name);
    void setExePath(const QString &exePath);
    void setWorkDir(const QString &workDir);
    void setDescription(const QString &description);
    void setParams(const QStringList &params);
    // Seconds a stop waits for the program to end after SIGTERM before it
    // kills it (0 or less: the default).
    void setStopTimeoutSec(int seconds);

    // The stored name with the platform's executable ending added when it
    // lacks it (compared trimmed and case-insensitively); unchanged otherwise.
    QString name() const;
    // Folders with "/" separators.
    QString exePath() const;
    QString workDir() const;
    // Folders with the platform's separators.
    QString namtiveExePath() const;
    QString nativeWorkDir() const;
    QString exeFilePath() const;
    QString nativeExeFilePath() const;
    QString description() const;
    QStringList params() const;
    int stopTimeoutSec() const;
    static constexpr int DEFAULT_STOP_TIMEOUT_SEC = 120;

    // Name and folder set, and the file there is an executable regular file now.
    bool isValid() const;

    bool operator==(const ExeInstance &other) const;
    bool operator!=(const ExeInstance &other) const;

private:
    QString name_;
    QString exePath_;
    QString workDir_;
    QString description_;
    QStringList params_;
    int stopTimeoutSec_ = DEFAULT_STOP_TIMEOUT_SEC;
};

} // namespace brass
