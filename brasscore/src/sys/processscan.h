#pragma once

#include "brasscore_global.h"

#include <QList>
#include <QString>

namespace brass {

// One running process as /proc shows it.
struct ProcessEntry
{
    qint64 pid = 0;
    QString exeName; // base name of the "exe" link, " (deleted)" stripped; empty when unreadable
    QString comm;    // the kernel's short name (at most 15 characters)
};

// Reading and ending processes by executable name.
class BRASSCORE_EXPORT ProcessScan
{
public:
    static QList<ProcessEntry> processes();
    // A process matches by its executable's base name or, for a script or a
    // process whose executable cannot be read, by its short name when the
    // name fits those 15 characters. Letter case is ignored.
    static bool matches(const ProcessEntry &entry, const QString &name);
    // Whether the name may be used at all: not empty and no "/".
    static bool usableName(const QString &name);
    // Sends SIGKILL to the process, unless it is this process or pid 1.
    static bool kill(qint64 pid);
};

} // namespace brass
