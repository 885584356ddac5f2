#include "logger/loggermanager.h"

#include "confighelper/dircreator.h"
#include "confighelper/initconfig.h"
#include "confighelper/ownerfile.h"
#include "sys/fileproblem.h"
#include "sys/systemlog.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFuture>
#include <QHash>
#include <QSet>
#include <QLoggingCategory>
#include <QTextCodec>
#include <QTimer>
#include <QVector>
#include <QtConcurrent>

#include <algorithm>

#include <quazip/JlCompress.h>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

const QString LoggerManager::KILL_SWITCH = QStringLiteral("no_more_logs");

QString LoggerManager::_logPath;
unsigned int LoggerManager::_keepingDays = 7;
bool LoggerManager::_rotateLogs = false;
QtMsgType LoggerManager::_minimumLogLevel = QtDebugMsg;
QFlags<LoggerManager::EQtDebugOut> LoggerManager::_debugOuts;
bool LoggerManager::_keepLogHandlers = true;
bool LoggerManager::_cleanAnyOldLogs = false;
QString LoggerManager::_defaultSuffix = QStringLiteral("log");
QStringList LoggerManager::_additionalEraseFilters;
QMap<QString, LoggerManager::OutputFunction> LoggerManager::_outputs;
QMap<QString, QSharedPointer<LoggerManager>> LoggerManager::_loggers;
const qint64 LoggerManager::DEFAULT_MAX_FILE_BYTES = qint64(100) << 20;
qint64 LoggerManager::_maxFileBytes = LoggerManager::DEFAULT_MAX_FILE_BYTES;
const qint64 LoggerManager::DEFAULT_MAX_TOTAL_BYTES = qint64(2) << 30;
qint64 LoggerManager::_maxTotalBytes = LoggerManager::DEFAULT_MAX_TOTAL_BYTES;
QStringList LoggerManager::_fullFiles;
QTimer *LoggerManager::_eraceTimer = nullptr;
QMutex LoggerManager::_logMutex;

namespace {

// Read and write for the owner (the service's user), read for its group
// (the administrators' and configurator's users): nobody else may add a line
// to the fiscal server's log, and others read nothing of it.
const mode_t kLogFileMode = S_IRUSR | S_IWUSR | S_IRGRP; // 0640

// Set while this thread holds the logger's mutex. A message raised by Qt
// from inside the logger (a failing file call, say) would otherwise come
// back into the handler and block on the mutex for ever; it goes straight
// to standard error instead.
thread_local bool t_insideLogger = false;

class LogLock
{
public:
    explicit LogLock(QMutex &mutex)
        : mutex_(mutex)
    {
        mutex_.lock();
        t_insideLogger = true;
    }
    ~LogLock()
    {
        t_insideLogger = false;
        mutex_.unlock();
    }
    LogLock(const LogLock &) = delete;
    LogLock &operator=(const LogLock &) = delete;

private:
    QMutex &mutex_;
};

// The handler that was in place before the logger took over (Qt's default
// in a program); releaseLog() puts it back.
QtMessageHandler s_previousHandler = nullptr;
QMutex s_handlerMutex;

void installHandler(QtMessageHandler handler)
{
    QMutexLocker locker(&s_handlerMutex);
    const QtMessageHandler previous = qInstallMessageHandler(handler);
    if (previous != &LoggerManager::logMessageOutput && previous != &LoggerManager::ignoreLogs)
        s_previousHandler = previous;
}

void restoreHandler()
{
    QMutexLocker locker(&s_handlerMutex);
    qInstallMessageHandler(s_previousHandler);
}

QMutex s_eraseMutex;
QFuture<void> s_eraseFuture;

// One clean-up at a time: two runs zipping the same file would write one
// archive together (leaving it broken) and both delete the log file. Held
// only by the clean-up, never together with the logger's mutex.
QMutex s_cleanupRunMutex;

void startErase()
{
    QMutexLocker locker(&s_eraseMutex);
    s_eraseFuture = QtConcurrent::run(&LoggerManager::eraseOldLogs);
}

void waitForErase()
{
    QFuture<void> future;
    {
        QMutexLocker locker(&s_eraseMutex);
        future = s_eraseFuture;
    }
    future.waitForFinished();
}

QString levelLabel(QtMsgType type, bool longForm)
{
    switch (type) {
    case QtDebugMsg:
        return longForm ? QStringLiteral("INFO IN:") : QStringLiteral("INFO:");
    case QtWarningMsg:
        return longForm ? QStringLiteral("WARNING IN:") : QStringLiteral("WARNING:");
    case QtCriticalMsg:
        return longForm ? QStringLiteral("CRITICAL IN:") : QStringLiteral("CRITICAL:");
    case QtFatalMsg:
        return longForm ? QStringLiteral("FATAL IN:") : QStringLiteral("FATAL:");
    case QtInfoMsg:
        break;
    }
    return QString();
}

qint32 kernelThreadId()
{
    return static_cast<qint32>(::syscall(SYS_gettid));
}

bool isSymLink(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Removes a file that is no symbolic link; on failure `error` (when given)
// says why.
bool removePlainFile(const QString &path, QString *error = nullptr)
{
    if (isSymLink(path)) {
        if (error)
            *error = QStringLiteral("a symbolic link");
        return false;
    }
    QFile file(path);
    if (file.remove())
        return true;
    if (error)
        *error = file.errorString();
    return false;
}

// What a clean-up removed, and what it could not remove, for its one line.
struct Removals
{
    QStringList removed;
    QStringList failed;   // "<name> (<why>)"
    QDate first;
    QDate last;

    void remove(const QString &path, const QString &name, const QDate &date = QDate())
    {
        QString error;
        if (!removePlainFile(path, &error)) {
            failed.append(QStringLiteral("%1 (%2)").arg(name, error));
            return;
        }
        removed.append(name);
        if (date.isValid()) {
            if (!first.isValid() || date < first)
                first = date;
            if (!last.isValid() || date > last)
                last = date;
        }
    }
};

QString filesCount(int n)
{
    return n == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(n);
}

// The day from which the age of dated log files is judged: today, unless
// the newest earlier day the program's logs show lies further back than
// yesterday (the clock was stepped ahead, or the program did not run for
// days); then the day after it. A clock stepped forward by weeks so removes
// at once only what the day after the last log would have removed; once the
// logs show a later day, age is judged from the clock again.
QDate ageReferenceDay(const QDate &today, const QDate &lastLogDay)
{
    return lastLogDay.isValid() && lastLogDay < today ? lastLogDay.addDays(1) : today;
}

// A new, empty archive file for the log file, made here so that no other
// file is ever written over: "<file>.zip", or "<file>.2.zip", "<file>.3.zip"
// ... when a day's file comes to be zipped again (the clock stood ahead and
// went back, a file put back from a backup) and its archive is there
// already. Empty when none could be made.
QString claimArchive(const QString &filePath)
{
    for (int n = 1; n <= 100; ++n) {
        const QString archive = n == 1 ? filePath + QStringLiteral(".zip")
                                       : QStringLiteral("%1.%2.zip").arg(filePath).arg(n);
        const int fd = ::open(QFile::encodeName(archive).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              kLogFileMode);
        if (fd >= 0) {
            ::close(fd);
            return archive;
        }
        if (errno != EEXIST)
            return QString();
    }
    return QString();
}

// Zips the log file into its claimed archive. QuaZip writing a file never
// looks at the flush of its last bytes, so that a full disk would leave a
// cut archive and the log removed: the archive is made in memory and
// written through the one writer (checked to its flush, synced, the log
// files' mode) before the log file may go. False when it was not written.
bool zipInto(const QString &archive, const QString &filePath)
{
    QBuffer buffer;
    {
        QuaZip zip(&buffer);
        if (!zip.open(QuaZip::mdCreate) || !JlCompress::compressFile(&zip, filePath, QFileInfo(filePath).fileName()))
            return false;
        zip.close();
        if (zip.getZipError() != 0)
            return false;
    }
    QString error;
    return brass::OwnerFile::writeAtomic(archive, buffer.data(), &error, int(kLogFileMode));
}

// Whether `inner` is `outer` or lies below it (both canonical).
bool isInside(const QString &inner, const QString &outer)
{
    if (outer == QLatin1String("/"))
        return true;
    return inner == outer || inner.startsWith(outer + QLatin1Char('/'));
}

// Files of any name below `folder` last changed before `before` and
// `keepDays` before `today`; never one changed on or after `since` (the
// earliest day the last backup's note names: what was written after that
// backup), nor one whose name begins with such a day.
void sweepFolder(const QString &folder, const QString &root, unsigned int keepDays, const QDate &today,
                 const QDate &before, const QDate &since, Removals &removals)
{
    QDir dir(folder);
    const QFileInfoList files = dir.entryInfoList({QStringLiteral("*"), QStringLiteral("*.*")},
                                                  QDir::Files | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo &file : files) {
        const QDate modified = file.lastModified().date();
        if (!modified.isValid() || today < modified.addDays(keepDays) || (before.isValid() && modified >= before))
            continue;
        if (since.isValid()) {
            const QDate named = QDate::fromString(file.fileName().left(10), QStringLiteral("yyyy-MM-dd"));
            if (modified >= since || (named.isValid() && named >= since))
                continue;
        }
        removals.remove(file.absoluteFilePath(), QDir(root).relativeFilePath(file.absoluteFilePath()), modified);
    }
    const QFileInfoList dirs = dir.entryInfoList({QStringLiteral("*")},
                                                 QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo &sub : dirs) {
        if (!sub.isSymLink())
            sweepFolder(sub.absoluteFilePath(), root, keepDays, today, before, since, removals);
    }
}

// The note each program keeps in its log folder of the days its logs were
// written, in the order they were written (".written-<program>": a day a
// line, "yyyy-MM-dd", the day written last at the end; " said" after a day
// once its being out of order with the days written after it was said).
// The logger moves a day to the end when it starts writing that day's file
// (at its start, and at the first entry of a new day); the clean-up, when it
// runs. The clock can stand ahead or behind when a file is named, but the
// order files were written in is the program's own: it tells which log was
// written last (the day the machine is really in, whatever the clock says)
// and which logs were written after a file, so that logs are kept by what
// they cover, not by the dates in their names alone.
const QString kWrittenNotePrefix = QStringLiteral(".written-");
// Days remembered: more than the most days a folder keeps (3650).
const int kWrittenNoteDays = 4000;

struct WrittenDay
{
    QDate day;
    bool said = false;
};

// Held across a read and the write of a note, by the logger and the clean-up.
QMutex s_writtenMutex;
// Set while this thread writes a note: an entry the write logs (its fault)
// does not note its day again from inside the write.
thread_local bool t_notingWritten = false;
// The day the logger noted last, and how it began it (under the logger's mutex).
QDate s_writtenDay;
LoggerManager::DayBegun s_writtenHow = LoggerManager::BEGUN_AT_START;

// How the running logger begins `day` at an entry when it wrote `before`
// last: at a midnight when it is the day after, else the clock stepped.
LoggerManager::DayBegun begunWhileRunning(const QDate &before, const QDate &day)
{
    return before.isValid() && day == before.addDays(1) ? LoggerManager::BEGUN_AT_MIDNIGHT
                                                        : LoggerManager::BEGUN_BY_CLOCK;
}

QString writtenNotePath(const QString &folder, const QString &program)
{
    return QDir(folder).filePath(kWrittenNotePrefix + program);
}

QVector<WrittenDay> readWrittenNote(const QString &path)
{
    QVector<WrittenDay> days;
    QFile note(path);
    if (isSymLink(path) || !note.open(QIODevice::ReadOnly))
        return days;
    const QList<QByteArray> lines = note.read(256 * 1024).split('\n');
    for (const QByteArray &line : lines) {
        const QString text = QString::fromUtf8(line).trimmed();
        WrittenDay entry;
        entry.day = QDate::fromString(text.section(QLatin1Char(' '), 0, 0), QStringLiteral("yyyy-MM-dd"));
        if (!entry.day.isValid())
            continue;
        entry.said = text.section(QLatin1Char(' '), 1) == QLatin1String("said");
        // A day is where it was written last.
        for (int i = 0; i < days.size(); ++i) {
            if (days.at(i).day == entry.day) {
                days.remove(i);
                break;
            }
        }
        days.append(entry);
    }
    return days;
}

// Moves `day` to the end of the order, as the day written last; whether
// the order changed.
bool noteWritten(QVector<WrittenDay> &days, const QDate &day)
{
    if (!days.isEmpty() && days.constLast().day == day)
        return false;
    for (int i = 0; i < days.size(); ++i) {
        if (days.at(i).day == day) {
            days.remove(i);
            break;
        }
    }
    WrittenDay entry;
    entry.day = day;
    days.append(entry);
    if (days.size() > kWrittenNoteDays)
        days.remove(0, days.size() - kWrittenNoteDays);
    return true;
}

// Writes the note whole (checked to its flush, then renamed into place); a
// write that fails is logged by the writer and the note stays as it was.
void storeWrittenNote(const QString &path, const QVector<WrittenDay> &days)
{
    QByteArray text;
    for (const WrittenDay &entry : days) {
        text += entry.day.toString(QStringLiteral("yyyy-MM-dd")).toLatin1();
        text += entry.said ? QByteArray(" said\n") : QByteArray("\n");
    }
    QString error;
    t_notingWritten = true;
    brass::OwnerFile::writeAtomic(path, text, &error, int(kLogFileMode));
    t_notingWritten = false;
}

// Notes that the program's logs of `day` are being written.
void noteDayWritten(const QString &folder, const QDate &day)
{
    QMutexLocker locker(&s_writtenMutex);
    const QString path = writtenNotePath(folder, QCoreApplication::applicationName());
    QVector<WrittenDay> days = readWrittenNote(path);
    if (noteWritten(days, day))
        storeWrittenNote(path, days);
}

// The order each day's logs were begun in, held by the logs themselves: the
// main file of a day begins with "LOG ORDER <10 digits>", the number one
// higher than any day's of the program in the folder when the day's file is
// begun (rewritten in place when the day is begun again: at a start on the
// same day after other days, or under a clock stepped back). The note above
// can be deleted, cut, put back from an older copy or be unwritable; the
// files' own numbers still tell which day was written after which. Files
// without the line (an earlier release's) are placed by the note or their
// dates, as before the line was written.
const QByteArray kOrderHead = QByteArrayLiteral("LOG ORDER ");
const int kOrderDigits = 10;
const int kOrderLine = 10 + kOrderDigits + 1;   // with its newline

qint64 parseOrderHead(const QByteArray &head)
{
    if (head.size() < kOrderLine || !head.startsWith(kOrderHead) || head.at(kOrderLine - 1) != '\n')
        return -1;
    bool ok = false;
    const qint64 order = head.mid(kOrderHead.size(), kOrderDigits).toLongLong(&ok);
    return ok && order >= 0 ? order : -1;
}

// The line after the order line says how the running logger began the
// day: "LOG BEGUN AT START" at a start of the program, "LOG BEGUN MIDNIGHT"
// at the first entry of the day after the one it was writing (a midnight
// passed while it ran), "LOG BEGUN BY CLOCK" at a first entry under a clock
// that stepped to another day while it ran. Only a day begun at a midnight
// shows a real day gone by since the day written before it: a day begun at
// a start is dated by the clock as it was set then (starts under a clock
// set one day further at each, all on one real day, look like days in a
// row; so does a start under a clock one day behind after the real day).
// The three lines are as long: the line is written again in place with the
// order line when the day is begun again. A day whose file has no such line
// (an earlier release's, or one begun by the release that wrote the order
// line alone) is read as before: its being dated the day after the day
// written before it counts as a day gone by.
const QByteArray kBegunLines[] = {
    QByteArrayLiteral("LOG BEGUN AT START\n"),   // LoggerManager::BEGUN_AT_START
    QByteArrayLiteral("LOG BEGUN MIDNIGHT\n"),   // LoggerManager::BEGUN_AT_MIDNIGHT
    QByteArrayLiteral("LOG BEGUN BY CLOCK\n"),   // LoggerManager::BEGUN_BY_CLOCK
};
const int kBegunLine = 19;                       // each, with its newline
const int kDayHead = kOrderLine + kBegunLine;    // the order line and the begun line
const int kNotBegun = -1;                        // no begun line

const QByteArray &begunLine(LoggerManager::DayBegun how)
{
    return kBegunLines[int(how)];
}

// How the day was begun by the line at `line` (kBegunLine bytes); kNotBegun
// when it is none of the three.
int parseBegunLine(const char *line)
{
    for (int how = 0; how < 3; ++how) {
        if (std::memcmp(line, kBegunLines[how].constData(), size_t(kBegunLine)) == 0)
            return how;
    }
    return kNotBegun;
}

// A day's head as its main file holds it: the order (-1 without a line)
// and how the day was begun (kNotBegun without a line).
struct DayHead
{
    qint64 order = -1;
    int begun = kNotBegun;
};

DayHead parseDayHead(const QByteArray &head)
{
    DayHead parsed;
    parsed.order = parseOrderHead(head);
    if (parsed.order >= 0 && head.size() >= kDayHead)
        parsed.begun = parseBegunLine(head.constData() + kOrderLine);
    return parsed;
}

// The main files of a program's logs in a folder: "<day>_<program>.<suffix>"
// and its archives ("<that>.zip", "<that>.<n>.zip").
bool isMainLogFile(const QString &name, const QString &program, const QString &suffix)
{
    const QString tail = QLatin1Char('_') + program + QLatin1Char('.') + suffix;
    if (name.size() < 10 + tail.size() || name.midRef(10, tail.size()) != tail)
        return false;
    const QStringRef rest = name.midRef(10 + tail.size());
    if (rest.isEmpty() || rest == QLatin1String(".zip"))
        return true;
    if (!rest.endsWith(QLatin1String(".zip")) || !rest.startsWith(QLatin1Char('.')))
        return false;
    bool number = false;
    rest.mid(1, rest.size() - 5).toInt(&number);
    return number;
}

// An archive's head does not change once it is written: read once a
// process, by the archive's name, size and time.
QMutex s_archiveOrdersMutex;
QHash<QString, QPair<QPair<qint64, qint64>, DayHead>> s_archiveOrders;

// The head of a main file or an archive of one (an order of -1 without a
// line, or when it cannot be read). Says nothing: the logger may call it.
DayHead readDayHead(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return DayHead();
    if (!path.endsWith(QLatin1String(".zip"))) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return DayHead();
        char head[kDayHead];
        const ssize_t n = ::pread(fd, head, sizeof head, 0);
        ::close(fd);
        return n >= kOrderLine ? parseDayHead(QByteArray(head, int(n))) : DayHead();
    }
    const QPair<qint64, qint64> stamp(qint64(st.st_size), qint64(st.st_mtime));
    {
        QMutexLocker locker(&s_archiveOrdersMutex);
        const auto known = s_archiveOrders.constFind(path);
        if (known != s_archiveOrders.constEnd() && known->first == stamp)
            return known->second;
    }
    DayHead head;
    {
        QuaZip zip(path);
        if (zip.open(QuaZip::mdUnzip) && zip.goToFirstFile()) {
            QuaZipFile entry(&zip);
            if (entry.open(QIODevice::ReadOnly)) {
                head = parseDayHead(entry.read(kDayHead));
                entry.close();
            }
        }
        zip.close();
    }
    QMutexLocker locker(&s_archiveOrdersMutex);
    if (s_archiveOrders.size() > 8192)
        s_archiveOrders.clear();
    s_archiveOrders.insert(path, qMakePair(stamp, head));
    return head;
}

// Each day's order, by its main files (the highest of a day's files), and
// in `begun` how the day was begun, by the file of that highest order.
QHash<QDate, qint64> readDayOrders(const QString &folder, const QString &program, const QString &suffix,
                                   QHash<QDate, int> *begun = nullptr)
{
    QHash<QDate, qint64> orders;
    const QStringList names = QDir(folder).entryList({QStringLiteral("*_%1.%2*").arg(program, suffix)},
                                                     QDir::Files | QDir::NoSymLinks);
    for (const QString &name : names) {
        if (!isMainLogFile(name, program, suffix))
            continue;
        const QDate day = QDate::fromString(name.left(10), QStringLiteral("yyyy-MM-dd"));
        if (!day.isValid())
            continue;
        const DayHead head = readDayHead(QDir(folder).filePath(name));
        if (head.order >= 0 && head.order > orders.value(day, -1)) {
            orders.insert(day, head.order);
            if (begun)
                begun->insert(day, head.begun);
        }
    }
    return orders;
}

// The order line `day`'s main file is to begin with: the number one higher
// than any day's in the folder. Empty when the day was begun last already,
// or when the number no longer fits the line (a line of another file
// damaged to a number that high): a longer line would write over the
// file's first entry, and the day is placed by the note instead.
QByteArray orderLineFor(const QString &folder, const QString &program, const QString &suffix, const QDate &day)
{
    const QHash<QDate, qint64> orders = readDayOrders(folder, program, suffix);
    qint64 highest = 0;
    QDate highestDay;   // invalid when two days share the highest number
    for (auto it = orders.constBegin(); it != orders.constEnd(); ++it) {
        if (it.value() > highest) {
            highest = it.value();
            highestDay = it.key();
        } else if (it.value() == highest) {
            highestDay = QDate();
        }
    }
    const QByteArray number = QByteArray::number(highest + 1);
    if (highestDay == day || number.size() > kOrderDigits)
        return QByteArray();
    return kOrderHead + number.rightJustified(kOrderDigits, '0') + '\n';
}

// Whether the `n` bytes at `bytes` are no more than a day's head or its
// beginning: an order line, then one of the begun lines.
bool isHeadOnly(const char *bytes, qint64 n)
{
    if (n > kDayHead)
        return false;
    for (int i = 0; i < n && i < kOrderLine; ++i) {
        const bool digit = i >= kOrderHead.size() && i < kOrderHead.size() + kOrderDigits;
        if (digit ? (bytes[i] < '0' || bytes[i] > '9') : bytes[i] != (i < kOrderHead.size() ? kOrderHead.at(i) : '\n'))
            return false;
    }
    if (n <= kOrderLine)
        return true;
    for (const QByteArray &line : kBegunLines) {
        if (std::memcmp(bytes + kOrderLine, line.constData(), size_t(n - kOrderLine)) == 0)
            return true;
    }
    return false;
}

// Whether a file of `size` bytes at `path` holds no entry: nothing, or no
// more than the beginning of its head (the file cut inside it). A whole
// head is the file as begun, and stays.
bool holdsNoEntry(const QString &path, qint64 size)
{
    if (size <= 0 || size >= kDayHead)
        return size == 0;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    char head[kDayHead];
    const ssize_t n = ::pread(fd, head, size_t(size), 0);
    ::close(fd);
    return n == size && isHeadOnly(head, n);
}

// Puts `head` before the `size` bytes of the file open at `fd` (named
// `path`): a copy of the file behind the head is written beside it, synced
// and renamed into its place, so that the file holds either its entries
// alone or the head and every entry, whatever stops the copy. A logger that
// holds the file open finds it replaced and opens it again. Whether the
// file now begins with the head.
bool putHeadBefore(int fd, const QString &path, qint64 size, const QByteArray &head)
{
    const QFileInfo info(path);
    const QByteArray copyPath = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".head"));
    const int copy = ::open(copyPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
    if (copy < 0)
        return false;
    auto writeAll = [copy](const char *bytes, qint64 n) {
        while (n > 0) {
            const ssize_t w = ::write(copy, bytes, size_t(n));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            bytes += w;
            n -= w;
        }
        return true;
    };
    // The copy takes the file's owner: a day file of the service's user
    // begun again by root (a tool, a start by hand) stays writable by the
    // service. A copy that cannot take it is not put in the file's place.
    struct stat original;
    struct stat made;
    bool ok = ::fstat(fd, &original) == 0 && ::fstat(copy, &made) == 0
              && ((made.st_uid == original.st_uid && made.st_gid == original.st_gid)
                  || ::fchown(copy, original.st_uid, original.st_gid) == 0)
              && ::fchmod(copy, kLogFileMode) == 0 && writeAll(head.constData(), head.size());
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    for (qint64 at = 0; ok && at < size;) {
        const ssize_t n = ::pread(fd, buffer.data(), size_t(qMin<qint64>(buffer.size(), size - at)), at);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0 && writeAll(buffer.constData(), n);
        at += n;
    }
    ok = ::fsync(copy) == 0 && ok;
    ::close(copy);
    if (ok)
        ok = ::rename(copyPath.constData(), QFile::encodeName(path).constData()) == 0;
    if (!ok)
        ::unlink(copyPath.constData());
    return ok;
}

// Removes the copies putHeadBefore() left of the program's main files
// (a start killed between a copy's write and its rename): a day that is
// not begun again would keep its copy for good. The file itself holds its
// entries whole, without the head, and gets it when the day is begun again.
void removeLeftHeadCopies(const QString &folder, const QString &program, const QString &suffix)
{
    const QDir dir(folder);
    const QStringList names = dir.entryList({QStringLiteral(".*_%1.%2.head").arg(program, suffix)},
                                            QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        if (isMainLogFile(name.mid(1, name.size() - 6), program, suffix))
            ::unlink(QFile::encodeName(dir.filePath(name)).constData());
    }
}

// Begins the main file of `day` with its order line, the number one higher
// than any day's in the folder, and the line of how it was begun (or gives
// an existing file's lines that number and way). A file that has entries
// and no order line (an earlier release began it, and this release begins
// the day again) gets both lines before its entries: without them the day
// would be placed by the note or its date alone, where a note lost or a
// clock behind could take it for older than the days written before it. One
// with entries after its order line alone (begun by the release before the
// begun line) gets the number only. Says nothing: called under the logger's
// mutex.
void stampDayBegun(const QString &folder, const QString &program, const QString &suffix, const QDate &day,
                   LoggerManager::DayBegun how)
{
    const QString dayName = day.toString(QStringLiteral("yyyy-MM-dd"));
    const QByteArray line = orderLineFor(folder, program, suffix, day);
    if (line.isEmpty())
        return;
    const QString path = QStringLiteral("%1/%2_%3.%4").arg(QFileInfo(folder).absoluteFilePath(), dayName, program, suffix);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLogFileMode);
    if (fd < 0)
        return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char head[kDayHead];
        const ssize_t n = st.st_size > 0 ? ::pread(fd, head, sizeof head, 0) : 0;
        const bool headed = n >= kOrderLine && parseOrderHead(QByteArray(head, kOrderLine)) >= 0;
        // The whole head where the file holds one, or no more than its
        // beginning; the order line alone where entries follow it.
        const bool whole = st.st_size == 0 || (headed && n == kDayHead && parseBegunLine(head + kOrderLine) != kNotBegun)
                           || (st.st_size < kDayHead && n == st.st_size && isHeadOnly(head, n));
        const QByteArray bytes = whole ? line + begunLine(how) : line;
        if ((whole || headed) && ::pwrite(fd, bytes.constData(), size_t(bytes.size()), 0) == bytes.size())
            ::fdatasync(fd);
        else if (!whole && !headed && n > 0)
            putHeadBefore(fd, path, qint64(st.st_size), line + begunLine(how));
    }
    ::close(fd);
}

// The name of the note the backup leaves in the log folder: for each
// program, the newest day its logs showed when the last backup was taken
// ("<yyyy-MM-dd> <program>" a line). The logs from that day on hold what
// happened since that backup, and are never removed by their age.
const QString kLastBackupNote = QStringLiteral(".last-backup");

QDate lastBackupDay(const QString &folder, const QString &program)
{
    QFile note(QDir(folder).filePath(kLastBackupNote));
    if (isSymLink(note.fileName()) || !note.open(QIODevice::ReadOnly))
        return QDate();
    QDate day;
    const QList<QByteArray> lines = note.read(64 * 1024).split('\n');
    for (const QByteArray &line : lines) {
        const QString text = QString::fromUtf8(line).trimmed();
        if (text.section(QLatin1Char(' '), 1) != program)
            continue;
        const QDate date = QDate::fromString(text.section(QLatin1Char(' '), 0, 0), QStringLiteral("yyyy-MM-dd"));
        if (date.isValid() && (!day.isValid() || date > day))
            day = date;
    }
    return day;
}

// The highest order line the program's days showed when the last backup
// was taken (the note's "order <number> <program>" lines; -1 when it names
// none): a day whose main file begins with a higher number was begun after
// that backup, and the one with that number was being written when it was
// taken, whatever their dates say and wherever the note of the days written
// places them.
qint64 lastBackupOrder(const QString &folder, const QString &program)
{
    QFile note(QDir(folder).filePath(kLastBackupNote));
    if (isSymLink(note.fileName()) || !note.open(QIODevice::ReadOnly))
        return -1;
    qint64 order = -1;
    const QList<QByteArray> lines = note.read(64 * 1024).split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        if (fields.size() != 3 || fields.at(0) != "order" || QString::fromUtf8(fields.at(2)) != program)
            continue;
        bool ok = false;
        const qint64 number = fields.at(1).toLongLong(&ok);
        if (ok && number >= 0)
            order = qMax(order, number);
    }
    return order;
}

// The earliest day the last backup's note names for any program: files of
// any name changed from then on may hold what happened since that backup.
QDate earliestBackupDay(const QString &folder)
{
    QFile note(QDir(folder).filePath(kLastBackupNote));
    if (isSymLink(note.fileName()) || !note.open(QIODevice::ReadOnly))
        return QDate();
    QDate day;
    const QList<QByteArray> lines = note.read(64 * 1024).split('\n');
    for (const QByteArray &line : lines) {
        const QDate date = QDate::fromString(QString::fromUtf8(line).trimmed().section(QLatin1Char(' '), 0, 0),
                                             QStringLiteral("yyyy-MM-dd"));
        if (date.isValid() && (!day.isValid() || date < day))
            day = date;
    }
    return day;
}

// Whether the file open in `file` is still the one its name leads to.
bool isStillNamed(const QFile &file)
{
    struct stat byHandle;
    struct stat byName;
    if (::fstat(file.handle(), &byHandle) != 0)
        return false;
    if (::lstat(QFile::encodeName(file.objectName()).constData(), &byName) != 0)
        return false;
    return byHandle.st_dev == byName.st_dev && byHandle.st_ino == byName.st_ino;
}

// The suffix of the main log file: the configured one, "log" when none is set.
QString mainSuffix(const QString &defaultSuffix)
{
    return defaultSuffix.isEmpty() ? QStringLiteral("log") : defaultSuffix;
}

// The head of the logger's own start and stop entries.
LogEntryContext ownEntry(bool noDate, const char *function, int line, QtMsgType level = QtDebugMsg)
{
    LogEntryContext entry;
    entry.noDate = noDate;
    entry.file = QStringLiteral(__FILE__);
    entry.function = QString::fromLatin1(function);
    entry.line = line;
    entry.level = level;
    return entry;
}

// The size up to which a file takes entries of a tier (0 routine lines:
// debug and info; 1 warnings; 2 critical and fatal): the last eighth of the
// day's room is kept for warnings and faults, its last quarter for faults.
qint64 roomFor(int tier, qint64 maxBytes)
{
    const qint64 reserve = maxBytes / 8;
    switch (tier) {
    case 0: return maxBytes - reserve;
    case 1: return maxBytes - reserve / 4;
    default: return maxBytes;
    }
}

QString fullNote(int tier, qint64 room)
{
    switch (tier) {
    case 0:
        return QStringLiteral("LOG FULL: the file has reached %1 bytes; further entries below warning level are "
                              "dropped until it is removed or the next day's file begins (warnings and faults are "
                              "still written)")
            .arg(room);
    case 1:
        return QStringLiteral("LOG FULL: the file has reached %1 bytes; further warnings are dropped until it is "
                              "removed or the next day's file begins (faults are still written)")
            .arg(room);
    default:
        return QStringLiteral("LOG FULL: the file has reached %1 bytes; further entries are dropped until it is "
                              "removed or the next day's file begins")
            .arg(room);
    }
}

void writeRawToStderr(const QString &message, bool lineEnd = true)
{
    const QByteArray text = message.toLocal8Bit();
    std::fprintf(stderr, lineEnd ? "%s\n" : "%s", text.constData());
    std::fflush(stderr);
}

// A line about the log itself: on standard error (the journal under
// systemd) and, when that is not the journal, in the system log too, since
// standard error may then be a file in the very folder that fails.
void sayOfTheLog(const QString &line)
{
    const QByteArray text = line.toLocal8Bit();
    brass::sayOutsideTheLog(QCoreApplication::applicationName().toLocal8Bit(), text, text);
}

const QString kMomentFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz");

QString entriesCount(qint64 n)
{
    return n == 1 ? QStringLiteral("1 entry") : QStringLiteral("%1 entries").arg(n);
}

// Entries a log file (by its suffix) could not take since the fault began:
// said on standard error once per change of the fault, counted, and named
// in the file once it takes entries again. Under the logger's mutex.
struct Unwritten
{
    // Entries meant for one file: a fault that lasts past midnight has
    // lost entries of each day's file, and the note names each file.
    struct Lost
    {
        QString path;
        qint64 count = 0;
        QDateTime first;
        QDateTime last;
    };
    QString path;       // the file the fault was said of
    QString said;       // the fault as said
    QVector<Lost> lost; // in the order the files were meant
    QString cutPath;    // a write stopped inside an entry of this file: the next begins on a new line
};
QHash<QString, Unwritten> s_unwritten;

// Why a log file cannot take an entry, as the system words it, with the
// folder: "no space left on device (/var/lib/nalvex/logs)".
QString unwritableText(const QString &path, int error)
{
    const QString folder = QFileInfo(path).absolutePath();
    struct stat st;
    if (error == ELOOP && ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode))
        return QStringLiteral("a symbolic link is in the file's place, never followed (%1)").arg(folder);
    return QStringLiteral("%1 (%2)").arg(brass::writeErrorKind(error ? error : EIO), folder);
}

// Says outside the log what a log file could not take before the logging
// stops (nothing will write the note into it any more).
void sayUnwrittenAtStop()
{
    for (auto it = s_unwritten.cbegin(); it != s_unwritten.cend(); ++it) {
        for (const Unwritten::Lost &lost : it->lost) {
            sayOfTheLog(QStringLiteral("LOG %1 : %2 between %3 and %4 could not be written to it (%5)")
                            .arg(lost.path, entriesCount(lost.count), lost.first.toString(kMomentFormat),
                                 lost.last.toString(kMomentFormat), it->said));
        }
    }
    s_unwritten.clear();
}

// What a file that takes entries again says of those lost, each file by
// its name ("it" for the file itself): "3 entries between A and B could not
// be written to <yesterday's file>, 1 entry between C and D to it".
QString lostEntries(const Unwritten &unwritten, const QString &path)
{
    QStringList parts;
    for (const Unwritten::Lost &lost : unwritten.lost) {
        parts << QStringLiteral("%1 between %2 and %3 %4 %5")
                     .arg(entriesCount(lost.count), lost.first.toString(kMomentFormat),
                          lost.last.toString(kMomentFormat),
                          parts.isEmpty() ? QStringLiteral("could not be written to") : QStringLiteral("to"),
                          lost.path == path ? QStringLiteral("it") : lost.path);
    }
    return parts.join(QStringLiteral(", "));
}

} // namespace

// ---------------------------------------------------------------- outputs

LoggerManager::LoggerManager(const QString &suffix)
    : suffix_(suffix)
    , file_(nullptr)
    , openError_(0)
{
    open();
}

LoggerManager::~LoggerManager()
{
    close();
}

QString LoggerManager::currentFileName() const
{
    const QString folder = QFileInfo(_logPath).absoluteFilePath();
    const QString app = QCoreApplication::applicationName();
    if (_rotateLogs) {
        return QStringLiteral("%1/%2_%3.%4")
            .arg(folder, QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")), app, suffix_);
    }
    return QStringLiteral("%1/%2.%3").arg(folder, app, suffix_);
}

void LoggerManager::open()
{
    // An open file that is no longer in the folder under its name (removed,
    // or replaced) would swallow every further entry: let it go, so that the
    // file is made again, or the entries reach standard error.
    if (file_ && file_->isOpen() && !isStillNamed(*file_))
        close();

    openError_ = 0;
    if (_logPath.trimmed().isEmpty()) {
        close();
        return;
    }
    const QString name = currentFileName();
    if (file_ && file_->objectName() != name)
        close();
    if (file_ && file_->isOpen())
        return;
    if (!file_) {
        file_ = new QFile;
        // QFile opened on a descriptor has no name of its own: keep it here.
        file_->setObjectName(name);
    }
    // Never follow a symbolic link planted where the log file goes. A folder
    // that is gone, read-only or full says so here, in the open's error.
    const int fd = ::open(QFile::encodeName(name).constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                          kLogFileMode);
    if (fd < 0) {
        openError_ = errno;
    } else if (file_->open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered,
                           QFileDevice::AutoCloseHandle)) {
        ::fchmod(fd, kLogFileMode);
        return;
    } else {
        openError_ = EBADF;
        ::close(fd);
    }
    delete file_;
    file_ = nullptr;
}

void LoggerManager::close()
{
    if (file_) {
        if (file_->isOpen())
            file_->close();
        delete file_;
        file_ = nullptr;
    }
}

qint64 LoggerManager::writeBytes(const QByteArray &bytes, int *error)
{
    *error = openError_;
    if (!file_ || !file_->isOpen())
        return 0;
    const int fd = file_->handle();
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            *error = n < 0 ? errno : EIO;
            return done;
        }
    }
    *error = 0;
    return done;
}

void LoggerManager::deliver(const QString &text, bool onStderrAlready)
{
    const QByteArray bytes = QTextCodec::codecForLocale()->fromUnicode(text);
    // No log folder set: standard error is where entries go, no fault.
    if (_logPath.trimmed().isEmpty()) {
        writeRawToStderr(text, false);
        return;
    }
    const QString path = currentFileName();
    int error = 0;
    // The day's main file found without an entry (cut to nothing or inside
    // its head, removed and made again by open(), or begun on a full disk
    // where its head could not be written) gets its order line and begun
    // line before the entry: a day's file that took entries without them
    // would never get them again, and the day would lose its place among
    // the days written. The head is worked out once for the file and
    // written when the file takes bytes again (a part of it written on a
    // full disk is cut off again).
    if (!_rotateLogs || !file_ || !file_->isOpen() || suffix_ != mainSuffix(_defaultSuffix)
        || !holdsNoEntry(path, file_->size()) || (file_->size() > 0 && ::ftruncate(file_->handle(), 0) != 0)) {
        orderLinePath_.clear();   // a line owed is worked out again should the file lose its entries later
    } else {
        if (orderLinePath_ != path) {
            const QFileInfo named(path);
            orderLinePath_ = path;
            const QDate day = QDate::fromString(named.fileName().left(10), QStringLiteral("yyyy-MM-dd"));
            orderLine_ = orderLineFor(named.absolutePath(), QCoreApplication::applicationName(), suffix_, day);
            if (!orderLine_.isEmpty())
                orderLine_ += begunLine(day == s_writtenDay ? s_writtenHow : BEGUN_AT_START);
        }
        const qint64 written = orderLine_.isEmpty() ? 0 : writeBytes(orderLine_, &error);
        if (written == orderLine_.size())
            orderLinePath_.clear();
        else if (written > 0 && ::ftruncate(file_->handle(), 0) != 0)
            s_unwritten[suffix_].cutPath = path;   // a line cut short stays: the next entry begins on a new line
    }
    auto missed = error == 0 ? s_unwritten.find(suffix_) : s_unwritten.end();
    if (missed != s_unwritten.end()) {
        // The file may take entries again: first the one that says what it missed.
        const QString note = QStringLiteral("LOG %1 : writable again (%2 is over); %3 (each was copied to standard error)")
                                 .arg(path, missed->said, lostEntries(*missed, path));
        QString entry;
        {
            QTextStream stream(&entry);
            writeLogPrefix(stream, ownEntry(_rotateLogs, "deliver", __LINE__, QtWarningMsg));
            stream << note << Qt::endl;
        }
        const QByteArray noteBytes = (missed->cutPath == path ? QByteArray("\n") : QByteArray())
                                     + QTextCodec::codecForLocale()->fromUnicode(entry);
        const qint64 written = writeBytes(noteBytes, &error);
        if (written == noteBytes.size()) {
            s_unwritten.erase(missed);
            sayOfTheLog(note);
        } else if (written > 0) {
            missed->cutPath = path;
        }
    }
    if (error == 0) {
        const qint64 written = writeBytes(bytes, &error);
        if (written == bytes.size())
            return;
        if (written > 0)
            s_unwritten[suffix_].cutPath = path;
    }
    Unwritten &unwritten = s_unwritten[suffix_];
    const QString said = unwritableText(path, error);
    if (unwritten.said != said || unwritten.path != path) {
        unwritten.said = said;
        unwritten.path = path;
        sayOfTheLog(QStringLiteral("LOG %1 : %2").arg(path, said));
    }
    const QDateTime now = QDateTime::currentDateTime();
    if (unwritten.lost.isEmpty() || unwritten.lost.constLast().path != path) {
        unwritten.lost.append(Unwritten::Lost());
        unwritten.lost.last().path = path;
        unwritten.lost.last().first = now;
    }
    Unwritten::Lost &lost = unwritten.lost.last();
    lost.last = now;
    ++lost.count;
    if (!onStderrAlready)
        writeRawToStderr(text, false);
}

qint64 LoggerManager::fileSize() const
{
    return file_ && file_->isOpen() ? file_->size() : -1;
}

void LoggerManager::setMaxFileBytes(qint64 bytes)
{
    LogLock lock(_logMutex);
    _maxFileBytes = qMax<qint64>(0, bytes);
    _fullFiles.clear();
}

qint64 LoggerManager::maxFileBytes()
{
    LogLock lock(_logMutex);
    return _maxFileBytes;
}

void LoggerManager::setMaxTotalBytes(qint64 bytes)
{
    LogLock lock(_logMutex);
    _maxTotalBytes = qMax<qint64>(0, bytes);
}

qint64 LoggerManager::maxTotalBytes()
{
    LogLock lock(_logMutex);
    return _maxTotalBytes;
}

void LoggerManager::eraseBeyondTotalSize(const QString &folder, const QStringList &filters, qint64 limit,
                                         const QList<QDate> &alsoKept)
{
    if (limit <= 0)
        return;
    const QDir dir(folder);
    // Oldest first by the date in the name; undated files are not ours to remove.
    QFileInfoList dated;
    qint64 total = 0;
    for (const QFileInfo &info : dir.entryInfoList(filters, QDir::Files | QDir::NoSymLinks, QDir::Name)) {
        total += info.size();
        if (QDate::fromString(info.fileName().section(QLatin1Char('_'), 0, 0), QStringLiteral("yyyy-MM-dd")).isValid())
            dated.append(info);
    }
    const QDate today = QDate::currentDate();
    Removals removals;
    for (const QFileInfo &info : qAsConst(dated)) {
        const QDate day = QDate::fromString(info.fileName().left(10), QStringLiteral("yyyy-MM-dd"));
        if (total <= limit || day >= today)
            break;
        if (alsoKept.contains(day))
            continue;
        const int before = removals.removed.size();
        removals.remove(info.absoluteFilePath(), info.fileName());
        if (removals.removed.size() > before)
            total -= info.size();
    }
    if (!removals.removed.isEmpty())
        qWarning().noquote() << QStringLiteral("LOG FOLDER FULL: the logs took more than %1 bytes; removed the oldest %2: %3")
                                    .arg(limit)
                                    .arg(filesCount(removals.removed.size()), removals.removed.join(QStringLiteral(", ")));
    if (!removals.failed.isEmpty())
        qWarning().noquote() << QStringLiteral("LOG FOLDER FULL: the logs take more than %1 bytes; %2 cannot be removed: %3")
                                    .arg(limit)
                                    .arg(filesCount(removals.failed.size()), removals.failed.join(QStringLiteral(", ")));
}

// ---------------------------------------------------------------- entries

void LoggerManager::writeLogPrefix(QTextStream &stream, const LogEntryContext &context)
{
    const QDateTime now = QDateTime::currentDateTime();
    if (!context.noDate)
        stream << QLatin1Char('[') << now.toString(QStringLiteral("yy-MM-dd")) << QLatin1Char(']') << Qt::endl;
    stream << now.toString(QStringLiteral("[hh:mm:ss.zzz] "));

    if (context.line == 0 && context.file.isEmpty()) {
        const QString label = levelLabel(context.level, false);
        if (!label.isEmpty())
            stream << label.leftJustified(10);
        return;
    }

    const QString label = levelLabel(context.level, true);
    if (!label.isEmpty())
        stream << label.leftJustified(16);
    stream << QFileInfo(context.file).fileName().leftJustified(32)
           << QString::number(context.line).leftJustified(5)
           << QStringLiteral("THREAD_ID:").leftJustified(14)
           << QString::number(kernelThreadId(), 16).leftJustified(16)
           << logtab << context.function << logtab;
}

void LoggerManager::logMessageOutput(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (t_insideLogger) {
        writeRawToStderr(message);
        return;
    }

    OutputFunction custom;
    QString noteFolder;   // a day's file begun: its day goes into the order written
    QDate noteDay;
    {
        LogLock lock(_logMutex);
        const auto output = context.category ? _outputs.constFind(QString::fromUtf8(context.category))
                                             : _outputs.constEnd();
        if (output != _outputs.constEnd()) {
            custom = output.value();
        } else {
            if (!_debugOuts || int(type) < int(_minimumLogLevel))
                return;

            LogEntryContext entry;
            entry.noDate = _rotateLogs;
            entry.file = context.file ? QString::fromUtf8(context.file) : QString();
            entry.function = context.function ? QString::fromUtf8(context.function) : QString();
            entry.line = context.line;
            entry.level = type;

            if (_debugOuts & OUT_STDERR) {
                QTextStream err(stderr, QIODevice::ReadWrite);
                writeLogPrefix(err, entry);
                err << message << Qt::endl;
            }
            if (_debugOuts & OUT_FILE) {
                if (_rotateLogs && !t_notingWritten) {
                    const QDate day = QDate::currentDate();
                    if (day != s_writtenDay) {
                        s_writtenHow = begunWhileRunning(s_writtenDay, day);
                        s_writtenDay = day;
                        stampDayBegun(_logPath, QCoreApplication::applicationName(), mainSuffix(_defaultSuffix), day,
                                      s_writtenHow);
                        noteDay = day;
                        noteFolder = _logPath;
                    }
                }
                QString suffix = mainSuffix(_defaultSuffix);
                // A message without a category (a bare QMessageLogger())
                // belongs to the main file, as one of "default" does.
                const QString categoryName = QString::fromLatin1(context.category);
                if (!categoryName.isEmpty() && categoryName != QLatin1String("default"))
                    suffix += QLatin1Char('.') + categoryName;

                QSharedPointer<LoggerManager> output;
                const bool keep = _rotateLogs && _keepLogHandlers;
                if (keep && (output = _loggers.value(suffix)))
                    output->open();
                else
                    output.reset(new LoggerManager(suffix));
                QString text;
                QTextStream stream(&text);
                // A full file takes no more entries (a flood of them would
                // fill the disk before the keep days end): one entry tells.
                // The last part of the day's room is kept for warnings and
                // faults, so that a flood of routine lines (refusals are
                // info lines) never silences them.
                const qint64 size = _maxFileBytes > 0 ? output->fileSize() : -1;
                const int tier = type == QtCriticalMsg || type == QtFatalMsg ? 2 : type == QtWarningMsg ? 1 : 0;
                const qint64 room = roomFor(tier, _maxFileBytes);
                if (size >= room) {
                    const QString mark = output->currentFileName() + QLatin1Char('\n') + QString::number(tier);
                    if (!_fullFiles.contains(mark)) {
                        if (_fullFiles.size() >= 64)
                            _fullFiles.removeFirst();
                        _fullFiles.append(mark);
                        entry.level = QtCriticalMsg;
                        writeLogPrefix(stream, entry);
                        stream << fullNote(tier, room) << Qt::endl;
                        output->deliver(text, _debugOuts & OUT_STDERR);
                    }
                } else {
                    writeLogPrefix(stream, entry);
                    stream << message << Qt::endl;
                    output->deliver(text, _debugOuts & OUT_STDERR);
                }
                if (keep)
                    _loggers.insert(suffix, output);
            }
        }
    }
    if (noteDay.isValid())
        noteDayWritten(noteFolder, noteDay);
    if (custom)
        custom(type, context, message);
}

qint64 LoggerManager::entryBytes(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    LogEntryContext entry;
    {
        LogLock lock(_logMutex);
        entry.noDate = _rotateLogs;
    }
    entry.file = context.file ? QString::fromUtf8(context.file) : QString();
    entry.function = context.function ? QString::fromUtf8(context.function) : QString();
    entry.line = context.line;
    entry.level = type;
    QString text;
    {
        QTextStream stream(&text);
        writeLogPrefix(stream, entry);
        stream << message << Qt::endl;
    }
    return QTextCodec::codecForLocale()->fromUnicode(text).size();
}

void LoggerManager::ignoreLogs(QtMsgType, const QMessageLogContext &, const QString &)
{
}

// ---------------------------------------------------------------- start and stop

bool LoggerManager::initLog(const QString &path, unsigned int keepDays, bool rotate, QtMsgType minimumLevel)
{
    if (path.trimmed().isEmpty() || keepDays == 0) {
        installHandler(ignoreLogs);
        return true;
    }

    // Qt calls that may themselves log run before the mutex is taken.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    brass::DirCreator::checkAndCreate(path, brass::DirCreator::LOGS_DIR);
    const bool killed = QFileInfo::exists(QDir(path).filePath(KILL_SWITCH));

    QTimer *oldTimer = nullptr;
    // With rotation the banner begins the day's file: its day is noted.
    const QDate startDay = rotate ? QDate::currentDate() : QDate();
    {
        LogLock lock(_logMutex);
        _rotateLogs = rotate;
        _logPath = path;
        _keepingDays = keepDays;
        _minimumLogLevel = minimumLevel;
        if (killed)
            _debugOuts = {};
        oldTimer = _eraceTimer;
        _eraceTimer = nullptr;

        // What an earlier start's files missed is said before they are left.
        sayUnwrittenAtStop();
        s_writtenDay = startDay;
        s_writtenHow = BEGUN_AT_START;
        if (startDay.isValid()) {
            removeLeftHeadCopies(path, QCoreApplication::applicationName(), mainSuffix(_defaultSuffix));
            stampDayBegun(path, QCoreApplication::applicationName(), mainSuffix(_defaultSuffix), startDay, BEGUN_AT_START);
        }
        LoggerManager banner(mainSuffix(_defaultSuffix));
        QString text;
        QTextStream stream(&text);
        stream << Qt::endl << Qt::endl << QString(80, QLatin1Char('-')) << Qt::endl;
        writeLogPrefix(stream, ownEntry(_rotateLogs, "initLog", __LINE__));
        stream << QObject::tr("Start logging") << Qt::endl;
        banner.deliver(text);
    }
    delete oldTimer;
    if (startDay.isValid())
        noteDayWritten(path, startDay);

    installHandler(logMessageOutput);

    if (rotate) {
        auto *timer = new QTimer;
        timer->setInterval(86400000);
        QObject::connect(timer, &QTimer::timeout, timer, &startErase, Qt::DirectConnection);
        timer->start();
        {
            LogLock lock(_logMutex);
            _eraceTimer = timer;
        }
        startErase();
    }
    return true;
}

bool LoggerManager::initLog(const QString &path, unsigned int keepDays, QtMsgType minimumLevel)
{
    return initLog(path, keepDays, true, minimumLevel);
}

bool LoggerManager::initEmptyLog()
{
    installHandler(ignoreLogs);
    return true;
}

void LoggerManager::noteDayBegun(const QString &folder, const QDate &day, DayBegun how)
{
    QString suffix;
    {
        LogLock lock(_logMutex);
        suffix = mainSuffix(_defaultSuffix);
        stampDayBegun(folder, QCoreApplication::applicationName(), suffix, day, how);
    }
    noteDayWritten(folder, day);
}

void LoggerManager::releaseLog()
{
    QTimer *timer = nullptr;
    QDate stopDay;
    QString stopFolder;
    {
        LogLock lock(_logMutex);
        timer = _eraceTimer;
        _eraceTimer = nullptr;
        _loggers.clear();

        // The stop's banner past midnight begins the new day's file.
        if (_rotateLogs && !_logPath.trimmed().isEmpty() && QDate::currentDate() != s_writtenDay) {
            s_writtenHow = begunWhileRunning(s_writtenDay, QDate::currentDate());
            s_writtenDay = QDate::currentDate();
            stopDay = s_writtenDay;
            stopFolder = _logPath;
            stampDayBegun(_logPath, QCoreApplication::applicationName(), mainSuffix(_defaultSuffix), stopDay,
                          s_writtenHow);
        }
        LoggerManager banner(mainSuffix(_defaultSuffix));
        QString text;
        QTextStream stream(&text);
        writeLogPrefix(stream, ownEntry(_rotateLogs, "releaseLog", __LINE__));
        stream << QObject::tr("Stop logging") << Qt::endl;
        banner.deliver(text);
        sayUnwrittenAtStop();
    }
    if (stopDay.isValid())
        noteDayWritten(stopFolder, stopDay);
    restoreHandler();
    delete timer;
    // A clean-up still running must not outlive the logger's state.
    waitForErase();
}

// ---------------------------------------------------------------- settings

void LoggerManager::setDebugOuts(const QFlags<EQtDebugOut> &outs)
{
    QString path;
    {
        LogLock lock(_logMutex);
        path = _logPath;
    }
    const bool killed = !path.trimmed().isEmpty() && QFileInfo::exists(QDir(path).filePath(KILL_SWITCH));
    LogLock lock(_logMutex);
    _debugOuts = killed ? QFlags<EQtDebugOut>() : outs;
}

QFlags<LoggerManager::EQtDebugOut> LoggerManager::debugOuts()
{
    LogLock lock(_logMutex);
    return _debugOuts;
}

void LoggerManager::setKeepLogHandlers(bool keep)
{
    LogLock lock(_logMutex);
    _keepLogHandlers = keep;
}

bool LoggerManager::keepLogHandlers()
{
    LogLock lock(_logMutex);
    return _keepLogHandlers;
}

void LoggerManager::setDefaultSuffix(const QString &suffix)
{
    LogLock lock(_logMutex);
    _defaultSuffix = suffix;
}

QString LoggerManager::defaultSuffix()
{
    LogLock lock(_logMutex);
    return _defaultSuffix;
}

void LoggerManager::setAdditionalEraseFilters(const QStringList &filters)
{
    LogLock lock(_logMutex);
    _additionalEraseFilters = filters;
}

QStringList LoggerManager::additionalEraseFilters()
{
    LogLock lock(_logMutex);
    return _additionalEraseFilters;
}

void LoggerManager::setCleanAnyOldLogs(bool clean)
{
    LogLock lock(_logMutex);
    _cleanAnyOldLogs = clean;
}

bool LoggerManager::cleanAnyOldLogs()
{
    LogLock lock(_logMutex);
    return _cleanAnyOldLogs;
}

QString LoggerManager::logsPath()
{
    LogLock lock(_logMutex);
    return _logPath;
}

bool LoggerManager::rotateLogs()
{
    LogLock lock(_logMutex);
    return _rotateLogs;
}

unsigned int LoggerManager::keepingDays()
{
    LogLock lock(_logMutex);
    return _keepingDays;
}

QMap<QString, LoggerManager::OutputFunction> LoggerManager::outputs()
{
    LogLock lock(_logMutex);
    return _outputs;
}

void LoggerManager::setOutputs(const QMap<QString, OutputFunction> &outputs)
{
    LogLock lock(_logMutex);
    _outputs = outputs;
}

void LoggerManager::setOutputs(const QString &category, OutputFunction output)
{
    LogLock lock(_logMutex);
    if (!_outputs.contains(category))
        _outputs.insert(category, std::move(output));
}

void LoggerManager::removeOutput(const QString &category)
{
    LogLock lock(_logMutex);
    _outputs.remove(category);
}

// ---------------------------------------------------------------- clean-up

void LoggerManager::eraseOldLogs()
{
    eraseOldLogsAsOf(QDate::currentDate());
}

void LoggerManager::eraseOldLogsAsOf(const QDate &today)
{
    QMutexLocker runLock(&s_cleanupRunMutex);
    QString path;
    unsigned int keepDays = 0;
    QStringList filters;
    bool sweep = false;
    bool rotate = false;
    QString mainFiles;   // the suffix of the program's main files
    {
        LogLock lock(_logMutex);
        path = _logPath;
        keepDays = _keepingDays;
        filters = _additionalEraseFilters;
        sweep = _cleanAnyOldLogs;
        rotate = _rotateLogs;
        mainFiles = mainSuffix(_defaultSuffix);
    }
    if (path.trimmed().isEmpty() || !QFileInfo(path).isDir())
        return;

    const QString program = QCoreApplication::applicationName();
    filters << QStringLiteral("*%1.log*").arg(program);
    QDir dir(path);
    const QStringList names = dir.entryList(filters, QDir::Files | QDir::NoSymLinks, QDir::Name);
    QVector<QPair<QString, QDate>> dated;
    QSet<QDate> days;   // the days the program's files show
    QDate lastLogDay;   // the newest day before today the logs show
    for (const QString &name : names) {
        const QDate date = QDate::fromString(name.section(QLatin1Char('_'), 0, 0), QStringLiteral("yyyy-MM-dd"));
        if (!date.isValid())
            continue;
        dated.append(qMakePair(name, date));
        days.insert(date);
        if (date < today && (!lastLogDay.isValid() || date > lastLogDay))
            lastLogDay = date;
    }
    const QDate ageDay = ageReferenceDay(today, lastLogDay);
    const QString dayFormat = QStringLiteral("yyyy-MM-dd");

    // The days in the order the program's logs were written: the note's,
    // with the days of files it does not know each placed after the last
    // day it holds of that date or earlier (before all of it when it holds
    // none: written before what it holds, as by the releases that kept no
    // note), then today (the program runs and logs today). A note lost, cut
    // or put back from an older copy so never places the days written after
    // what it holds before them.
    QVector<QDate> order;
    QHash<QDate, qint64> dayOrders;   // each day's order line, where its main file has one
    QHash<QDate, int> dayBegun;       // how each day with an order line was begun (kNotBegun: no line says)
    QHash<QDate, qint64> ownOrders;   // the order lines that place their days (none two days share)
    QString outOfOrder;   // what this run says of logs written out of their dates' order
    {
        QMutexLocker locker(&s_writtenMutex);
        const QString notePath = writtenNotePath(path, program);
        const QVector<WrittenDay> noted = readWrittenNote(notePath);
        QSet<QDate> known;
        for (const WrittenDay &entry : noted)
            known.insert(entry.day);
        QVector<QDate> earlier;
        for (const QDate &day : qAsConst(days)) {
            if (!known.contains(day))
                earlier.append(day);
        }
        std::sort(earlier.begin(), earlier.end());
        QVector<WrittenDay> written = noted;
        for (const QDate &day : qAsConst(earlier)) {
            int at = written.size();
            while (at > 0 && written.at(at - 1).day > day)
                --at;
            WrittenDay entry;
            entry.day = day;
            written.insert(at, entry);
        }
        // The days' own order lines come first: a day whose main file has
        // one is placed by it among the others that have one, whatever the
        // note says (it may be lost, cut, put back or unwritable); a day
        // without one (an earlier release's file, a day whose files are
        // gone) stays after the day it follows above.
        bool reordered = false;
        QHash<QDate, qint64> begun = readDayOrders(path, program, mainFiles, &dayBegun);
        dayOrders = begun;
        // A number two days share tells nothing: one of them is a copy of the
        // other's file put back under its name, and placed by the copy it
        // could stand after the day the machine is in. Both are placed as
        // days without a line.
        QHash<qint64, int> shared;
        for (const qint64 number : qAsConst(begun))
            ++shared[number];
        for (auto it = begun.begin(); it != begun.end();) {
            if (shared.value(it.value()) > 1) {
                dayBegun.remove(it.key());
                it = begun.erase(it);
            } else {
                ++it;
            }
        }
        ownOrders = begun;
        // Days of files the note does not know and that have no line of
        // their own (an earlier release's) are placed by their dates among
        // the days it holds; that place is written into the note the first
        // time they are seen, when the days it holds are the ones written
        // around them: placed by date again later, among days a clock
        // behind logged since, they could be taken for written after them.
        // Today's file is this run's (its line comes with its next entry).
        bool guessed = false;
        for (const QDate &day : qAsConst(earlier))
            guessed = guessed || (day != today && !begun.contains(day));
        if (!begun.isEmpty()) {
            struct Placed
            {
                qint64 order;
                bool follows;
                int at;
            };
            QVector<Placed> places;
            qint64 lastOrder = -1;
            for (int i = 0; i < written.size(); ++i) {
                const auto head = begun.constFind(written.at(i).day);
                if (head != begun.constEnd())
                    lastOrder = head.value();
                places.append({lastOrder, head == begun.constEnd(), i});
            }
            std::stable_sort(places.begin(), places.end(), [](const Placed &a, const Placed &b) {
                return a.order != b.order ? a.order < b.order : (a.follows != b.follows ? b.follows : false);
            });
            QVector<WrittenDay> byHeads;
            for (const Placed &place : qAsConst(places))
                byHeads.append(written.at(place.at));
            // Where the note and the lines disagree, the later wins: a day
            // the note holds after another is never placed before it (a
            // day's file put back from a copy brings an older line back,
            // while the note saw the day begun again since). A day only
            // ever moves later, so none is taken for older than a record
            // says it is.
            {
                QHash<QDate, double> key;
                for (int i = 0; i < byHeads.size(); ++i)
                    key.insert(byHeads.at(i).day, double(i));
                double furthest = -1;   // the furthest place of the days the note holds so far
                int bump = 0;
                bool later = false;
                for (const WrittenDay &entry : noted) {
                    const auto own = key.find(entry.day);
                    if (own == key.end())
                        continue;
                    if (own.value() < furthest) {
                        own.value() = furthest + 1e-7 * ++bump;
                        later = true;
                    }
                    furthest = qMax(furthest, own.value());
                }
                if (later) {
                    std::stable_sort(byHeads.begin(), byHeads.end(), [&key](const WrittenDay &a, const WrittenDay &b) {
                        return key.value(a.day) < key.value(b.day);
                    });
                }
            }
            bool moved = false;
            for (int i = 0; i < written.size() && !moved; ++i)
                moved = written.at(i).day != byHeads.at(i).day;
            if (moved) {
                written = byHeads;
                reordered = true;
            }
        }
        // With rotation the logger notes each day as it begins its file,
        // and the note's order is the one written (this run's `today`, read
        // before a midnight or a clock step the logger has noted since, is
        // not moved after that day); without it, the clean-up notes the day
        // it runs on. The days of files the note does not know are written
        // into it only with a mark that said them (below).
        bool changed = (!rotate && noteWritten(written, today)) || reordered || guessed;
        // Logs dated later than logs written after them (the clock stood
        // ahead when they were written, or stands behind now): said once
        // for each day that has files, then marked in the note.
        QDate laterMin;   // the earliest day written after the one looked at
        QDate saidFirst;
        QDate saidLast;
        int saidDays = 0;
        QDate writtenAfter;
        for (int i = written.size() - 1; i >= 0; --i) {
            WrittenDay &entry = written[i];
            if (laterMin.isValid() && entry.day > laterMin && !entry.said && days.contains(entry.day)) {
                entry.said = true;
                changed = true;
                ++saidDays;
                if (!saidFirst.isValid() || entry.day < saidFirst)
                    saidFirst = entry.day;
                if (!saidLast.isValid() || entry.day > saidLast)
                    saidLast = entry.day;
                if (!writtenAfter.isValid() || laterMin < writtenAfter)
                    writtenAfter = laterMin;
            }
            if (!laterMin.isValid() || entry.day < laterMin)
                laterMin = entry.day;
        }
        if (saidDays > 0)
            outOfOrder = QStringLiteral("LOGS OUT OF ORDER: the logs of %1 dated %2 were written before its logs dated %3: "
                                        "the clock stood ahead when they were written, or stands behind now; they are "
                                        "kept by the order they were written in, not by their dates (%4)")
                             .arg(program,
                                  saidDays == 1 ? saidFirst.toString(dayFormat)
                                                : QStringLiteral("%1 to %2 (%3 days)")
                                                      .arg(saidFirst.toString(dayFormat), saidLast.toString(dayFormat))
                                                      .arg(saidDays),
                                  writtenAfter.toString(dayFormat), notePath);
        if (changed)
            storeWrittenNote(notePath, written);
        for (const WrittenDay &entry : qAsConst(written))
            order.append(entry.day);
    }
    if (!outOfOrder.isEmpty())
        qWarning().noquote() << outOfOrder;
    QHash<QDate, int> position;
    for (int i = 0; i < order.size(); ++i)
        position.insert(order.at(i), i);
    // Kept by what the logs cover: a file is old only once the logs
    // written after it show the days kept (the days a clock stood ahead
    // count as the days logged under it, no more).
    auto covered = [&](const QDate &date) { return order.size() - 1 - position.value(date) >= int(keepDays); };

    // The day's logs, whatever the clock says: the day written last before
    // today's, the last one written of a day before today, and the day
    // written last before a step forward of more than a day while no day
    // written since lies within a day after it (a clock stood ahead at one
    // start or several; equally the last day before the program stopped
    // for days), for the newest step and those among the days kept, and
    // the day written last before a step back among the days kept. Only a
    // day written on it or the day after tells that the clock was right
    // again after a step forward: one dated before it was written under a
    // clock behind.
    QSet<QDate> daysLogs;
    auto keepTheDaysLogs = [&](const QVector<QDate> &byOrder) {
        const int last = byOrder.size() - 1;
        if (last >= 1)
            daysLogs.insert(byOrder.at(last - 1));
        for (int i = last - 1; i >= 0; --i) {
            if (byOrder.at(i) < today) {
                daysLogs.insert(byOrder.at(i));
                break;
            }
        }
        // The steps among the days the keep days cover count, not the newest
        // alone: a clock stepped ahead twice by amounts more than a day apart
        // leaves the real day before the first of them (at most keepDays + 1
        // days more are kept so, however often the program stopped for days).
        // Whether a day written from place `from` on is dated on `day` or the
        // day after: the clock right again since `day` was written.
        auto rightAgain = [&byOrder, last](int from, const QDate &day) {
            for (int j = from; j <= last; ++j) {
                if (byOrder.at(j) >= day && byOrder.at(j) <= day.addDays(1))
                    return true;
            }
            return false;
        };
        // A step back among them counts as one forward does (the day before it
        // stays while no day written since is dated on it or the day after; the
        // days kept so stay within those keepDays + 1), but ends the search for
        // no older step: a day dated before the day written ahead of it was
        // written under a clock behind, or that day under a clock ahead, and
        // nothing tells which, so the day written before the step back may be
        // the real day as much as the one after it (an earlier release's day
        // begun again under a clock behind comes after the real day in the
        // order, and the real day would count as two days older than a day
        // ahead written next).
        // Beyond those days only the newest step forward counts, and only while
        // the days written since show no real days gone by: once keepDays + 1
        // days begun at a midnight were written after it, each dated the day
        // after the day written before it, the day it left is older than the
        // keep days (a day before a stop of the program for days is otherwise
        // kept for good). A day begun at a start shows no real day gone by: it
        // is dated by the clock as it was set at that start (starts under a
        // clock set one day further at each, all on the real day, make such a
        // run too). A day no line says of (an earlier release's) counts as one
        // begun at a midnight, as before the line was written.
        // A day before a step forward among the days kept that was begun at a
        // start may have been begun under a clock one day behind: the day
        // dated the day before it, written before it, may be the real day, and
        // stays too (and so on back while the days are among the last
        // keepDays + 2 written).
        auto goneBy = [&dayBegun](const QDate &day) {
            const int how = dayBegun.value(day, kNotBegun);
            return how == kNotBegun || how == BEGUN_AT_MIDNIGHT;
        };
        const int stepsFrom = qMax(1, last - int(keepDays) - 1);
        const int runGoneBy = int(keepDays) + 1;   // days begun at midnights in a row since the step
        bool stepSeen = false;
        int inARow = 0;
        for (int i = last; i >= stepsFrom || (!stepSeen && inARow < runGoneBy); --i) {
            if (i < 1)
                break;
            const bool back = byOrder.at(i) < byOrder.at(i - 1);
            if (back && i >= stepsFrom && !rightAgain(i, byOrder.at(i - 1)))
                daysLogs.insert(byOrder.at(i - 1));
            if (byOrder.at(i) <= byOrder.at(i - 1).addDays(1)) {
                if (byOrder.at(i) != byOrder.at(i - 1).addDays(1))
                    inARow = 0;
                else if (goneBy(byOrder.at(i)))
                    ++inARow;
                continue;
            }
            inARow = 0;
            stepSeen = true;
            const QDate stepped = byOrder.at(i - 1);
            if (rightAgain(i, stepped))
                break;
            daysLogs.insert(stepped);
            for (int at = i - 1; i >= stepsFrom && !goneBy(byOrder.at(at));) {
                int before = at - 1;
                while (before >= stepsFrom && byOrder.at(before) != byOrder.at(at).addDays(-1))
                    --before;
                if (before < stepsFrom || rightAgain(i, byOrder.at(before)))
                    break;
                daysLogs.insert(byOrder.at(before));
                at = before;
            }
        }
        // While no two days in a row were written since a jump (every day
        // written after it more than a day after the one before it, or before
        // it) and none on the day before the first jump or the day after, nothing
        // shows the clock right at any start since: the day written before the
        // first of those jumps may be the real day, however far back it lies
        // among the days written. It stays (one day more at most; a program run
        // every other day keeps so its first day only).
        for (int i = last; i >= 1; --i) {
            if (byOrder.at(i) == byOrder.at(i - 1).addDays(1))
                break;
            if (i == 1 || byOrder.at(i - 1) == byOrder.at(i - 2).addDays(1)) {
                if (!rightAgain(i, byOrder.at(i - 1)))
                    daysLogs.insert(byOrder.at(i - 1));
                break;
            }
        }
    };
    keepTheDaysLogs(order);
    // The days this release began, in the order of their lines alone (with
    // the days whose files are gone where the note holds them), are read
    // so too: a day whose files have no line (an earlier release's) that the
    // note no longer places stands by its date among them, and may so hide
    // the day logged before today's or a step the lines show (a day ahead
    // placed between a step ahead and the day after it).
    QVector<QDate> lined;
    for (int i = 0; i < order.size(); ++i) {
        if (i == order.size() - 1 || ownOrders.contains(order.at(i)) || !days.contains(order.at(i)))
            lined.append(order.at(i));
    }
    if (lined.size() < order.size())
        keepTheDaysLogs(lined);
    // The logs since the last backup: from the day its note names on, by
    // date or by the order written, and by its order line every day begun
    // after it and the one being written when it was taken (a day the
    // backup named, begun again since, stands after the days written
    // between in the order, which were written after the backup all the
    // same).
    const QDate backupDay = lastBackupDay(path, program);
    const qint64 backupOrder = lastBackupOrder(path, program);
    // The day that holds the backup's order line (being written when it was
    // taken) places the days without a line of their own written after it
    // (an earlier release's, begun since or being written then). Where no
    // day holds it (the day begun again since, or a backup taken while no
    // day had a line names 0), the day written last before the first day
    // with a higher number stays with the days after it: it was being
    // written then or logged since, or is at most one day more.
    int backupFrom = -1;   // the place in the order from which the days are since the backup
    if (backupOrder >= 0) {
        QDate holding;
        QDate firstAfter;
        qint64 firstAfterOrder = -1;
        for (auto it = ownOrders.constBegin(); it != ownOrders.constEnd(); ++it) {
            if (it.value() == backupOrder) {
                holding = it.key();
            } else if (it.value() > backupOrder && (firstAfterOrder < 0 || it.value() < firstAfterOrder)) {
                firstAfterOrder = it.value();
                firstAfter = it.key();
            }
        }
        if (holding.isValid())
            backupFrom = position.value(holding);
        else if (firstAfter.isValid())
            backupFrom = qMax(0, position.value(firstAfter) - 1);
    }
    auto sinceBackup = [&](const QDate &date) {
        if (backupOrder >= 0 && dayOrders.value(date, -1) >= backupOrder)
            return true;
        if (backupFrom >= 0 && position.contains(date) && position.value(date) >= backupFrom)
            return true;
        return backupDay.isValid()
               && (date >= backupDay || (position.contains(backupDay) && position.value(date) >= position.value(backupDay)));
    };
    // Files of any name are swept only from before the earliest day kept,
    // and only once the logs show the days kept.
    QDate before;
    if (order.size() >= int(keepDays)) {
        for (const QDate &day : qAsConst(order)) {
            if (day <= today && !(covered(day) && !daysLogs.contains(day)) && (!before.isValid() || day < before))
                before = day;
        }
    }

    Removals expired;
    int keptByClock = 0;      // due by the clock, kept as the logs cover fewer days
    int keptSinceBackup = 0;  // due by the clock and the logs, kept as the last backup came later
    int keptAsTheDays = 0;    // due by the clock and the logs, kept as the day's logs
    QSet<QDate> keptDays;     // the days kept as the day's logs
    int zipped = 0;
    QStringList notZipped;    // "<name> (<why>)"
    for (const auto &entry : qAsConst(dated)) {
        const QString &name = entry.first;
        const QDate &date = entry.second;
        const QString filePath = dir.absoluteFilePath(name);
        const bool due = covered(date) && ageDay >= date.addDays(keepDays);
        if (due && !sinceBackup(date) && !daysLogs.contains(date)) {
            expired.remove(filePath, name, date);
            continue;
        }
        if (due && sinceBackup(date)) {
            ++keptSinceBackup;
        } else if (due) {
            ++keptAsTheDays;
            keptDays.insert(date);
        } else if (today >= date.addDays(keepDays)) {
            ++keptByClock;
        }
        const QString lower = name.toLower();
        // Every file of an earlier day is kept closed to others (a file
        // put back from a backup may come with looser modes); links are
        // left alone.
        struct stat st;
        const QByteArray encoded = QFile::encodeName(filePath);
        if (date < today && ::lstat(encoded.constData(), &st) == 0 && S_ISREG(st.st_mode)
            && (st.st_mode & 07777 & ~kLogFileMode) != 0)
            ::chmod(encoded.constData(), st.st_mode & 07777 & kLogFileMode);
        // Files older than two days are zipped, however old they are.
        if (date.addDays(1) < today && !lower.endsWith(QLatin1String(".zip"))
            && !lower.endsWith(QLatin1String(".gz"))) {
            if (isSymLink(filePath))
                continue;
            const QString archive = claimArchive(QDir::fromNativeSeparators(filePath));
            if (archive.isEmpty()) {
                notZipped.append(QStringLiteral("%1 (no archive file can be made: %2)").arg(name, QString::fromLocal8Bit(std::strerror(errno))));
                continue;
            }
            if (zipInto(archive, filePath)) {
                QString error;
                if (removePlainFile(filePath, &error))
                    ++zipped;
                else
                    notZipped.append(QStringLiteral("%1 (zipped into %2, but not removed: %3)")
                                         .arg(name, QFileInfo(archive).fileName(), error));
            } else {
                removePlainFile(archive);
                notZipped.append(QStringLiteral("%1 (the archive %2 could not be written; it is removed)")
                                     .arg(name, QFileInfo(archive).fileName()));
            }
        }
    }

    // Each removal says how many files went and why.
    if (!expired.removed.isEmpty())
        qInfo().noquote() << QStringLiteral("LOGS REMOVED: %1 of %2 dated %3 to %4: older than the %5 days kept (keepLogsDays)%6")
                                 .arg(filesCount(expired.removed.size()), program, expired.first.toString(dayFormat),
                                      expired.last.toString(dayFormat))
                                 .arg(keepDays)
                                 .arg(ageDay < today ? QStringLiteral(", judged from %1").arg(ageDay.toString(dayFormat))
                                                     : QString());
    if (!expired.failed.isEmpty())
        qWarning().noquote() << QStringLiteral("LOGS NOT REMOVED: %1 older than the %2 days kept cannot be removed: %3")
                                    .arg(filesCount(expired.failed.size()))
                                    .arg(keepDays)
                                    .arg(expired.failed.join(QStringLiteral(", ")));
    if (keptByClock > 0)
        qWarning().noquote() << QStringLiteral("LOGS KEPT: the clock says %1, but the logs of %2 end at %3: %4 older than "
                                               "the %5 days kept by the clock stay, as the logs show fewer than %5 days "
                                               "after each (age is counted in the days the logs show: was the clock "
                                               "stepped ahead, or did the program not run for days?)")
                                    .arg(today.toString(dayFormat), program, lastLogDay.toString(dayFormat),
                                         filesCount(keptByClock))
                                    .arg(keepDays);
    if (keptSinceBackup > 0)
        qWarning().noquote() << QStringLiteral("LOGS KEPT: %1 of %2 older than the %3 days kept stay: they are from %4 on, "
                                               "the logs since the last backup (%5); they go once a later backup is taken")
                                    .arg(filesCount(keptSinceBackup), program)
                                    .arg(keepDays)
                                    .arg(backupDay.toString(dayFormat), QDir(path).filePath(kLastBackupNote));
    if (keptAsTheDays > 0) {
        QStringList named;
        QList<QDate> sorted = keptDays.values();
        std::sort(sorted.begin(), sorted.end());
        for (const QDate &day : qAsConst(sorted))
            named << day.toString(dayFormat);
        qWarning().noquote() << QStringLiteral("LOGS KEPT: %1 of %2 older than the %3 days kept stay: they are of %4, the "
                                               "day the program logged last before %5 (the day the machine is in, "
                                               "should the clock stand ahead); they go once a later day is logged")
                                    .arg(filesCount(keptAsTheDays), program)
                                    .arg(keepDays)
                                    .arg(named.join(QStringLiteral(", ")), today.toString(dayFormat));
    }
    if (zipped > 0)
        qInfo().noquote() << QStringLiteral("LOGS ZIPPED: %1 of %2 from before yesterday zipped, each into <file>.zip, and removed")
                                 .arg(filesCount(zipped), program);
    if (!notZipped.isEmpty())
        qWarning().noquote() << QStringLiteral("LOGS NOT ZIPPED: %1 kept as they are: %2")
                                    .arg(filesCount(notZipped.size()), notZipped.join(QStringLiteral(", ")));
    if (sweep && before.isValid())
        eraseAnyOldFiles(path, ageDay, before);
    qint64 totalLimit = 0;
    {
        LogLock lock(_logMutex);
        totalLimit = _maxTotalBytes;
    }
    eraseBeyondTotalSize(path, filters, totalLimit, daysLogs.values());
}

bool LoggerManager::eraseAnyOldFiles(const QString &folder)
{
    return eraseAnyOldFiles(folder, QDate::currentDate());
}

bool LoggerManager::eraseAnyOldFiles(const QString &folder, const QDate &ageDay, const QDate &before)
{
    QString logPath;
    unsigned int keepDays = 0;
    {
        LogLock lock(_logMutex);
        logPath = _logPath;
        keepDays = _keepingDays;
    }
    if (logPath.trimmed().isEmpty() || folder.trimmed().isEmpty() || keepDays == 0)
        return false;
    const QString root = QFileInfo(logPath).canonicalFilePath();
    const QString target = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty() || target.isEmpty() || !QFileInfo(target).isDir())
        return false;
    // Only the configured log folder and what lies below it.
    if (!isInside(target, root))
        return false;
    // Never a folder that holds the whole system, the work folder or a home.
    if (root == QLatin1String("/"))
        return false;
    QStringList protectedFolders = {
        QFileInfo(brass::InitConfig::defaultWorkDir()).canonicalFilePath(),
        QFileInfo(brass::InitConfig::allUsersDir()).canonicalFilePath(),
        QFileInfo(QDir::homePath()).canonicalFilePath(),
    };
    // Work folders that configurations moved elsewhere (INIT/workDir).
    const QStringList workDirs = brass::InitConfig::openedWorkDirs();
    for (const QString &work : workDirs)
        protectedFolders << QFileInfo(work).canonicalFilePath();
    for (const QString &guarded : protectedFolders) {
        if (!guarded.isEmpty() && isInside(guarded, root))
            return false;
    }
    Removals removals;
    sweepFolder(target, target, keepDays, ageDay, before, earliestBackupDay(root), removals);
    if (!removals.removed.isEmpty())
        qInfo().noquote() << QStringLiteral("LOGS REMOVED: %1 of any name below %2 last changed %3 to %4: older than the %5 "
                                            "days kept (keepLogsDays)")
                                 .arg(filesCount(removals.removed.size()), target, removals.first.toString(QStringLiteral("yyyy-MM-dd")),
                                      removals.last.toString(QStringLiteral("yyyy-MM-dd")))
                                 .arg(keepDays);
    if (!removals.failed.isEmpty())
        qWarning().noquote() << QStringLiteral("LOGS NOT REMOVED: %1 below %2 older than the %3 days kept cannot be removed: %4")
                                    .arg(filesCount(removals.failed.size()), target)
                                    .arg(keepDays)
                                    .arg(removals.failed.join(QStringLiteral(", ")));
    return true;
}
