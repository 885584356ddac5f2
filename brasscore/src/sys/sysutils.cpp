/*
 * Answers questions about the machine from /proc, /sys, Qt and system calls, and turns requests to
 * change it into an argument list or a UTC instant for SystemActions. The date and time setters
 * all end in setSystemTime, and the time zone setters in changeTimeZone. Ending processes goes
 * through ProcessScan instead, and the machine identifier is hashed from the parts
 * HardwareHashBuilder gives. No state is kept between calls, apart from the timer that reboot()
 * may leave pending.
 */
#include "sys/sysutils.h"

#include "sys/hardwarehashbuilder.h"
#include "sys/processscan.h"
#include "sys/systemactions.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSet>
#include <QStorageInfo>
#include <QTimeZone>
#include <QTimer>

#include <ctime>
#include <sys/sysinfo.h>

namespace brass {

namespace {

QByteArray readSmallFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    // Content past 4096 bytes is cut off. A file that cannot be opened gives an empty array, which
    // callers that convert it to a number see as 0.
    return file.read(4096);
}

// The system zone id for a fixed offset: the Etc zones count the other way
// round (Etc/GMT-3 is three hours east of UTC).
QString fixedZoneId(qint32 hours)
{
    // Zero takes the plain name without a sign. Otherwise 3 gives "Etc/GMT-3" and -5 gives
    // "Etc/GMT+5".
    if (hours == 0)
        return QStringLiteral("Etc/GMT");
    return QStringLiteral("Etc/GMT%1%2").arg(hours > 0 ? QLatin1Char('-') : QLatin1Char('+')).arg(qAbs(hours));
}

} // namespace

QString diskSizeText(qint64 bytes, bool total)
{
    // The slash lets the total be appended directly to the free size, as in "4096 MB/100 GB".
    const QString slash = total ? QStringLiteral("/") : QString();
    // The limits are exclusive and the shifts round down: exactly 5 GiB is still written "5120
    // MB", and one byte more gives "5 GB".
    if (bytes > 5368709120LL)
        return slash + QStringLiteral("%1 GB").arg(bytes >> 30);
    if (bytes > 1048576LL)
        return slash + QStringLiteral("%1 MB").arg(bytes >> 20);
    if (bytes > 1024LL)
        return slash + QStringLiteral("%1 KB").arg(bytes >> 10);
    return slash + QStringLiteral("%1 bytes").arg(bytes);
}

qint64 SysUtils::uptime()
{
    struct timespec ts;
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        return 0;
    return qint64(ts.tv_sec);
}

QDateTime SysUtils::startDt()
{
    // Derived from the wall clock, so the result moves when the clock is set, and two calls may
    // differ by up to a second because uptime() drops fractions.
    return QDateTime::currentDateTimeUtc().addSecs(-uptime());
}

bool SysUtils::setSystemTime(const QDateTime &value, bool valueIsUtc)
{
    qWarning().noquote() << value.toString(Qt::ISODate);
    if (!value.isValid())
        return false;
    // With valueIsUtc the time spec of the value is ignored: a local 12:00 is set as 12:00 UTC,
    // not converted first.
    const QDateTime t = valueIsUtc ? value : value.toUTC();
    qWarning().noquote() << value.toString(Qt::ISODate) << t.toString(Qt::ISODate)
                         << QDateTime::currentDateTimeUtc().toString(Qt::ISODate)
                         << QDateTime::currentDateTime().toString(Qt::ISODate);
    // A UTC value is taken field by field.
    const QDateTime utc = valueIsUtc ? QDateTime(t.date(), t.time(), Qt::UTC) : t;
    return SystemActions::instance()->setClock(utc);
}

bool SysUtils::setDateTime(const QDateTime &value)
{
    // Only a value marked Qt::UTC counts as UTC; local, zoned and fixed-offset values are
    // converted by setSystemTime.
    return setSystemTime(value, value.timeSpec() == Qt::UTC);
}

bool SysUtils::setDate(const QDate &date)
{
    // The local time of day is kept and only the date replaced. An invalid date makes the whole
    // value invalid, and setSystemTime then refuses it.
    QDateTime now = QDateTime::currentDateTime();
    now.setDate(date);
    return setDateTime(now);
}

bool SysUtils::setTime(const QTime &time)
{
    QDateTime now = QDateTime::currentDateTime();
    // Qt takes an invalid time as midnight here, so it is not refused the way an invalid date is.
    now.setTime(time);
    return setDateTime(now);
}

bool SysUtils::getTimeZone(qint32 &hours)
{
    const QTimeZone zone = QTimeZone::systemTimeZone();
    if (!zone.isValid()) {
        qCritical() << "TIMEZONE LOADING ERROR";
        return false;
    }
    const QDateTime now = QDateTime::currentDateTime();
    qDebug().noquote() << zone.displayName(zone.isDaylightTime(now) ? QTimeZone::DaylightTime : QTimeZone::StandardTime);
    // Daylight saving is left out, and the division drops part hours toward zero: an offset of
    // 19800 s (+05:30) gives 5. On failure hours keeps the caller's value.
    hours = zone.standardTimeOffset(now) / 3600;
    return true;
}

bool SysUtils::changeTimeZone(qint32 hours, QLocale::Country)
{
    // Read only to make sure that the zone data loads. The offset is not compared, so the command
    // runs even when the zone already fits.
    qint32 current = 0;
    if (!getTimeZone(current))
        return false;
    // The Etc zones run from Etc/GMT+12 to Etc/GMT-14, that is from 12 hours west to 14 hours
    // east.
    if (hours < -12 || hours > 14) {
        qCritical() << "TIMEZONE SAVING ERROR";
        return false;
    }
    const QString id = fixedZoneId(hours);
    SystemActions *actions = SystemActions::instance();
    if (!actions->run({QStringLiteral("/usr/bin/timedatectl"), QStringLiteral("set-timezone"), id})) {
        qCritical() << "TIMEZONE SAVING ERROR";
        return false;
    }
    // A dry run leaves /etc/localtime as it was, so reading it back would report a failure.
    if (actions->isDryRun())
        return true;
    // Read back what the system now uses.
    const QString link = QFileInfo(QStringLiteral("/etc/localtime")).symLinkTarget();
    // The link target ends in the zone id, as in ".../zoneinfo/Etc/GMT-3"; the slash in front
    // makes sure the id is matched from its first character.
    return link.endsWith(QLatin1Char('/') + id);
}

bool SysUtils::setTimeZone(int hours)
{
    return changeTimeZone(hours, QLocale::system().country());
}

bool SysUtils::chooseTimeZone(qint32 hours, QLocale::Country, QByteArray &id)
{
    // Cleared first, so that each failure leaves an empty id and not an earlier one.
    id.clear();
    // Qt takes the offset in seconds. An empty answer means that no zone uses it, which is logged
    // as an error.
    const QList<QByteArray> ids = QTimeZone::availableTimeZoneIds(hours * 3600);
    const QSet<QByteArray> known(ids.begin(), ids.end());
    if (known.isEmpty()) {
        qCritical().noquote() << QStringLiteral("INVALID_OFFCET ") + QString::number(hours);
        return false;
    }
    // The hour is padded to two digits: -3 gives "UTC-03:00" and 0 gives "UTC+00:00".
    const QByteArray candidate = QStringLiteral("UTC%1%2:00")
                                     .arg(hours < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                                     .arg(qAbs(hours), 2, 10, QLatin1Char('0'))
                                     .toLocal8Bit();
    // The offset may exist under other names only; that gives false without a message.
    if (!known.contains(candidate))
        return false;
    id = candidate;
    return true;
}

QString SysUtils::formatDtWithOffcet(const QDateTime &value)
{
    // The trip through RFC 2822 text turns a value of any time spec into one with a fixed offset
    // and drops the milliseconds.
    const QDateTime v = QDateTime::fromString(value.toString(Qt::RFC2822Date), Qt::RFC2822Date);
    const int offset = v.offsetFromUtc();
    // Hours and minutes are computed without the sign, which is written separately: -12600 s gives
    // 12600 / 3600 = 3 and 210 % 60 = 30, so " -03:30".
    const int a = qAbs(offset);
    return QLocale::system().toString(v, QLocale::ShortFormat)
           + QStringLiteral(" %1%2:%3")
                 .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                 .arg(a / 3600, 2, 10, QLatin1Char('0'))
                 .arg((a / 60) % 60, 2, 10, QLatin1Char('0'));
}

void SysUtils::killProcess(const QString &name)
{
    // matches() makes the same test, but stopping here saves the scan and a log line for each
    // process.
    if (!ProcessScan::usableName(name))
        return;
    const QList<ProcessEntry> list = ProcessScan::processes();
    for (const ProcessEntry &process : list) {
        qWarning() << (process.exeName.isEmpty() ? process.comm : process.exeName) << name;
        // The result of kill() is not looked at: a process that may not be signalled is passed
        // over and the loop goes on. This process may match too, and kill() then refuses its pid.
        if (ProcessScan::matches(process, name))
            ProcessScan::kill(process.pid);
    }
}

bool SysUtils::freeDiskSpace(const QString &path, qint64 &free, qint64 &total)
{
    const QStorageInfo storage(path);
    if (!storage.isValid())
        return false;
    // bytesFree also counts blocks reserved for root, so an ordinary user may be able to write
    // less than this. Both outputs stay untouched when the path has no valid storage.
    free = storage.bytesFree();
    total = storage.bytesTotal();
    return true;
}

QString SysUtils::freeDiskSpace(const QStringList &paths)
{
    QStringList lines;
    // Builds one entry such as "/home  4096 MB/100 GB"; storage that is not valid adds nothing.
    auto add = [&lines](const QString &label, const QStorageInfo &storage) {
        if (storage.isValid())
            lines.append(label + QStringLiteral("  ") + diskSizeText(storage.bytesFree(), false)
                         + diskSizeText(storage.bytesTotal(), true));
    };
    const QList<QStorageInfo> volumes = QStorageInfo::mountedVolumes();
    for (const QStorageInfo &volume : volumes) {
        // These file systems live in memory and say nothing about the disks.
        if (volume.device() == "tmpfs")
            continue;
        add(volume.rootPath(), QStorageInfo(volume.rootPath()));
    }
    // The paths asked for follow the mounted volumes and are not compared with them, so a mount
    // point named here appears twice.
    for (const QString &path : paths) {
        if (QFileInfo::exists(path))
            add(path, QStorageInfo(path));
    }
    return lines.join(QStringLiteral("; "));
}

bool SysUtils::fileSystemIsAvailable(const QString &path)
{
    if (!QDir(path).exists())
        return false;
    const QStorageInfo storage(path);
    // A read-only mount counts as unavailable, so true means the file system is mounted for
    // writing; the rights on the folder are not tested.
    return storage.isValid() && storage.isReady() && !storage.isReadOnly();
}

qint64 SysUtils::getTotalSystemMemory()
{
    struct sysinfo info = {};
    if (::sysinfo(&info) != 0)
        return 0;
    // The kernel counts in units of mem_unit bytes. Widening before the multiplication avoids
    // overflow where long has 32 bits.
    return qint64(info.totalram) * qint64(info.mem_unit);
}

qint64 SysUtils::getAvailableSystemMemory()
{
    // What the kernel estimates can be had without swapping; the plain free
    // count when it gives no estimate.
    const QList<QByteArray> lines = readSmallFile(QStringLiteral("/proc/meminfo")).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("MemAvailable:")) {
            // The line reads like "MemAvailable:    2048 kB". Once the runs of spaces are reduced
            // to one, item 1 is the number, and 2048 * 1024 gives 2097152 bytes.
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() >= 2)
                return parts.at(1).toLongLong() * 1024;
        }
    }
    // Reached when the file could not be read or has no such line.
    struct sysinfo info = {};
    if (::sysinfo(&info) != 0)
        return 0;
    return qint64(info.freeram) * qint64(info.mem_unit);
}

QString SysUtils::ipAddress()
{
    static const QRegularExpression ipv4(QStringLiteral(
        "(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)"));
    QStringList result;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        if (!(iface.flags() & QNetworkInterface::IsUp) || (iface.flags() & QNetworkInterface::IsLoopBack))
            continue;
        const QList<QNetworkAddressEntry> entries = iface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            const QHostAddress address = entry.ip();
            if (address.isNull() || address.isLoopback())
                continue;
            bool ok = false;
            address.toIPv4Address(&ok);
            // Drops IPv6 addresses that have no IPv4 form.
            if (!ok)
                continue;
            const QString text = address.toString();
            // Link-local addresses, which a host gives itself when no server assigns one, are left
            // out.
            if (ipv4.match(text).hasMatch() && !text.startsWith(QLatin1String("169.254.")))
                result.append(text);
        }
    }
    return result.join(QStringLiteral("; "));
}

bool SysUtils::getNetworkTraffic(qint64 &received, qint64 &sent)
{
    const QDir net(QStringLiteral("/sys/class/net"));
    if (!net.exists())
        return false;
    // Summed in locals, so the outputs are written only on success. The kernel's counters are
    // running totals, so a rate needs the difference of two calls, and the sum can fall when an
    // interface disappears.
    qint64 rx = 0;
    qint64 tx = 0;
    const QStringList names = net.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &name : names) {
        const QString base = net.filePath(name);
        // ARPHRD_LOOPBACK
        if (readSmallFile(base + QStringLiteral("/type")).trimmed() == "772")
            continue;
        // A counter that cannot be read adds 0. Virtual interfaces are counted like physical ones,
        // since only loopback is skipped.
        rx += readSmallFile(base + QStringLiteral("/statistics/rx_bytes")).trimmed().toLongLong();
        tx += readSmallFile(base + QStringLiteral("/statistics/tx_bytes")).trimmed().toLongLong();
    }
    received = rx;
    sent = tx;
    return true;
}

int SysUtils::cpuTemperature()
{
    bool ok = false;
    const qint64 milli = readSmallFile(QStringLiteral("/sys/class/thermal/thermal_zone0/temp")).trimmed().toLongLong(&ok);
    // The kernel reports thousandths of a degree Celsius: 48500 gives 48. A sensor that cannot be
    // read gives 0, which looks the same as a real 0.
    return ok ? int(milli / 1000) : 0;
}

int SysUtils::hddTemperature()
{
    return 0;
}

void SysUtils::reboot()
{
    SystemActions *actions = SystemActions::instance();
    // Success means that the request was accepted, and the steps below are skipped. A dry run
    // reports success too, so it records only this first command.
    if (actions->run({QStringLiteral("/usr/bin/systemctl"), QStringLiteral("reboot")}))
        return;
    qWarning() << "START_REBOOTING";
    // The result is not used: the forced restart is scheduled either way and matters only if this
    // process is still alive by then. The timer needs a running event loop in the calling thread.
    actions->run({QStringLiteral("/usr/sbin/shutdown"), QStringLiteral("-r"), QStringLiteral("now")});
    // Still running after the grace period: force it.
    QTimer::singleShot(actions->rebootFallbackMs(), []() {
        qWarning() << "FORCE_REBOOTING";
        // The backend is asked for again, because the one used above may have been replaced during
        // the wait.
        SystemActions::instance()->startDetached(
            {QStringLiteral("/usr/bin/systemctl"), QStringLiteral("reboot"), QStringLiteral("--force")});
    });
}

void SysUtils::poweroff()
{
    SystemActions *actions = SystemActions::instance();
    if (actions->run({QStringLiteral("/usr/bin/systemctl"), QStringLiteral("poweroff")}))
        return;
    // The last attempt: unlike reboot(), no forced step follows if this fails too.
    actions->run({QStringLiteral("/usr/sbin/shutdown"), QStringLiteral("-P"), QStringLiteral("now")});
}

namespace {

void xset(const QStringList &args)
{
    // xset is an X client and finds its server through DISPLAY, so without the variable it could
    // only fail.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        qWarning() << "no display: xset" << args << "not run";
        return;
    }
    SystemActions::instance()->startDetached(QStringList{QStringLiteral("/usr/bin/xset")} + args);
}

} // namespace

void SysUtils::monitorOn()
{
    xset({QStringLiteral("dpms"), QStringLiteral("force"), QStringLiteral("on")});
}

void SysUtils::monitorOff()
{
    xset({QStringLiteral("dpms"), QStringLiteral("force"), QStringLiteral("off")});
}

void SysUtils::cleanSpool(const QStringList &)
{
    // Cancels the jobs of all print queues, and -x also deletes their data files. The list passed
    // in is not used.
    SystemActions::instance()->startDetached({QStringLiteral("/usr/bin/cancel"), QStringLiteral("-a"), QStringLiteral("-x")});
}

int SysUtils::mountUsb()
{
    return 0;
}

int SysUtils::applyLinuxKernelSettings()
{
    return 0;
}

bool SysUtils::unlockPort(const QString &, bool)
{
    // True here only lets callers carry on; no port is touched.
    return true;
}

void SysUtils::unlockPorts(const QStringList &, bool)
{
}

void SysUtils::rotateLogs()
{
}

bool SysUtils::prepareDirRules(const QString &, const QString &)
{
    return true;
}

QString SysUtils::getProcSerial()
{
    return QString();
}

void SysUtils::configureSerialPort(const QString &)
{
}

QByteArray SysUtils::hardwareHash()
{
    const QByteArray disk = HardwareHashBuilder::hddPart();
    const QByteArray cpu = HardwareHashBuilder::cpuPart();
    // The CPU part comes first in the hashed bytes, although it is read second. Swapping the parts
    // would change the identifier of every machine that has a disk part. With an empty disk part
    // the CPU part alone decides the value, so machines with equal CPU parts then share it.
    return QCryptographicHash::hash(cpu + disk, QCryptographicHash::Sha1);
}

} // namespace brass
