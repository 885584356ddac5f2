#pragma once

#include "brasscore_global.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QTime>

#include <functional>

namespace brass {

// What the installation's programs need of the operating system, as static
// operations. Failures give false, 0 or an empty result with a warning,
// never an exception. Whatever changes the machine (clock, zone, power,
// spool, display) goes through SystemActions, so NALVEX_DRY_RUN turns it
// into a logged record.
class BRASSCORE_EXPORT SysUtils
{
public:
    SysUtils() = default;
    ~SysUtils() = default;

    // Whole seconds since the machine started (the boot clock, suspend included).
    static qint64 uptime();
    // The moment the machine started, in UTC.
    static QDateTime startDt();

    // Sets the system clock: value as it is when valueIsUtc, else converted
    // to UTC. Returns whether the clock was set (false for an invalid value
    // or when the system refused).
    static bool setSystemTime(const QDateTime &value, bool valueIsUtc);
    static bool setDateTime(const QDateTime &value);
    static bool setDate(const QDate &date);
    static bool setTime(const QTime &time);

    // Whole hours east of UTC of the system time zone's standard offset.
    static bool getTimeZone(qint32 &hours);
    // Makes the system time zone a fixed offset of whole hours (-12 to +14),
    // without daylight saving. The country is not used.
    static bool changeTimeZone(qint32 hours, QLocale::Country country);
    static bool setTimeZone(int hours);
    // The zone id "UTC+hh:00" / "UTC-hh:00" when the system knows it.
    static bool chooseTimeZone(qint32 hours, QLocale::Country country, QByteArray &id);
    // Short local date-time of the system locale followed by " +hh:mm".
    static QString formatDtWithOffcet(const QDateTime &value);

    // Installs the crash exit codes: failed allocation 3, terminate 4,
    // SIGSEGV 5, SIGILL 6, SIGFPE 7, SIGABRT and any other signal 9;
    // SIGTERM and SIGINT end with 0 (through the application's event loop
    // when there is one, so the program shuts down in order).
    static void catchSystemExceptions();
    // The same, running callback before the process ends on a signal. Only
    // the first callback given in a process is kept. The callback runs inside
    // a signal handler for SIGSEGV, SIGILL, SIGFPE and SIGABRT (and for
    // SIGTERM/SIGINT without an application object), so it must call only
    // async-signal-safe functions (write, _exit, ...); for SIGTERM and SIGINT
    // with an application object it runs on the application's thread.
    static void catchSystemExceptions(std::function<void()> callback);

    // Kills (SIGKILL) every process whose executable has that name, compared
    // without letter case; never this process nor pid 1. A name that is
    // empty or holds "/" does nothing.
    static void killProcess(const QString &name);

    // Disks.
    static bool freeDiskSpace(const QString &path, qint64 &free, qint64 &total);
    static QString freeDiskSpace(const QStringList &paths);
    static bool fileSystemIsAvailable(const QString &path);

    // Memory, network, temperature.
    static qint64 getTotalSystemMemory();
    static qint64 getAvailableSystemMemory();
    static QString ipAddress();
    static bool getNetworkTraffic(qint64 &received, qint64 &sent);
    static int cpuTemperature();
    static int hddTemperature();

    // Power, display and print spool.
    static void reboot();
    static void poweroff();
    static void monitorOn();
    static void monitorOff();
    static void cleanSpool(const QStringList &list);

    // Members kept for other platforms: they do nothing.
    static int mountUsb();
    static int applyLinuxKernelSettings();
    static bool unlockPort(const QString &port, bool unlock);
    static void unlockPorts(const QStringList &ports, bool unlock);
    static void rotateLogs();
    static bool prepareDirRules(const QString &dir, const QString &rules);
    static QString getProcSerial();
    static void configureSerialPort(const QString &port);

    // The machine identifier: 20 raw bytes, SHA-1 of the CPU and disk parts.
    static QByteArray hardwareHash();
};

// A byte count as the disk report writes it ("4096 MB", "/100 GB").
BRASSCORE_EXPORT QString diskSizeText(qint64 bytes, bool total);

} // namespace brass
