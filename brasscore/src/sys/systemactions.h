#pragma once

#include "brasscore_global.h"

#include <QDateTime>
#include <QStringList>

namespace brass {

// Every action of the library that changes the machine (clock, time zone,
// power, firewall, print spool, display) goes through this one backend.
//
// Outside programs are named by absolute path and given an argument list;
// no shell is involved. A program that is missing gives a warning and false.
//
// With the environment variable NALVEX_DRY_RUN set (to anything not empty)
// the dry-run backend is used: nothing runs, each action logs "DRY RUN: ..."
// and, when the variable holds an absolute path, appends one JSON line to
// that file: {"argv":[...]} for a program, {"clock":"<UTC ISO 8601>"} for
// the clock.
class BRASSCORE_EXPORT SystemActions
{
public:
    virtual ~SystemActions();

    // The backend of this process: one set by setInstance, else the dry-run
    // backend when NALVEX_DRY_RUN is set, else the real one.
    static SystemActions *instance();
    // Replaces the backend (not owned); nullptr gives back the default.
    static void setInstance(SystemActions *actions);

    virtual bool isDryRun() const = 0;
    // Runs argv[0] with the other items as arguments and waits for it (at
    // most timeoutMs); true when it ran and exited with code 0.
    virtual bool run(const QStringList &argv, int timeoutMs = 30000) = 0;
    // Starts argv[0] without waiting; true when it started.
    virtual bool startDetached(const QStringList &argv) = 0;
    // Sets the system clock to the UTC instant.
    virtual bool setClock(const QDateTime &utc) = 0;
    // How long reboot() waits before forcing the restart.
    virtual int rebootFallbackMs() const;
};

// Writes nothing: logs and records what would have run.
class BRASSCORE_EXPORT DryRunSystemActions : public SystemActions
{
public:
    bool isDryRun() const override;
    bool run(const QStringList &argv, int timeoutMs = 30000) override;
    bool startDetached(const QStringList &argv) override;
    bool setClock(const QDateTime &utc) override;

protected:
    // Logs the action and appends it to the record file, if any.
    void record(const QString &what, const QByteArray &jsonLine);
};

// Does the real thing, refusing (warning, false) what this process has not
// the right to do: the clock needs CAP_SYS_TIME; the time zone, power and
// firewall need root.
class BRASSCORE_EXPORT RealSystemActions : public SystemActions
{
public:
    bool isDryRun() const override;
    bool run(const QStringList &argv, int timeoutMs = 30000) override;
    bool startDetached(const QStringList &argv) override;
    bool setClock(const QDateTime &utc) override;

    // Whether this process holds the capability (numbered as the kernel does).
    static bool hasCapability(int capability);
};

} // namespace brass
