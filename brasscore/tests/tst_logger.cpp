#include "confighelper/initconfig.h"
#include "logger/loggermanager.h"
#include "smallfilesystem.h"

#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>

#include <quazip/JlCompress.h>

#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <atomic>
#include <memory>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(accessLog, "access")
Q_LOGGING_CATEGORY(customLog, "custom")

namespace {

const QString kApp = QStringLiteral("logtest");
const QString kTab = QString(15, QLatin1Char(' '));
const char *const kSource = "/some/where/src/foo.cpp";

QString readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QString today()
{
    return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
}

QString logFile(const QString &dir, const QString &suffix = QStringLiteral("log"), bool rotate = true)
{
    return rotate ? QStringLiteral("%1/%2_%3.%4").arg(dir, today(), kApp, suffix)
                  : QStringLiteral("%1/%2.%3").arg(dir, kApp, suffix);
}

QString threadHex()
{
    return QString::number(static_cast<qint32>(::syscall(SYS_gettid)), 16);
}

// Redirects standard error into a file for its lifetime.
class StderrCapture
{
public:
    StderrCapture()
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        file_.open();
        ::dup2(file_.handle(), 2);
    }
    ~StderrCapture() { restore(); }
    QString text()
    {
        restore();
        return readAll(file_.fileName());
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    QTemporaryFile file_;
    int saved_ = -1;
};

void writeFile(const QString &path, const QByteArray &content = "x")
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

void age(const QString &path, int days)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addDays(-days), QFileDevice::FileModificationTime));
}

// The folder histories are played in: a memory file system where there is
// one (the clean-up syncs each note it writes, and thousands of starts are
// played), else the usual temporary folder.
QString historyFolderTemplate()
{
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    const QString base = shm.isDir() && shm.isWritable() ? shm.filePath() : QDir::tempPath();
    return base + QStringLiteral("/tst_logger-XXXXXX");
}

// Plays a history of starts and faults (the steps of cleanupWithTheNoteBroken
// below) in a fresh log folder holding the real days' logs from R-35 to
// R+`logsUpTo`, each start cleaning up as of its own day; `gone` gets what
// went that had to stay (and the days a "Tail" finds kept for good),
// `mostDays` the most days the program's logs showed after a start.
void playHistory(int keepDays, int logsUpTo, const QStringList &steps, QStringList &gone, int &mostDays)
{
    const QDate real(2027, 3, 10);
    const int logsFrom = -35;
    QTemporaryDir dir(historyFolderTemplate());
    QVERIFY(dir.isValid());
    auto day = [&real](int offset) { return real.addDays(offset).toString(QStringLiteral("yyyy-MM-dd")); };
    // The days the program's logs show, as offsets from R.
    auto shownDays = [&dir, &real]() {
        QSet<int> shown;
        for (const QString &name : QDir(dir.path()).entryList({QStringLiteral("*_logtest.log*")}, QDir::Files)) {
            const QDate date = QDate::fromString(name.left(10), QStringLiteral("yyyy-MM-dd"));
            if (date.isValid())
                shown.insert(int(real.daysTo(date)));
        }
        return shown;
    };
    for (int offset = logsFrom; offset <= logsUpTo; ++offset)
        writeFile(dir.filePath(day(offset) + (offset <= logsUpTo - 2 ? QStringLiteral("_logtest.log.zip") : QStringLiteral("_logtest.log"))));
    const QString note = dir.filePath(QStringLiteral(".written-logtest"));
    const QString copy = dir.filePath(QStringLiteral("note-copy"));
    const QString backupNote = dir.filePath(QStringLiteral(".last-backup"));
    const QString backupCopy = dir.filePath(QStringLiteral("backup-note-copy"));
    LoggerManager::initLog(dir.path(), keepDays, false, QtDebugMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    // The start's own clean-up (as of the machine's date, which it notes)
    // over before the history begins, with no note of the days written.
    QThreadPool::globalInstance()->waitForDone();
    QFile::remove(note);
    // Played in a zone without a file: the C library reads the zone's file
    // again at each date it converts otherwise (thousands a start).
    const QByteArray zone = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    const std::shared_ptr<void> putBack(nullptr, [&](void *) {
        if (hadZone)
            qputenv("TZ", zone);
        else
            qunsetenv("TZ");
        ::tzset();
        LoggerManager::releaseLog();
    });
    qputenv("TZ", "UTC0");
    ::tzset();
    int realLog = logsUpTo;     // the real day's log: the last one written under the clock right
    int writing = logsUpTo;     // the day being written
    int realNow = logsUpTo;     // the real day of the last start
    QList<int> sinceBackup;     // the days written since the last backup
    bool backupCopied = false;
    mostDays = 0;
    QStringList todo = steps;
    for (int i = 0; i < todo.size(); ++i) {
        const QStringList step = todo.at(i).split(QLatin1Char(' '));
        const QString what = step.at(0);
        const QString when = QStringLiteral("step %1 (%2): ").arg(i + 1).arg(todo.at(i));
        if (what == QLatin1String("S") || what == QLatin1String("E") || what == QLatin1String("M")) {
            const int realDay = step.at(1).toInt();
            const int logs = realDay + step.at(2).toInt();
            // The day begun as the rotating logger begins it (its file's
            // order line and begun line, then the note; the note not while
            // unwritable), then the start's entry.
            if (what == QLatin1String("S")) {
                LoggerManager::noteDayBegun(dir.path(), real.addDays(logs), LoggerManager::BEGUN_AT_START);
            } else if (what == QLatin1String("M")) {
                LoggerManager::noteDayBegun(dir.path(), real.addDays(logs), LoggerManager::BEGUN_AT_MIDNIGHT);
            } else if (!QFileInfo(note).isDir()) {
                // An earlier release: no order line, the day moved to the
                // end of the note.
                QStringList lines = readAll(note).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
                for (int j = lines.size() - 1; j >= 0; --j) {
                    if (lines.at(j).startsWith(day(logs)))
                        lines.removeAt(j);
                }
                lines << day(logs);
                writeFile(note, (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
            }
            {
                QFile log(dir.filePath(day(logs) + QStringLiteral("_logtest.log")));
                QVERIFY(log.open(QIODevice::Append));
                log.write("a start\n");
            }
            writing = logs;
            realNow = realDay;
            if (logs == realDay)
                realLog = logs;
            if (!sinceBackup.isEmpty())
                sinceBackup << logs;
            LoggerManager::eraseOldLogsAsOf(real.addDays(logs));
            const QSet<int> shown = shownDays();
            // The real day's log stays while it is within the keep days
            // (after more real days under a clock ahead or behind at every
            // start it is no longer the day's).
            if (realNow - realLog <= keepDays && !shown.contains(realLog))
                gone << when + QStringLiteral("the real day's log is gone: ") + day(realLog);
            if (!shown.contains(logs))
                gone << when + QStringLiteral("the start's own log is gone");
            for (int since : qAsConst(sinceBackup)) {
                if (!shown.contains(since))
                    gone << when + QStringLiteral("a log since the backup is gone: ") + day(since);
            }
            mostDays = qMax(mostDays, shown.size());
        } else if (what == QLatin1String("B") || what == QLatin1String("Border")) {
            // As the backup names it: the newest day by the files' dates, or
            // the day the note says was written last when that is earlier.
            QDate newest;
            for (const QString &name : QDir(dir.path()).entryList({QStringLiteral("*_logtest.log*")}, QDir::Files)) {
                const QDate date = QDate::fromString(name.left(10), QStringLiteral("yyyy-MM-dd"));
                if (date.isValid() && (!newest.isValid() || date > newest))
                    newest = date;
            }
            const QStringList noted = readAll(note).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            const QDate last = noted.isEmpty() ? QDate() : QDate::fromString(noted.constLast().left(10), QStringLiteral("yyyy-MM-dd"));
            if (last.isValid() && last < newest)
                newest = last;
            // With the highest order line of the days' unzipped main files.
            qint64 highest = -1;
            for (const QString &name : QDir(dir.path()).entryList({QStringLiteral("*_logtest.log")}, QDir::Files)) {
                QFile file(dir.filePath(name));
                if (!file.open(QIODevice::ReadOnly))
                    continue;
                const QByteArray head = file.read(21);
                if (head.size() == 21 && head.startsWith("LOG ORDER ") && head.endsWith('\n'))
                    highest = qMax(highest, head.mid(10, 10).toLongLong());
            }
            // With no order line to name (the days' files all an earlier
            // release's) the number is 0. "Border": the note holds the order
            // line alone (its day's line lost).
            QString text;
            if (what == QLatin1String("B"))
                text = QStringLiteral("%1 logtest\n").arg(newest.toString(QStringLiteral("yyyy-MM-dd")));
            text += QStringLiteral("order %1 logtest\n").arg(qMax<qint64>(highest, 0));
            writeFile(backupNote, text.toUtf8());
            sinceBackup.clear();
            sinceBackup << writing;
        } else if (what == QLatin1String("Bcopy")) {
            QFile::remove(backupCopy);
            QVERIFY2(QFile::copy(backupNote, backupCopy), "no backup's note to copy");
            backupCopied = true;
        } else if (what == QLatin1String("Bback")) {
            QVERIFY2(backupCopied, "no copy of the backup's note");
            QFile::remove(backupNote);
            QVERIFY(QFile::copy(backupCopy, backupNote));
        } else if (what == QLatin1String("Tail")) {
            // Then the clock stays right: the program runs every day, a
            // backup taken each day, until the keep days and one more are
            // past every day dated; it stops for two days and runs every day
            // for the keep days and four more. Only the last keep days + 3
            // days and the day before that stop (the day before the newest
            // step) may be left ("Tcheck").
            int from = realNow;
            for (int offset : shownDays())
                from = qMax(from, offset);
            const int stop = qMax(realNow + 1, from + 1) + keepDays + 1;
            QStringList tail;
            for (int d = realNow + 1; d <= stop; ++d)
                tail << QStringLiteral("S %1 0").arg(d) << QStringLiteral("B");
            const int end = stop + 3 + keepDays + 3;
            for (int d = stop + 3; d <= end; ++d)
                tail << QStringLiteral("S %1 0").arg(d) << QStringLiteral("B");
            tail << QStringLiteral("Tcheck %1 %2").arg(end - keepDays - 2).arg(stop);
            for (int j = 0; j < tail.size(); ++j)
                todo.insert(i + 1 + j, tail.at(j));
        } else if (what == QLatin1String("Tcheck")) {
            QList<int> kept = shownDays().values();
            std::sort(kept.begin(), kept.end());
            // "Tcheck <from> [<but>]": no day before R+<from> is left, R+<but> aside.
            for (int offset : qAsConst(kept)) {
                if (offset < step.at(1).toInt() && (step.size() < 3 || offset != step.at(2).toInt()))
                    gone << when + QStringLiteral("a day kept for good: ") + day(offset);
            }
        } else if (what == QLatin1String("P")) {
            // "P <d>": the folder holds no log from before R+<d>.
            for (int offset = logsFrom; offset < step.at(1).toInt(); ++offset) {
                QFile::remove(dir.filePath(day(offset) + QStringLiteral("_logtest.log")));
                QFile::remove(dir.filePath(day(offset) + QStringLiteral("_logtest.log.zip")));
            }
        } else if (what == QLatin1String("N-")) {
            QVERIFY(QFile::remove(note));
        } else if (what == QLatin1String("Ncut")) {
            QFile file(note);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.resize(file.size() / 2 + 3));
        } else if (what == QLatin1String("Ncopy")) {
            QFile::remove(copy);
            QVERIFY(QFile::copy(note, copy));
        } else if (what == QLatin1String("Nback")) {
            QVERIFY(!QFile::exists(note) || QFile::remove(note));
            QVERIFY(QFile::copy(copy, note));
        } else if (what == QLatin1String("Fcopy") || what == QLatin1String("Fback")) {
            const QString file = dir.filePath(day(step.at(1).toInt()) + QStringLiteral("_logtest.log"));
            const QString aside = dir.filePath(QStringLiteral("file-copy-") + step.at(1));
            QFile::remove(what == QLatin1String("Fcopy") ? aside : file);
            QVERIFY(what == QLatin1String("Fcopy") ? QFile::copy(file, aside) : QFile::copy(aside, file));
        } else if (what == QLatin1String("Fdup")) {
            const QString to = dir.filePath(day(step.at(2).toInt()) + QStringLiteral("_logtest.log"));
            QFile::remove(to);
            QVERIFY(QFile::copy(dir.filePath(day(step.at(1).toInt()) + QStringLiteral("_logtest.log")), to));
        } else if (what == QLatin1String("Zbad")) {
            writeFile(dir.filePath(day(step.at(1).toInt()) + QStringLiteral("_logtest.log.zip")), "PK\x03\x04 damaged");
        } else if (what == QLatin1String("Ndir")) {
            QFile::remove(note);
            QVERIFY(QDir().mkdir(note));
        } else if (what == QLatin1String("Nfile")) {
            QVERIFY(QDir().rmdir(note));
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown step ") + todo.at(i)));
        }
    }
}

// A history of starts and faults and its keep days.
struct History
{
    int keepDays = 1;
    QStringList steps;
};

// What went that had to stay when `history` is played (empty: it holds):
// the first thing said of it, without its step.
QString firstBreak(const History &history)
{
    QStringList gone;
    int mostDays = 0;
    playHistory(history.keepDays, -1, history.steps, gone, mostDays);
    return gone.isEmpty() ? QString() : gone.constFirst().section(QStringLiteral("): "), 1).section(QLatin1Char(':'), 0, 0);
}

// Whether the steps can be played: the real days never go back, a midnight
// comes only the day after a start's or a midnight's day under the same
// clock, a copy is put back only once taken, a note copied, cut or deleted
// only while there.
bool playable(const QStringList &steps)
{
    int realNow = INT_MIN;
    int ahead = 0;
    bool running = false;
    bool note = false;
    bool noteCopied = false;
    bool backup = false;
    bool backupCopied = false;
    for (const QString &text : steps) {
        const QStringList step = text.split(QLatin1Char(' '));
        const QString &what = step.at(0);
        if (what == QLatin1String("S") || what == QLatin1String("E") || what == QLatin1String("M")) {
            if (step.at(1).toInt() < realNow)
                return false;
            if (what == QLatin1String("M") && (!running || step.at(1).toInt() != realNow + 1 || step.at(2).toInt() != ahead))
                return false;
            realNow = step.at(1).toInt();
            ahead = step.at(2).toInt();
            running = what != QLatin1String("E");
            note = true;
        } else if (what == QLatin1String("B") || what == QLatin1String("Border")) {
            backup = true;
        } else if (what == QLatin1String("Bcopy")) {
            if (!backup)
                return false;
            backupCopied = true;
        } else if (what == QLatin1String("Bback")) {
            if (!backupCopied)
                return false;
        } else if (what == QLatin1String("Ncopy") || what == QLatin1String("Ncut") || what == QLatin1String("N-")) {
            if (!note)
                return false;
            noteCopied = noteCopied || what == QLatin1String("Ncopy");
            note = what != QLatin1String("N-");
        } else if (what == QLatin1String("Nback")) {
            if (!noteCopied)
                return false;
            note = true;
        }
    }
    return true;
}

// A random history of starts under a clock set ahead or behind by hand,
// now and then for several starts, with backups, the notes copied aside and
// put back, deleted or cut, and an earlier release's starts among them.
History randomHistory(QRandomGenerator &random)
{
    History history;
    const int keeps[] = {1, 1, 2, 3};
    history.keepDays = keeps[random.bounded(4)];
    history.steps << QStringLiteral("P %1").arg(-(history.keepDays + 4));
    const int offsets[] = {0, 0, 0, 0, 2, 3, 5, 9, 14, -1, -2, -5, -10};
    int realNow = 0;
    int clock = 0;
    bool started = false;
    const int events = 3 + random.bounded(7);
    for (int e = 0; e < events; ++e) {
        const int pick = random.bounded(100);
        QString step;
        if (!started || pick < 60) {
            if (started) {
                const int gap = random.bounded(100);
                realNow += gap < 20 ? 0 : gap < 75 ? 1 : gap < 85 ? 2 : 3 + random.bounded(4);
            }
            if (!started || random.bounded(100) < 35)
                clock = offsets[random.bounded(int(sizeof offsets / sizeof *offsets))];
            step = QStringLiteral("%1 %2 %3").arg(random.bounded(100) < 8 ? QStringLiteral("E") : QStringLiteral("S")).arg(realNow).arg(clock);
            started = true;
        } else if (pick < 70) {
            step = QStringLiteral("B");
        } else if (pick < 74) {
            step = QStringLiteral("Border");
        } else if (pick < 79) {
            step = QStringLiteral("Bcopy");
        } else if (pick < 84) {
            step = QStringLiteral("Bback");
        } else if (pick < 89) {
            step = QStringLiteral("Ncopy");
        } else if (pick < 94) {
            step = QStringLiteral("Nback");
        } else if (pick < 97) {
            step = QStringLiteral("N-");
        } else {
            step = QStringLiteral("Ncut");
        }
        if (playable(history.steps + QStringList{step}))
            history.steps << step;
    }
    if (random.bounded(3) == 0)
        history.steps << QStringLiteral("Tail");
    return history;
}

// The history reduced while it breaks the same way: steps left out, clocks
// set right, earlier releases' starts made this release's, the real days
// drawn together and from day 0, the keep days lowered.
// `played` holds what each history played so far broke (kept across
// reductions: many pass through the same forms).
History reduced(History history, const QString &broken, QHash<QString, QString> &played)
{
    auto stillBreaks = [&](const History &candidate) {
        if (!playable(candidate.steps))
            return false;
        const QString key = QString::number(candidate.keepDays) + QLatin1Char('|') + candidate.steps.join(QLatin1Char(','));
        auto known = played.find(key);
        if (known == played.end())
            known = played.insert(key, firstBreak(candidate));
        return known.value() == broken;
    };
    for (bool changed = true; changed;) {
        changed = false;
        for (int i = history.steps.size() - 1; i >= 0; --i) {
            History candidate = history;
            candidate.steps.removeAt(i);
            if (stillBreaks(candidate)) {
                history = candidate;
                changed = true;
            }
        }
        for (int i = 0; i < history.steps.size(); ++i) {
            const QStringList step = history.steps.at(i).split(QLatin1Char(' '));
            if (step.size() != 3)
                continue;
            int before = 0;
            for (int j = i - 1; j >= 0; --j) {
                const QStringList earlier = history.steps.at(j).split(QLatin1Char(' '));
                if (earlier.size() == 3) {
                    before = earlier.at(1).toInt();
                    break;
                }
            }
            const int realDay = step.at(1).toInt();
            QVector<QStringList> variants;
            if (step.at(0) == QLatin1String("E"))
                variants << QStringList{QStringLiteral("S"), step.at(1), step.at(2)};
            const int clock = step.at(2).toInt();
            for (int to : {0, clock > 0 ? 2 : -1, clock > 0 ? 3 : -2}) {
                if (qAbs(to) < qAbs(clock))
                    variants << QStringList{step.at(0), step.at(1), QString::number(to)};
            }
            // Later days move with it.
            for (int to : {before, before + 1}) {
                if (to >= 0 && to < realDay)
                    variants << QStringList{step.at(0), QString::number(to), step.at(2)};
            }
            for (const QStringList &variant : qAsConst(variants)) {
                History candidate = history;
                const int shift = variant.at(1).toInt() - realDay;
                candidate.steps[i] = variant.join(QLatin1Char(' '));
                for (int j = i + 1; j < candidate.steps.size() && shift != 0; ++j) {
                    QStringList later = candidate.steps.at(j).split(QLatin1Char(' '));
                    if (later.size() == 3) {
                        later[1] = QString::number(later.at(1).toInt() + shift);
                        candidate.steps[j] = later.join(QLatin1Char(' '));
                    }
                }
                if (stillBreaks(candidate)) {
                    history = candidate;
                    changed = true;
                    break;
                }
            }
        }
        for (int keep = 1; keep < history.keepDays; ++keep) {
            History candidate = history;
            candidate.keepDays = keep;
            if (stillBreaks(candidate)) {
                history = candidate;
                changed = true;
                break;
            }
        }
    }
    return history;
}

// A history's steps as a row of cleanupWithTheNoteBroken gives them.
QString historyText(const History &history)
{
    return QStringLiteral("keep %1: {\"%2\"}").arg(history.keepDays).arg(history.steps.join(QStringLiteral("\", \"")));
}

// Faults of the clean-up the histories show, each the least history that
// shows it: rows of cleanupWithTheNoteBroken, and what random histories that
// break a rule reduce to.
struct KnownFault
{
    const char *name;
    History history;
    const char *what;   // the steps, what happened and what should
};

// Why a known fault breaks the rule, shared by the rows that show it.
const char *const kEarlierDayAfterBackupNoteLost =
    "a day an earlier release logged under a clock behind after a backup goes once the note of the days written is lost or cut: it has no order line, its date is before the day the backup named, and only the note held it after that day. It should stay: only the note (or a line in its file, which the earlier release does not write) tells it apart";

const QVector<KnownFault> &knownFaults()
{
    static const QVector<KnownFault> faults = {
        {"keep 2: a real day, two days later an earlier release under a clock one behind, then ahead", {2, {"E 1 -1", "S 1 2"}},
         "the real day's log goes: two days after it a start of an earlier release under a clock one day behind begins the day after it (no order line, no begun line), and a start ahead follows; with no step back in the order, the real day counts as the second day before the step ahead, as it would for a program that ran through the night between and had its clock set ahead on the third day. It should stay while within the keep days; a begun line in the earlier release's file would tell them apart"},
        {"keep 1: ahead, an earlier release's real day, note cut, ahead", {1, {"S 0 3", "E 2 0", "Ncut", "S 2 2"}},
         "the real day's log goes: an earlier release logged it (no order line) after this release's day ahead, the note of the days written was cut, and placed by its date it counts as written before the day ahead. It should stay: only the note held it after that day"},
        {"keep 1: backup, an earlier release behind, note deleted, right", {1, {"B", "E 0 -2", "N-", "S 0 0"}},
         kEarlierDayAfterBackupNoteLost},
        {"keep 1: backup, an earlier release behind, note cut, then every day right", {1, {"B", "E 0 -2", "Ncut", "Tail"}},
         kEarlierDayAfterBackupNoteLost},
        {"keep 1: right, backup, an earlier release far behind, note deleted, then every day right", {1, {"S 0 0", "B", "E 9 -10", "N-", "Tail"}},
         kEarlierDayAfterBackupNoteLost},
    };
    return faults;
}

} // namespace

class TestLogger : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void entryHead_data();
    void entryHead();
    void categoriesGetOwnFiles();
    void minimumLevel();
    void killSwitch();
    void fileSizeCapped();
    void fileCapKeepsReserve_data();
    void fileCapKeepsReserve();
    void totalSizeCapped();
    void customOutputs();
    void stderrCopyAndFallback();
    void symlinkedLogFileNotFollowed();
    void removedLogFileNotWrittenInVain_data();
    void removedLogFileNotWrittenInVain();
    void unwritableLogSaidOnceAndCounted_data();
    void unwritableLogSaidOnceAndCounted();
    void unwritableAcrossMidnightNamesEachFile_data();
    void unwritableAcrossMidnightNamesEachFile();
    void emptyFolderDropsEverything();
    void concurrentEntriesDoNotInterleave();
    void dailyCleanup_data();
    void dailyCleanup();
    void cleanupAgainstClockJump_data();
    void cleanupAgainstClockJump();
    void cleanupAcrossClockSteps_data();
    void cleanupAcrossClockSteps();
    void rotationNotesTheDaysWritten();
    void orderLinesOfEarlierFilesAndArchives();
    void cleanupWithTheNoteBroken_data();
    void cleanupWithTheNoteBroken();
    void cleanupRandomHistories();
    void cleanupBoundedOverLongRuns_data();
    void cleanupBoundedOverLongRuns();
    void dayLogLosingItsLineKeepsItsPlace_data();
    void dayLogLosingItsLineKeepsItsPlace();
    void orderLineNeverWritesOverEntries();
    void earlierDayHeadedPastStaleCopies_data();
    void earlierDayHeadedPastStaleCopies();
    void staleHeadCopyGoesAtStart();
    void earlierDayHeadOnFullOrReadOnlyDisk();
    void earlierDayHeadKeepsAnotherWritersEntries();
    void overlappingCleanupsKeepArchivesWhole();
    void dayZippedTwiceKeepsBoth();
    void zipOnFullDiskKeepsTheLog();
    void sweepStaysInsideLogFolder();
    void sweepKeepsTheLogsSinceTheBackup();
    void clockAYearAheadBackThenADayAhead();
    void sweepRefusesWorkRoot();
    void sweepRefusesConfiguredWorkRoot();

private:
    QTemporaryDir root_;
};

void TestLogger::initTestCase()
{
    QVERIFY(root_.isValid());
    SmallFileSystem::privateMounts(); // before any thread runs
    qputenv("ALLUSERSPROFILE", root_.path().toLocal8Bit());
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    QCoreApplication::setApplicationName(kApp);
    LoggerManager::setKeepLogHandlers(true);
}

void TestLogger::cleanup()
{
    LoggerManager::releaseLog();
    LoggerManager::setOutputs(QMap<QString, LoggerManager::OutputFunction>());
    LoggerManager::setCleanAnyOldLogs(false);
}

void TestLogger::entryHead_data()
{
    QTest::addColumn<bool>("rotate");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("withSource");
    QTest::addColumn<QString>("head");   // after the time stamp
    QTest::addColumn<bool>("longForm");

    const QString source = QStringLiteral("foo.cpp").leftJustified(32) + QStringLiteral("42   ") + QStringLiteral("THREAD_ID:    ");
    QTest::newRow("warning long") << true << int(QtWarningMsg) << true << QStringLiteral("WARNING IN:     ") + source << true;
    QTest::newRow("critical long") << true << int(QtCriticalMsg) << true << QStringLiteral("CRITICAL IN:    ") + source << true;
    QTest::newRow("info long, no label") << true << int(QtInfoMsg) << true << source << true;
    QTest::newRow("warning short") << true << int(QtWarningMsg) << false << QStringLiteral("WARNING:  ") << false;
    QTest::newRow("info short, no label") << true << int(QtInfoMsg) << false << QString() << false;
    QTest::newRow("no rotation: date line") << false << int(QtWarningMsg) << false << QStringLiteral("WARNING:  ") << false;
}

void TestLogger::entryHead()
{
    QFETCH(bool, rotate);
    QFETCH(int, type);
    QFETCH(bool, withSource);
    QFETCH(QString, head);
    QFETCH(bool, longForm);

    QTemporaryDir dir;
    LoggerManager::initLog(dir.path(), 30, rotate, QtDebugMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    QMessageLogger logger(withSource ? kSource : nullptr, withSource ? 42 : 0, withSource ? "void f()" : nullptr);
    if (type == QtWarningMsg)
        logger.warning("hello");
    else if (type == QtCriticalMsg)
        logger.critical("hello");
    else
        logger.info("hello");
    LoggerManager::releaseLog();

    const QString text = readAll(logFile(dir.path(), QStringLiteral("log"), rotate));
    QVERIFY2(text.contains(QStringLiteral("Start logging")) && text.contains(QStringLiteral("Stop logging")), qPrintable(text));
    // The banners always carry the long head.
    QVERIFY(text.contains(QStringLiteral("INFO IN:")));
    QVERIFY(text.contains(QString(80, QLatin1Char('-'))));

    QString pattern = QRegularExpression::escape(head);
    if (longForm) {
        pattern += QRegularExpression::escape(threadHex().leftJustified(16)) + QStringLiteral("\n")
                   + kTab + QStringLiteral("void f\\(\\)\n") + kTab;
    }
    pattern = QStringLiteral("\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] ") + pattern + QStringLiteral("hello\n");
    if (!rotate)
        pattern = QStringLiteral("\\[\\d\\d-\\d\\d-\\d\\d\\]\n") + pattern;
    QVERIFY2(QRegularExpression(QStringLiteral("(^|\n)") + pattern).match(text).hasMatch(), qPrintable(text));
}

void TestLogger::categoriesGetOwnFiles()
{
    QTemporaryDir dir;
    LoggerManager::initLog(dir.path(), 30, true, QtDebugMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    qDebug("default debug is filtered");
    qCDebug(accessLog) << "access debug";
    // Without a source context, as a release build logs it (a Debug build
    // fills in the context, which gives the long head): the short head.
    QMessageLogger(nullptr, 0, nullptr, "default").warning("plain warning");
    LoggerManager::logMessageOutput(QtWarningMsg, QMessageLogContext(nullptr, 0, nullptr, nullptr), QStringLiteral("no category"));
    LoggerManager::releaseLog();

    const QString main = readAll(logFile(dir.path()));
    QVERIFY(main.contains(QStringLiteral("WARNING:  plain warning")));
    QVERIFY(!main.contains(QStringLiteral("default debug is filtered")));
    QVERIFY(!main.contains(QStringLiteral("access debug")));
    const QString access = readAll(logFile(dir.path(), QStringLiteral("log.access")));
    QVERIFY2(QRegularExpression(QStringLiteral("INFO( IN)?:[\\s\\S]*access debug")).match(access).hasMatch(), qPrintable(access));
    // A message without a category (QMessageLogger() gives none) goes to
    // the main file: never to a file of an empty category ("...log.").
    QVERIFY2(main.contains(QStringLiteral("no category")), qPrintable(main));
    QVERIFY(!QFile::exists(logFile(dir.path(), QStringLiteral("log."))));

    // Log files are the owner's to write and the group's to read, whatever
    // mode an earlier file of that name had; others get nothing.
    const QFileDevice::Permissions ownerWriteGroupRead = QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                         | QFileDevice::ReadUser | QFileDevice::WriteUser
                                                         | QFileDevice::ReadGroup;
    QCOMPARE(QFileInfo(logFile(dir.path())).permissions(), ownerWriteGroupRead);
    QFile::setPermissions(logFile(dir.path()), QFileInfo(logFile(dir.path())).permissions() | QFileDevice::WriteGroup
                                                   | QFileDevice::ReadOther | QFileDevice::WriteOther);
    LoggerManager::initLog(dir.path(), 30, true, QtDebugMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    qWarning("after a loose mode");
    LoggerManager::releaseLog();
    QCOMPARE(QFileInfo(logFile(dir.path())).permissions(), ownerWriteGroupRead);
}

void TestLogger::minimumLevel()
{
    QTemporaryDir dir;
    LoggerManager::initLog(dir.path(), 30, true, QtCriticalMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    qCDebug(accessLog) << "debug-dropped";
    qWarning("warning-dropped");
    qCritical("critical-kept");
    qInfo("info-kept");
    LoggerManager::releaseLog();
    const QString text = readAll(logFile(dir.path())) + readAll(logFile(dir.path(), QStringLiteral("log.access")));
    QVERIFY(!text.contains(QStringLiteral("dropped")));
    QVERIFY(text.contains(QStringLiteral("critical-kept")));
    QVERIFY(text.contains(QStringLiteral("info-kept")));
}

void TestLogger::fileSizeCapped()
{
    // A flood of entries stops at the size limit, after one entry that tells.
    QTemporaryDir dir;
    LoggerManager::setMaxFileBytes(4000);
    LoggerManager::initLog(dir.path(), 30, true, QtDebugMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    for (int i = 0; i < 500; ++i)
        qWarning("flood entry %d", i);
    LoggerManager::releaseLog();
    LoggerManager::setMaxFileBytes(LoggerManager::DEFAULT_MAX_FILE_BYTES);
    const QString text = readAll(logFile(dir.path()));
    QVERIFY2(text.size() < 4000 + 1000, qPrintable(QString::number(text.size())));
    QVERIFY(text.contains(QStringLiteral("flood entry 0\n")));
    QVERIFY(!text.contains(QStringLiteral("flood entry 499")));
    QCOMPARE(text.count(QStringLiteral("LOG FULL")), 1);
}

void TestLogger::fileCapKeepsReserve_data()
{
    // A flood of one level fills its part of the day's room; the levels
    // above it still reach the file, those at or below it do not.
    QTest::addColumn<int>("flood");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<QStringList>("dropped");
    QTest::newRow("info flood") << int(QtInfoMsg) << QStringList{"LOGIN GUESSING late", "fault late"}
                                << QStringList{"info late"};
    QTest::newRow("warning flood") << int(QtWarningMsg) << QStringList{"fault late"}
                                   << QStringList{"LOGIN GUESSING late", "info late"};
    QTest::newRow("critical flood") << int(QtCriticalMsg) << QStringList()
                                    << QStringList{"LOGIN GUESSING late", "fault late", "info late"};
}

void TestLogger::fileCapKeepsReserve()
{
    QFETCH(int, flood);
    QFETCH(QStringList, kept);
    QFETCH(QStringList, dropped);
    QTemporaryDir dir;
    LoggerManager::setMaxFileBytes(64000);
    LoggerManager::initLog(dir.path(), 30, true, QtDebugMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    for (int i = 0; i < 2000; ++i) {
        if (flood == QtInfoMsg)
            qInfo("flood entry %d", i);
        else if (flood == QtWarningMsg)
            qWarning("flood entry %d", i);
        else
            qCritical("flood entry %d", i);
    }
    qInfo("info late");
    qWarning("LOGIN GUESSING late");
    qCritical("fault late");
    LoggerManager::releaseLog();
    LoggerManager::setMaxFileBytes(LoggerManager::DEFAULT_MAX_FILE_BYTES);
    const QString text = readAll(logFile(dir.path()));
    QVERIFY2(text.size() < 64000 + 2000, qPrintable(QString::number(text.size())));
    QVERIFY(!text.contains(QStringLiteral("flood entry 1999")));
    for (const QString &line : kept)
        QVERIFY2(text.contains(line), qPrintable(line));
    for (const QString &line : dropped)
        QVERIFY2(!text.contains(line), qPrintable(line));
    // One note for each level that ran out of room.
    QCOMPARE(text.count(QStringLiteral("LOG FULL")), 3 - kept.size());
}

void TestLogger::totalSizeCapped()
{
    // The daily clean-up removes the oldest days while the program's logs
    // take more than the total limit; today's file and other files stay.
    QTemporaryDir dir;
    LoggerManager::initLog(dir.path(), 30, false, QtDebugMsg);
    const auto day = [&dir](int ago, const char *tail) {
        return dir.filePath(QDate::currentDate().addDays(-ago).toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('_')
                            + QLatin1String(tail));
    };
    const QByteArray block(1000, 'x');
    for (const QString &path : {day(0, "logtest.log"), day(9, "logtest.log.zip"), day(8, "logtest.log.zip"),
                                day(7, "logtest.log.access.zip"), day(0, "other.log")})
        writeFile(path, block);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    LoggerManager::setMaxTotalBytes(2500);
    LoggerManager::eraseOldLogs();
    LoggerManager::setMaxTotalBytes(LoggerManager::DEFAULT_MAX_TOTAL_BYTES);
    // The removal says how many files went, which, and why.
    const QString log = readAll(logFile(dir.path(), QStringLiteral("log"), false));
    QVERIFY2(log.contains(QStringLiteral("LOG FOLDER FULL: the logs took more than 2500 bytes; removed the oldest 2 files: %1, %2")
                              .arg(QFileInfo(day(9, "logtest.log.zip")).fileName(), QFileInfo(day(8, "logtest.log.zip")).fileName())),
             qPrintable(log));
    QVERIFY(QFile::exists(day(0, "logtest.log")));
    QVERIFY(QFile::exists(day(7, "logtest.log.access.zip")));
    QVERIFY(!QFile::exists(day(8, "logtest.log.zip")));
    QVERIFY(!QFile::exists(day(9, "logtest.log.zip")));
    QVERIFY(QFile::exists(day(0, "other.log")));
    LoggerManager::releaseLog();
}

void TestLogger::killSwitch()
{
    QTemporaryDir dir;
    writeFile(dir.filePath(LoggerManager::KILL_SWITCH));
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE | LoggerManager::OUT_STDERR);
    StderrCapture err;
    LoggerManager::initLog(dir.path(), 30, true, QtDebugMsg);
    QCOMPARE(int(LoggerManager::debugOuts()), 0);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    QCOMPARE(int(LoggerManager::debugOuts()), 0);
    qWarning("must not appear");
    LoggerManager::releaseLog();
    QVERIFY(!readAll(logFile(dir.path())).contains(QStringLiteral("must not appear")));
    QVERIFY(!err.text().contains(QStringLiteral("must not appear")));

    // Removing the switch takes effect at the next setDebugOuts.
    LoggerManager::initLog(dir.path(), 30, true, QtDebugMsg);
    QFile::remove(dir.filePath(LoggerManager::KILL_SWITCH));
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    qWarning("now it does");
    LoggerManager::releaseLog();
    QVERIFY(readAll(logFile(dir.path())).contains(QStringLiteral("now it does")));
}

void TestLogger::customOutputs()
{
    QTemporaryDir dir;
    LoggerManager::initLog(dir.path(), 30, true, QtCriticalMsg);
    LoggerManager::setDebugOuts({});
    QStringList first;
    QStringList second;
    LoggerManager::setOutputs(QStringLiteral("custom"), [&first](QtMsgType, const QMessageLogContext &, const QString &m) {
        // Called outside the logger's lock: logging from here must not block.
        qWarning("from inside a custom output");
        first << m;
    });
    LoggerManager::setOutputs(QStringLiteral("custom"), [&second](QtMsgType, const QMessageLogContext &, const QString &m) {
        second << m;
    });
    QCOMPARE(LoggerManager::outputs().size(), 1);
    // Whatever the outputs and the minimum level, the category's own output gets it.
    qCDebug(customLog) << "one";
    QCOMPARE(first, QStringList{QStringLiteral("one")});
    QVERIFY(second.isEmpty());

    LoggerManager::removeOutput(QStringLiteral("custom"));
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    qCCritical(customLog) << "two";
    LoggerManager::releaseLog();
    QCOMPARE(first.size(), 1);
    QVERIFY(readAll(logFile(dir.path(), QStringLiteral("log.custom"))).contains(QStringLiteral("two")));
}

void TestLogger::stderrCopyAndFallback()
{
    QTemporaryDir dir;
    {
        StderrCapture err;
        LoggerManager::initLog(dir.path(), 30, true, QtDebugMsg);
        LoggerManager::setDebugOuts(LoggerManager::OUT_FILE | LoggerManager::OUT_STDERR);
        QMessageLogger(nullptr, 0, nullptr, "default").warning("both places");
        LoggerManager::releaseLog();
        QVERIFY(err.text().contains(QStringLiteral("WARNING:  both places")));
        QVERIFY(readAll(logFile(dir.path())).contains(QStringLiteral("both places")));
    }
    {
        // A log folder that cannot exist (a file is in the way): entries go to standard error.
        const QString blocked = dir.filePath(QStringLiteral("blocked"));
        writeFile(blocked);
        StderrCapture err;
        LoggerManager::initLog(blocked, 30, true, QtDebugMsg);
        LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
        qWarning("fallback entry");
        LoggerManager::releaseLog();
        const QString text = err.text();
        QVERIFY2(text.contains(QStringLiteral("fallback entry")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("Start logging")));
    }
}

void TestLogger::symlinkedLogFileNotFollowed()
{
    QTemporaryDir dir;
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("victim"));
    writeFile(target, "untouched");
    QVERIFY(QFile::link(target, logFile(dir.path(), QStringLiteral("log"), false)));

    StderrCapture err;
    LoggerManager::initLog(dir.path(), 30, false, QtDebugMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    qWarning("redirected");
    LoggerManager::releaseLog();
    QCOMPARE(readAll(target), QStringLiteral("untouched"));
    QVERIFY(err.text().contains(QStringLiteral("redirected")));
}

void TestLogger::removedLogFileNotWrittenInVain_data()
{
    QTest::addColumn<bool>("removeFolder");
    QTest::newRow("file removed: made again") << false;
    QTest::newRow("folder removed: standard error") << true;
}

void TestLogger::removedLogFileNotWrittenInVain()
{
    // A kept output must not go on writing into a file that is no longer in
    // the folder: nobody could ever read those entries.
    QFETCH(bool, removeFolder);
    QTemporaryDir parent;
    const QString dir = parent.filePath(QStringLiteral("logs"));
    LoggerManager::initLog(dir, 30, true, QtDebugMsg);
    LoggerManager::setKeepLogHandlers(true);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    qWarning("before removal");
    QVERIFY(readAll(logFile(dir)).contains(QStringLiteral("before removal")));
    if (removeFolder)
        QVERIFY(QDir(dir).removeRecursively());
    else
        QVERIFY(QFile::remove(logFile(dir)));

    StderrCapture err;
    qWarning("after removal");
    const QString errText = err.text();
    if (removeFolder) {
        QVERIFY2(errText.contains(QStringLiteral("after removal")), qPrintable(errText));
    } else {
        QVERIFY(readAll(logFile(dir)).contains(QStringLiteral("after removal")));
        QVERIFY(!errText.contains(QStringLiteral("after removal")));
    }
}

void TestLogger::unwritableLogSaidOnceAndCounted_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("said");   // the system's words in the one LOG line
    QTest::addColumn<bool>("keep");      // the output kept open between entries
    QTest::addColumn<QString>("category"); // whose file: the main log, or a category's (the access log)

    const QString main = QStringLiteral("default");
    QTest::newRow("folder removed") << "folder removed" << "no such file or directory" << true << main;
    QTest::newRow("file replaced by a folder") << "file replaced by a folder" << "is a directory" << true << main;
    QTest::newRow("/dev/full linked in the file's place") << "link to /dev/full"
                                                          << "a symbolic link is in the file's place" << true << main;
    QTest::newRow("file size limit reached") << "size limit" << "file too large" << true << main;
    QTest::newRow("access log: file size limit reached") << "size limit" << "file too large" << true << "access";
    QTest::newRow("read-only folder") << "read-only folder" << "permission denied" << false << main;
    // These need root (a small file system in a mount namespace of the test's own).
    QTest::newRow("full file system") << "full" << "no space left on device" << true << main;
    QTest::newRow("access log: full file system") << "full" << "no space left on device" << true << "access";
    QTest::newRow("read-only file system") << "read-only" << "read-only file system" << false << main;
}

// A log file that cannot take entries loses none silently: the fault is
// said once on standard error naming the file and the system's error, the
// entries are copied there and counted, and once the file takes entries
// again its first entry says how many are missing and between which times.
void TestLogger::unwritableLogSaidOnceAndCounted()
{
    QFETCH(QString, fault);
    QFETCH(QString, said);
    QFETCH(bool, keep);
    QFETCH(QString, category);
    const QByteArray categoryName = category.toLatin1();
    const auto entry = [&categoryName](const QByteArray &text) {
        QMessageLogger(nullptr, 0, nullptr, categoryName.constData()).warning("%s", text.constData());
    };
    QTemporaryDir parent;
    const QString dir = parent.filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkpath(dir));
    std::unique_ptr<SmallFileSystem> small;
    if (fault == QLatin1String("full") || fault == QLatin1String("read-only")) {
        if (!SmallFileSystem::privateMounts())
            QSKIP("needs root and a private mount namespace");
        small.reset(new SmallFileSystem(dir, "256k"));
        QVERIFY(small->mounted());
    }
    if (fault == QLatin1String("read-only folder") && ::geteuid() == 0)
        QSKIP("root writes into a read-only folder");
    const QString file =
        logFile(dir, category == QLatin1String("default") ? QStringLiteral("log") : QStringLiteral("log.") + category);
    LoggerManager::setKeepLogHandlers(keep);
    LoggerManager::initLog(dir, 30, true, QtDebugMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    // Larger than all said on standard error below (the size limit holds for it too).
    entry("before the fault " + QByteArray(65536, 'b'));
    QVERIFY(readAll(file).contains(QStringLiteral("before the fault")));

    struct rlimit sizeLimit;
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &sizeLimit) == 0);
    // Whatever fails below, the next tests find the process and the logger as they were.
    const QByteArray folder = QFile::encodeName(dir);
    const std::shared_ptr<void> putBack(nullptr, [&](void *) {
        ::setrlimit(RLIMIT_FSIZE, &sizeLimit);
        ::chmod(folder.constData(), 0700);
        LoggerManager::setKeepLogHandlers(true);
    });
    if (fault == QLatin1String("folder removed")) {
        QVERIFY(QDir(dir).removeRecursively());
    } else if (fault == QLatin1String("file replaced by a folder")) {
        QVERIFY(QFile::remove(file));
        QVERIFY(QDir().mkdir(file));
    } else if (fault == QLatin1String("link to /dev/full")) {
        QVERIFY(QFile::remove(file));
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), file));
    } else if (fault == QLatin1String("size limit")) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit reached = sizeLimit;
        reached.rlim_cur = rlim_t(QFileInfo(file).size());
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &reached) == 0);
    } else if (fault == QLatin1String("read-only folder")) {
        QVERIFY(QFile::remove(file));
        QVERIFY(::chmod(folder.constData(), 0500) == 0);
    } else {
        QVERIFY(small->fault(fault));
    }

    QString errText;
    {
        StderrCapture err;
        // Each larger than a page: a full file system has no room left in the
        // file's last page for it either (a cut entry stops inside the padding).
        const QByteArray padding(5000, 'p');
        for (int i = 1; i <= 3; ++i)
            entry(padding + " missed entry " + QByteArray::number(i));
        errText = err.text();
    }
    if (fault == QLatin1String("size limit"))
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &sizeLimit) == 0);
    const QString logLine = QStringLiteral("LOG %1 : ").arg(file);
    QCOMPARE(errText.count(logLine), 1);
    QVERIFY2(errText.contains(logLine + said), qPrintable(errText));
    QVERIFY2(errText.contains(QStringLiteral("missed entry 3")), qPrintable(errText));
    if (!QFileInfo(file).isSymLink())   // (/dev/full reads as endless zeros)
        QVERIFY(!readAll(file).contains(QStringLiteral("missed entry")));

    if (fault == QLatin1String("folder removed")) {
        QVERIFY(QDir().mkpath(dir));
    } else if (fault == QLatin1String("file replaced by a folder")) {
        QVERIFY(QDir().rmdir(file));
    } else if (fault == QLatin1String("link to /dev/full")) {
        QVERIFY(QFile::remove(file));
    } else if (fault == QLatin1String("read-only folder")) {
        QVERIFY(::chmod(folder.constData(), 0700) == 0);
    } else if (small) {
        QVERIFY(small->mend(fault));
    }
    {
        StderrCapture err;
        entry("after the fault");
        errText = err.text();
    }
    QCOMPARE(errText.count(logLine), 1);
    QVERIFY2(errText.contains(logLine + QStringLiteral("writable again (") + said), qPrintable(errText));
    const QString text = readAll(file);
    const QRegularExpression note(QStringLiteral("\\[[0-9:.]+\\] WARNING IN: +\\S+ +\\d+ +THREAD_ID: +\\S+ +\\n +deliver\\n +"
                                                 "LOG \\S+ : writable again \\(%1[^\\n]* is over\\); 3 entries between "
                                                 "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} and "
                                                 "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} could not be written to it")
                                      .arg(QRegularExpression::escape(said)));
    const QRegularExpressionMatch found = note.match(text);
    QVERIFY2(found.hasMatch(), qPrintable(text.right(800)));
    QVERIFY(text.indexOf(QStringLiteral("after the fault")) > found.capturedEnd());
    QCOMPARE(text.count(QStringLiteral("writable again")), 1);
}

void TestLogger::unwritableAcrossMidnightNamesEachFile_data()
{
    QTest::addColumn<int>("lostBefore"); // entries lost on the first day
    QTest::addColumn<int>("lostAfter");  // and on the next, before the folder is back
    QTest::newRow("lost before midnight, back after it") << 3 << 0;
    QTest::newRow("lost on both days") << 3 << 1;
}

// The log folder gone before midnight and back after it: the next day's
// file takes entries again, and its note names the file each lost entry
// was meant for (the day before's is another file), never "it" for both.
// The day changes as the clock is read in another time zone: 12 hours
// behind UTC, then 12 hours ahead, always a day apart.
void TestLogger::unwritableAcrossMidnightNamesEachFile()
{
    QFETCH(int, lostBefore);
    QFETCH(int, lostAfter);
    const QByteArray zone = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    const std::shared_ptr<void> putBack(nullptr, [&](void *) {
        if (hadZone)
            qputenv("TZ", zone);
        else
            qunsetenv("TZ");
        ::tzset();
    });
    qputenv("TZ", "UTC+12");
    ::tzset();
    QTemporaryDir parent;
    const QString dir = parent.filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkpath(dir));
    LoggerManager::initLog(dir, 30, true, QtDebugMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    qWarning("before the fault");
    const QString firstDay = logFile(dir);
    QVERIFY(readAll(firstDay).contains(QStringLiteral("before the fault")));

    QString errText;
    {
        StderrCapture err;
        QVERIFY(QDir(dir).removeRecursively());
        for (int i = 1; i <= lostBefore; ++i)
            qWarning("missed on the first day %d", i);
        qputenv("TZ", "UTC-12");
        ::tzset();
        for (int i = 1; i <= lostAfter; ++i)
            qWarning("missed on the next day %d", i);
        QVERIFY(QDir().mkpath(dir));
        qWarning("after the fault");
        errText = err.text();
    }
    const QString nextDay = logFile(dir);
    QVERIFY2(nextDay != firstDay, qPrintable(nextDay));
    const QString moment = QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}");
    QString lost = QStringLiteral("%1 entries between %2 and %2 could not be written to %3")
                       .arg(QString::number(lostBefore), moment, QRegularExpression::escape(firstDay));
    if (lostAfter > 0)
        lost += QStringLiteral(", 1 entry between %1 and %1 to it").arg(moment);
    const QRegularExpression note(QStringLiteral("LOG %1 : writable again \\(no such file or directory[^\\n]* is over\\); "
                                                 "%2 \\(each was copied to standard error\\)\\n")
                                      .arg(QRegularExpression::escape(nextDay), lost));
    QVERIFY2(note.match(readAll(nextDay)).hasMatch(), qPrintable(readAll(nextDay)));
    QVERIFY2(note.match(errText).hasMatch(), qPrintable(errText));
    QVERIFY(readAll(nextDay).contains(QStringLiteral("after the fault")));
}

void TestLogger::emptyFolderDropsEverything()
{
    StderrCapture err;
    LoggerManager::initLog(QString(), 30, true, QtDebugMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE | LoggerManager::OUT_STDERR);
    qWarning("dropped entirely");
    QTemporaryDir dir;
    LoggerManager::initLog(dir.path(), 0, true, QtDebugMsg);
    qWarning("dropped too");
    LoggerManager::releaseLog();
    const QString text = err.text();
    QVERIFY(!text.contains(QStringLiteral("dropped")));
    QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

void TestLogger::concurrentEntriesDoNotInterleave()
{
    QTemporaryDir dir;
    LoggerManager::initLog(dir.path(), 30, true, QtDebugMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    const int threads = 4;
    const int perThread = 200;
    QList<int> ids;
    for (int t = 0; t < threads; ++t)
        ids << t;
    QtConcurrent::blockingMap(ids, [](int t) {
        for (int i = 0; i < perThread; ++i)
            QMessageLogger(kSource, 7, "worker").warning("entry t=%d i=%d", t, i);
    });
    LoggerManager::releaseLog();

    const QStringList lines = readAll(logFile(dir.path())).split(QLatin1Char('\n'));
    int entries = 0;
    for (int i = 0; i < lines.size(); ++i) {
        if (!lines.at(i).startsWith(kTab + QStringLiteral("entry t=")))
            continue;
        ++entries;
        QVERIFY(i >= 2);
        QCOMPARE(lines.at(i - 1), kTab + QStringLiteral("worker"));
        QVERIFY2(lines.at(i - 2).contains(QStringLiteral("WARNING IN:")), qPrintable(lines.at(i - 2)));
    }
    QCOMPARE(entries, threads * perThread);
}

void TestLogger::dailyCleanup_data()
{
    QTest::addColumn<int>("keepDays");
    QTest::addColumn<int>("ageDays");
    QTest::addColumn<QString>("tail");      // file name after "<date>_"
    QTest::addColumn<QString>("outcome");   // kept, zipped, deleted

    QTest::newRow("yesterday kept") << 3 << 1 << "logtest.log" << "kept";
    QTest::newRow("two days zipped") << 3 << 2 << "logtest.log" << "zipped";
    QTest::newRow("category file zipped") << 30 << 4 << "logtest.log.access" << "zipped";
    QTest::newRow("keep period over") << 3 << 3 << "logtest.log" << "deleted";
    QTest::newRow("old archive deleted") << 3 << 3 << "logtest.log.zip" << "deleted";
    QTest::newRow("archive not zipped again") << 30 << 3 << "logtest.log.zip" << "kept";
    QTest::newRow("five days zipped") << 30 << 5 << "logtest.log" << "zipped";
    QTest::newRow("six days zipped") << 30 << 6 << "logtest.log" << "zipped";
    QTest::newRow("a month zipped") << 60 << 31 << "logtest.log" << "zipped";
    QTest::newRow("keep 2 never zips") << 2 << 2 << "logtest.log" << "deleted";
    QTest::newRow("other program") << 3 << 10 << "other.log" << "kept";
    QTest::newRow("undated name") << 3 << -1 << "logtest.log.old" << "kept";
}

void TestLogger::dailyCleanup()
{
    QFETCH(int, keepDays);
    QFETCH(int, ageDays);
    QFETCH(QString, tail);
    QFETCH(QString, outcome);

    QTemporaryDir dir;
    // Without rotation no clean-up runs in the background; it is run here.
    LoggerManager::initLog(dir.path(), keepDays, false, QtDebugMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    // The folder as a program that runs every day leaves it: yesterday's
    // log is there, and the archives of the days between it and the file
    // (without them, the logs would cover fewer days, as after a clock
    // stepped ahead, and nothing would be removed yet).
    writeFile(dir.filePath(QDate::currentDate().addDays(-1).toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("_logtest.log")));
    for (int ago = 2; ago < ageDays; ++ago)
        writeFile(dir.filePath(QDate::currentDate().addDays(-ago).toString(QStringLiteral("yyyy-MM-dd"))
                               + QStringLiteral("_logtest.log.zip")));
    const QString prefix = ageDays < 0 ? QStringLiteral("notadate")
                                       : QDate::currentDate().addDays(-ageDays).toString(QStringLiteral("yyyy-MM-dd"));
    const QString name = prefix + QLatin1Char('_') + tail;
    const QString path = dir.filePath(name);
    writeFile(path, "log content");
    // As a file put back from a backup may be: open to everyone.
    QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions(0x6666)));
    LoggerManager::eraseOldLogs();

    const QString archive = path + QStringLiteral(".zip");
    if (outcome == QLatin1String("kept")) {
        QVERIFY(QFile::exists(path));
        QVERIFY(!QFile::exists(archive));
        // An earlier day's file of this program is closed to others; a
        // file of another program, or undated, is not the logger's.
        const QFileDevice::Permissions closed = QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                | QFileDevice::ReadUser | QFileDevice::WriteUser
                                                | QFileDevice::ReadGroup;
        if (ageDays >= 1 && tail.startsWith(QLatin1String("logtest")))
            QCOMPARE(QFileInfo(path).permissions(), closed);
        else
            QCOMPARE(QFileInfo(path).permissions(), QFileDevice::Permissions(0x6666));
    } else if (outcome == QLatin1String("deleted")) {
        QVERIFY(!QFile::exists(path));
        QVERIFY(!QFile::exists(archive));
        // The removal says how many files went and why.
        const QString log = readAll(logFile(dir.path(), QStringLiteral("log"), false));
        QVERIFY2(log.contains(QStringLiteral("LOGS REMOVED: 1 file of logtest dated %1 to %1: older than the %2 days kept")
                                  .arg(prefix)
                                  .arg(keepDays)),
                 qPrintable(log));
    } else {
        QVERIFY(!QFile::exists(path));
        const QString log = readAll(logFile(dir.path(), QStringLiteral("log"), false));
        QVERIFY2(log.contains(QStringLiteral("LOGS ZIPPED: 1 file of logtest from before yesterday zipped")), qPrintable(log));
        QFile zip(archive);
        QVERIFY(zip.open(QIODevice::ReadOnly));
        const QByteArray head = zip.read(30 + name.size());
        QVERIFY(head.startsWith("PK\x03\x04"));
        // The archive holds the file under its bare name, and is as closed
        // as the log file was.
        QCOMPARE(head.mid(30), name.toUtf8());
        QCOMPARE(QFileInfo(archive).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    }
}

void TestLogger::cleanupAgainstClockJump_data()
{
    // Logs of the program for days `first` to `last` before the clock's day
    // (archives, so that nothing is zipped), and of the day `ahead` days
    // before it (a start under a clock stepped ahead, 0: none), 30 days
    // kept; the last backup (its note) saw the logs end `backupAgo` days
    // before the clock's day (-1: no backup).
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<int>("ahead");
    QTest::addColumn<int>("backupAgo");
    QTest::addColumn<int>("removed");          // the oldest ones
    QTest::addColumn<int>("keptByClock");      // older than 30 days by the clock, kept
    QTest::addColumn<int>("keptSinceBackup");  // old by the clock and the logs, kept for the backup
    // Every day logged up to yesterday: what is 30 days old goes.
    QTest::newRow("normal aging") << 35 << 1 << 0 << -1 << 6 << 0 << 0;
    QTest::newRow("nothing due") << 29 << 1 << 0 << -1 << 0 << 0 << 0;
    // The clock stepped 40 days ahead of the last log (29 days of logs):
    // the day after that log would have removed none, and none goes.
    QTest::newRow("clock 40 days ahead") << 68 << 40 << 0 << -1 << 0 << 29 << 0;
    // 30 days of logs: the day after the last one removes the oldest only.
    QTest::newRow("clock 40 days ahead, one day due") << 69 << 40 << 0 << -1 << 1 << 29 << 0;
    // A second start under the clock 40 days ahead (the first one logged
    // yesterday, as the clock has it): 30 days of real logs up to the
    // real day (41 days ago); the day logged under the clock and today
    // count as two days, so the two oldest go, and the real day's logs and
    // the 27 before them stay.
    QTest::newRow("second start 41 days ahead") << 70 << 41 << 1 << -1 << 2 << 28 << 0;
    // The same with a backup that saw the logs end 69 days ago: from that
    // day on they stay.
    QTest::newRow("second start 41 days ahead, backup then") << 70 << 41 << 1 << 69 << 1 << 28 << 1;
    // The clock right again: the days a backup saw stay however old.
    QTest::newRow("normal aging, backup 33 days ago") << 35 << 1 << 0 << 33 << 2 << 0 << 4;
}

void TestLogger::cleanupAgainstClockJump()
{
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(int, ahead);
    QFETCH(int, backupAgo);
    QFETCH(int, removed);
    QFETCH(int, keptByClock);
    QFETCH(int, keptSinceBackup);

    const QDate today(2027, 3, 10);
    QTemporaryDir dir;
    LoggerManager::initLog(dir.path(), 30, false, QtDebugMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    auto day = [&today](int ago) { return today.addDays(-ago).toString(QStringLiteral("yyyy-MM-dd")); };
    auto name = [&day](int ago) { return day(ago) + QStringLiteral("_logtest.log.zip"); };
    for (int ago = first; ago >= last; --ago)
        writeFile(dir.filePath(name(ago)));
    if (ahead > 0)
        writeFile(dir.filePath(name(ahead)));
    if (backupAgo >= 0)
        writeFile(dir.filePath(QStringLiteral(".last-backup")),
                  QStringLiteral("%1 other\n%2 logtest\n").arg(day(0), day(backupAgo)).toUtf8());
    LoggerManager::eraseOldLogsAsOf(today);
    LoggerManager::releaseLog();

    for (int ago = first; ago >= last; --ago)
        QVERIFY2(QFile::exists(dir.filePath(name(ago))) == (ago <= first - removed), qPrintable(name(ago)));
    if (ahead > 0)
        QVERIFY(QFile::exists(dir.filePath(name(ahead))));
    const QString log = readAll(logFile(dir.path(), QStringLiteral("log"), false));
    if (removed > 0) {
        const QString line = QStringLiteral("LOGS REMOVED: %1 of logtest dated %2 to %3: older than the 30 days kept")
                                 .arg(removed == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(removed),
                                      day(first), day(first - removed + 1));
        QVERIFY2(log.contains(line), qPrintable(log));
    } else {
        QVERIFY2(!log.contains(QStringLiteral("LOGS REMOVED")), qPrintable(log));
    }
    if (keptByClock > 0) {
        // Nothing goes silently: the line says what stays, and why.
        const QString line = QStringLiteral("LOGS KEPT: the clock says 2027-03-10, but the logs of logtest end at %1: "
                                            "%2 files older than the 30 days kept by the clock stay, as the logs show "
                                            "fewer than 30 days after each")
                                 .arg(day(ahead > 0 ? ahead : last))
                                 .arg(keptByClock);
        QVERIFY2(log.contains(line), qPrintable(log));
    } else {
        QVERIFY2(!log.contains(QStringLiteral("LOGS KEPT: the clock says")), qPrintable(log));
    }
    if (keptSinceBackup > 0) {
        const QString line = QStringLiteral("LOGS KEPT: %1 of logtest older than the 30 days kept stay: they are from "
                                            "%2 on, the logs since the last backup")
                                 .arg(keptSinceBackup == 1 ? QStringLiteral("1 file")
                                                           : QStringLiteral("%1 files").arg(keptSinceBackup),
                                      day(backupAgo));
        QVERIFY2(log.contains(line), qPrintable(log));
    } else {
        QVERIFY2(!log.contains(QStringLiteral("since the last backup")), qPrintable(log));
    }
}

void TestLogger::cleanupAcrossClockSteps_data()
{
    // Logs of 35 real days up to the real day R (archives, the day before
    // and R itself as files), then starts under clocks `starts` days ahead
    // of R (behind: below 0), all on the real day R, each logging its own
    // day and cleaning up; the last backup saw the logs end `backupAgo`
    // days before R (-1: no backup). Whatever the clock, R's log, each
    // start's own log and the logs since the backup stay; `kept` of the 35
    // days before R stay (the newest), the rest go.
    QTest::addColumn<int>("keepDays");
    QTest::addColumn<QVector<int>>("starts");
    QTest::addColumn<int>("backupAgo");
    QTest::addColumn<int>("kept");
    QTest::addColumn<int>("outOfOrder");   // "LOGS OUT OF ORDER" lines
    QTest::addColumn<bool>("keptAsTheDay"); // R due by the clock and the logs, kept as the day's logs
    QTest::newRow("keep 1: a day ahead, then right") << 1 << QVector<int>{1, 0} << -1 << 0 << 1 << true;
    QTest::newRow("keep 1: 40 days ahead, then right, then right") << 1 << QVector<int>{40, 0, 0} << -1 << 0 << 1 << true;
    QTest::newRow("keep 1: 40 days behind, then right") << 1 << QVector<int>{-40, 0} << -1 << 0 << 1 << false;
    QTest::newRow("keep 1: two starts 40 days ahead") << 1 << QVector<int>{40, 40} << -1 << 0 << 0 << true;
    QTest::newRow("keep 1: starts 40 and 41 days ahead") << 1 << QVector<int>{40, 41} << -1 << 0 << 0 << true;
    QTest::newRow("keep 1: a day ahead and right, twice") << 1 << QVector<int>{1, 0, 1, 0} << -1 << 0 << 2 << true;
    QTest::newRow("keep 1: starts 40 and 41 days ahead, backup") << 1 << QVector<int>{40, 41} << 3 << 3 << 0 << false;
    QTest::newRow("keep 2: a day ahead, then right") << 2 << QVector<int>{1, 0} << -1 << 0 << 1 << false;
    QTest::newRow("keep 2: starts 40 and 41 days ahead, then right") << 2 << QVector<int>{40, 41, 0} << -1 << 0 << 1 << true;
    QTest::newRow("keep 2: 40 days behind, then right, backup") << 2 << QVector<int>{-40, 0} << 3 << 3 << 1 << false;
    QTest::newRow("keep 30: 40 days ahead, then right") << 30 << QVector<int>{40, 0} << -1 << 28 << 1 << false;
    QTest::newRow("keep 30: 40 days behind, then right") << 30 << QVector<int>{-40, 0} << -1 << 29 << 1 << false;
    QTest::newRow("keep 30: starts 40 and 41 days ahead") << 30 << QVector<int>{40, 41} << -1 << 27 << 0 << false;
    QTest::newRow("keep 30: 40 days ahead, then right, backup") << 30 << QVector<int>{40, 0} << 3 << 28 << 1 << false;
}

void TestLogger::cleanupAcrossClockSteps()
{
    QFETCH(int, keepDays);
    QFETCH(QVector<int>, starts);
    QFETCH(int, backupAgo);
    QFETCH(int, kept);
    QFETCH(int, outOfOrder);
    QFETCH(bool, keptAsTheDay);

    const QDate real(2027, 3, 10);
    QTemporaryDir dir;
    auto day = [&real](int offset) { return real.addDays(offset).toString(QStringLiteral("yyyy-MM-dd")); };
    // A day's log is there as a file or an archive.
    auto logged = [&dir, &day](int offset) {
        return !QDir(dir.path()).entryList({day(offset) + QStringLiteral("_logtest.log*")}, QDir::Files).isEmpty();
    };
    for (int ago = 35; ago >= 0; --ago)
        writeFile(dir.filePath(day(-ago) + (ago >= 2 ? QStringLiteral("_logtest.log.zip") : QStringLiteral("_logtest.log"))));
    if (backupAgo >= 0)
        writeFile(dir.filePath(QStringLiteral(".last-backup")), QStringLiteral("%1 logtest\n").arg(day(-backupAgo)).toUtf8());
    LoggerManager::initLog(dir.path(), keepDays, false, QtDebugMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    for (int i = 0; i < starts.size(); ++i) {
        QFile own(dir.filePath(day(starts.at(i)) + QStringLiteral("_logtest.log")));
        QVERIFY(own.open(QIODevice::Append));
        own.write("a start\n");
        own.close();
        LoggerManager::eraseOldLogsAsOf(real.addDays(starts.at(i)));
        const QString when = QStringLiteral("start %1 (%2)").arg(i + 1).arg(starts.at(i));
        QVERIFY2(logged(0), qPrintable(when + QStringLiteral(": the real day's log is gone")));
        for (int j = 0; j <= i; ++j)
            QVERIFY2(logged(starts.at(j)), qPrintable(when + QStringLiteral(": the log of start %1 is gone").arg(j + 1)));
        for (int ago = backupAgo; ago >= 1; --ago)
            QVERIFY2(logged(-ago), qPrintable(when + QStringLiteral(": a log since the backup is gone: ") + day(-ago)));
    }
    LoggerManager::releaseLog();
    for (int ago = 35; ago >= 1; --ago)
        QVERIFY2(logged(-ago) == (ago <= kept), qPrintable(day(-ago)));
    const QString log = readAll(logFile(dir.path(), QStringLiteral("log"), false));
    QCOMPARE(log.count(QStringLiteral("LOGS OUT OF ORDER: the logs of logtest dated ")), outOfOrder);
    QCOMPARE(log.contains(QStringLiteral("stay: they are of %1, the day the program logged last before").arg(day(0))),
             keptAsTheDay);
}

// With rotation the logger notes each day as it begins that day's file:
// at its start and at the first entry of a new day, the clock stepped a day
// ahead and back again (read in another time zone: 12 hours behind UTC,
// then 12 hours ahead). The day written under the clock ahead is then
// dated later than the day written after it: said once, and kept.
void TestLogger::rotationNotesTheDaysWritten()
{
    const QByteArray zone = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    const std::shared_ptr<void> putBack(nullptr, [&](void *) {
        if (hadZone)
            qputenv("TZ", zone);
        else
            qunsetenv("TZ");
        ::tzset();
    });
    qputenv("TZ", "UTC+12");
    ::tzset();
    const QString first = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    QTemporaryDir dir;
    LoggerManager::initLog(dir.path(), 1, true, QtDebugMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    // The start's clean-up over before the clock moves: run under the clock
    // ahead, its own entry would begin that day from its thread, and the
    // note would take the day a moment after the entry below looked.
    QThreadPool::globalInstance()->waitForDone();
    const QString note = dir.filePath(QStringLiteral(".written-logtest"));
    QCOMPARE(readAll(note), first + QLatin1Char('\n'));
    QCOMPARE(QFileInfo(note).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    qputenv("TZ", "UTC-12");
    ::tzset();
    const QString ahead = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    QVERIFY(ahead != first);
    qWarning("under the clock ahead");
    QCOMPARE(readAll(note), first + QLatin1Char('\n') + ahead + QLatin1Char('\n'));
    qputenv("TZ", "UTC+12");
    ::tzset();
    qWarning("the clock right again");
    // (the start's own clean-up, run beside, may have said it already)
    QCOMPARE(readAll(note).remove(QStringLiteral(" said")), ahead + QLatin1Char('\n') + first + QLatin1Char('\n'));
    for (int run = 0; run < 2; ++run)
        LoggerManager::eraseOldLogs();
    LoggerManager::releaseLog();
    QVERIFY(QFile::exists(dir.filePath(first + QStringLiteral("_logtest.log"))));
    QVERIFY(QFile::exists(dir.filePath(ahead + QStringLiteral("_logtest.log"))));
    const QString log = readAll(dir.filePath(first + QStringLiteral("_logtest.log")));
    QCOMPARE(log.count(QStringLiteral("LOGS OUT OF ORDER: the logs of logtest dated %1 were written before its logs "
                                      "dated %2")
                           .arg(ahead, first)),
             1);
    QCOMPARE(readAll(note), ahead + QStringLiteral(" said\n") + first + QLatin1Char('\n'));
    // The files hold the same order: each day's main file begins with the
    // number it was begun at last, the first day's rewritten in place, and
    // how it was begun then: the day after at an entry as at a midnight,
    // the day before by the clock (the first day was begun at the start).
    QVERIFY2(log.startsWith(QStringLiteral("LOG ORDER 0000000003\nLOG BEGUN BY CLOCK\n\n")), qPrintable(log.left(200)));
    QVERIFY(log.contains(QStringLiteral("Start logging")) && log.contains(QStringLiteral("the clock right again")));
    QVERIFY(readAll(dir.filePath(ahead + QStringLiteral("_logtest.log")))
                .startsWith(QStringLiteral("LOG ORDER 0000000002\nLOG BEGUN MIDNIGHT\n[")));
}

void TestLogger::orderLinesOfEarlierFilesAndArchives()
{
    // A day's file an earlier release began (entries, no order line) gets
    // its lines before its entries when the day is begun again, its entries
    // kept whole and never written over; one begun with its order line
    // alone gets its new number, no begun line. An archived day's line
    // still counts, so that the next day begun is numbered after it, and
    // the clean-up places it.
    const QDate real(2027, 3, 10);
    auto name = [&real](int offset) { return real.addDays(offset).toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("_logtest.log"); };
    QTemporaryDir dir;
    writeFile(dir.filePath(name(-1)), "an entry of an earlier release\n");
    LoggerManager::noteDayBegun(dir.path(), real.addDays(-1), LoggerManager::BEGUN_BY_CLOCK);
    QCOMPARE(readAll(dir.filePath(name(-1))),
             QStringLiteral("LOG ORDER 0000000001\nLOG BEGUN BY CLOCK\nan entry of an earlier release\n"));
    QCOMPARE(QFileInfo(dir.filePath(name(-1))).permissions() & (QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
             QFile::Permissions());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral(".head")), QStringList());
    LoggerManager::noteDayBegun(dir.path(), real.addDays(40));
    LoggerManager::noteDayBegun(dir.path(), real);
    LoggerManager::noteDayBegun(dir.path(), real.addDays(40));   // begun again: the highest
    QCOMPARE(readAll(dir.filePath(name(40))).left(21), QStringLiteral("LOG ORDER 0000000004\n"));
    QVERIFY(JlCompress::compressFile(dir.filePath(name(40)) + QStringLiteral(".zip"), dir.filePath(name(40))));
    QVERIFY(QFile::remove(dir.filePath(name(40))));
    LoggerManager::noteDayBegun(dir.path(), real.addDays(1));
    QCOMPARE(readAll(dir.filePath(name(1))).left(21), QStringLiteral("LOG ORDER 0000000005\n"));
    // With the note gone, the clean-up orders the days by their lines, the
    // archive's among them, and writes that order into the note again.
    QVERIFY(QFile::remove(dir.filePath(QStringLiteral(".written-logtest"))));
    LoggerManager::initLog(dir.path(), 2, false, QtDebugMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    LoggerManager::eraseOldLogsAsOf(real.addDays(1));
    LoggerManager::releaseLog();
    QStringList days;
    for (int offset : {-1, 0, 40, 1})
        days << real.addDays(offset).toString(QStringLiteral("yyyy-MM-dd"));
    QCOMPARE(readAll(dir.filePath(QStringLiteral(".written-logtest"))).remove(QStringLiteral(" said")),
             days.join(QLatin1Char('\n')) + QLatin1Char('\n'));

    QTemporaryDir other;
    writeFile(other.filePath(name(-3)), "LOG ORDER 0000000000\nits entry\n");
    LoggerManager::noteDayBegun(other.path(), real.addDays(-3), LoggerManager::BEGUN_AT_MIDNIGHT);
    QCOMPARE(readAll(other.filePath(name(-3))), QStringLiteral("LOG ORDER 0000000001\nits entry\n"));

    // The rotating logger started on a day an earlier release logged: its
    // entries go into the file with the lines, after the earlier ones.
    QTemporaryDir running;
    writeFile(logFile(running.path()), "an entry of an earlier release\n");
    LoggerManager::initLog(running.path(), 2, true, QtDebugMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    qWarning("an entry of this release");
    LoggerManager::releaseLog();
    const QString log = readAll(logFile(running.path()));
    QVERIFY2(log.startsWith(QStringLiteral("LOG ORDER 0000000001\nLOG BEGUN AT START\nan entry of an earlier release\n"))
                 && log.contains(QStringLiteral("an entry of this release")) && log.contains(QStringLiteral("Stop logging")),
             qPrintable(log));
}

void TestLogger::cleanupWithTheNoteBroken_data()
{
    // A history of starts, each on a real day and under a clock some days
    // ahead of it, with the note of the days written (".written-logtest")
    // deleted, cut, put back from a copy or made unwritable between them,
    // and a backup taken as the backup script takes it (the newest day by
    // the files' dates). Logs of the real days from 35 days before the real
    // day R up to `logsUpTo` are there first. Steps:
    //   "S <real> <ahead>"  a start on the real day R+<real>, the clock
    //                       <ahead> days ahead: it logs that day, cleans up;
    //   "E <real> <ahead>"  the same by an earlier release (no order line);
    //   "M <real> <ahead>"  the running program's midnight: it begins the
    //                       day after the one it writes (the real day and
    //                       the clock one day on), cleans up;
    //   "B"                 a backup;
    //   "N-"                the note deleted;
    //   "Ncut"              the note cut in the middle of a line;
    //   "Ncopy" / "Nback"   the note copied aside / put back from that copy;
    //   "Ndir" / "Nfile"    the note made unwritable (a folder in its place)
    //                       / writable again;
    //   "Fcopy <d>" / "Fback <d>"  the main file of R+<d> copied aside / put
    //                       back from that copy;
    //   "Fdup <d> <e>"      the main file of R+<d> copied under R+<e>'s name;
    //   "Zbad <d>"          the archive of R+<d> damaged;
    //   "Border"            a backup whose note holds its order line alone;
    //   "Bcopy" / "Bback"   the backup's note copied aside / put back;
    //   "P <d>"             the logs from before R+<d> removed;
    //   "Tail"              then every day under the clock right with a
    //                       backup each day ("Tcheck": no day kept for good).
    // Each start notes its day as the rotating logger does when it begins
    // the day's file. After each start, whatever the clock said: the log of the real day
    // (the last one written under the clock right), the start's own log and
    // every log written since the backup stay.
    QTest::addColumn<int>("keepDays");
    QTest::addColumn<int>("logsUpTo");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("knownFault");   // empty: the row holds
    QTest::newRow("keep 1: 40 ahead, note deleted, 41 ahead")
        << 1 << 0 << QStringList{"S 0 40", "N-", "S 0 41"} << QString();
    QTest::newRow("keep 1: 40 ahead, note cut, 41 ahead")
        << 1 << 0 << QStringList{"S 0 40", "Ncut", "S 0 41"} << QString();
    QTest::newRow("keep 2: right, note cut, 40 ahead, right")
        << 2 << -1 << QStringList{"S 0 0", "Ncut", "S 0 40", "S 0 0"} << QString();
    QTest::newRow("keep 1: a copy of the note 5 days old put back, 40 ahead")
        << 1 << -6 << QStringList{"S -5 0", "Ncopy", "S -4 0", "S -3 0", "S -2 0", "S -1 0", "S 0 0", "Nback", "S 0 40"} << QString();
    QTest::newRow("keep 3: a copy of the note 5 days old put back, 40 ahead, right")
        << 3 << -6
        << QStringList{"S -5 0", "Ncopy", "S -4 0", "S -3 0", "S -2 0", "S -1 0", "S 0 0", "Nback", "S 0 40", "S 0 0"} << QString();
    QTest::newRow("keep 1: note unwritable, 40 ahead, right, note writable, right")
        << 1 << -1 << QStringList{"S 0 0", "Ndir", "S 0 40", "S 0 0", "Nfile", "S 0 0"} << QString();
    QTest::newRow("keep 1: backup, note deleted while 40 ahead, right")
        << 1 << -1 << QStringList{"S 0 0", "B", "S 0 40", "N-", "S 0 0"} << QString();
    QTest::newRow("keep 1: 40 ahead, right next day, note deleted, 41 ahead")
        << 1 << -1 << QStringList{"S 0 40", "S 1 0", "N-", "S 1 41"} << QString();
    QTest::newRow("keep 1: 40 ahead, right next day, note unwritable, 41 ahead")
        << 1 << -1 << QStringList{"S 0 0", "Ndir", "S 0 40", "S 1 0", "S 1 41"} << QString();
    // The order lines stacked with the note's faults: a note put back from
    // a copy older than the days ahead, then lost; an earlier release's
    // start in between (its day follows the day the note has before it).
    QTest::newRow("keep 1: note copied, 40 ahead, right next day, note put back, 41 ahead, note deleted, right")
        << 1 << -1 << QStringList{"S 0 0", "Ncopy", "S 0 40", "S 1 0", "Nback", "S 1 41", "N-", "S 1 0"} << QString();
    QTest::newRow("keep 1: 40 ahead, an earlier release right next day, 41 ahead")
        << 1 << -1 << QStringList{"S 0 40", "E 1 0", "S 1 41"} << QString();
    QTest::newRow("keep 1: 40 ahead, an earlier release right next day, note deleted, 41 ahead")
        << 1 << -1 << QStringList{"S 0 40", "E 1 0", "N-", "S 1 41"} << QString();
    QTest::newRow("keep 1: 40 ahead, right, backup, right, note deleted, right")
        << 1 << -11 << QStringList{"S -10 40", "S -9 0", "S -5 0", "S -3 0", "B", "S -2 0", "S -1 0", "S 0 0", "N-", "S 0 0"} << QString();
    QTest::newRow("keep 2: 40 ahead, right, backup, right, note deleted, right")
        << 2 << -11 << QStringList{"S -10 40", "S -9 0", "S -5 0", "S -3 0", "B", "S -2 0", "S -1 0", "S 0 0", "N-", "S 0 0"} << QString();
    // A file of a day ahead copied under an earlier day's name: the two
    // share a number, and neither is placed by it.
    QTest::newRow("keep 1: 40 ahead, its file copied under an earlier day's name, 41 ahead")
        << 1 << -1 << QStringList{"S 0 0", "S 1 0", "S 1 40", "Fdup 41 -5", "S 1 41"} << QString();
    // A day's line lost with the note (its archive damaged): placed by its
    // date, the real day after it is still the day before the step ahead.
    QTest::newRow("keep 1: 40 ahead, right next day, 41 ahead, the archive of the day ahead damaged, note deleted, 41 ahead")
        << 1 << -1 << QStringList{"S 0 40", "S 1 0", "S 1 41", "Zbad 40", "N-", "S 1 41"} << QString();
    // An older line put back: the note, which saw the day begun again
    // since, places it later, and the later wins.
    QTest::newRow("keep 1: right, 40 ahead, right, the real day's file put back from before, 42 ahead")
        << 1 << -1 << QStringList{"S 0 0", "S 1 0", "Fcopy 1", "S 1 40", "S 1 0", "Fback 1", "S 1 42"} << QString();
    // Two steps ahead by amounts more than a day apart, with no start under
    // the clock right between: the day before each step among the days
    // kept stays.
    QTest::newRow("keep 1: right, 40 ahead, 45 ahead")
        << 1 << -1 << QStringList{"S 0 0", "S 1 0", "S 1 40", "S 1 45"} << QString();
    QTest::newRow("keep 2: right, 40 ahead, 45 ahead, 50 ahead")
        << 2 << -1 << QStringList{"S 0 0", "S 1 0", "S 1 40", "S 1 45", "S 1 50"} << QString();
    // Starts under a clock ahead by four amounts or more, never right
    // between (a clock set by hand again and again): the step from the real
    // day lies further back than the last keep days + 1 written, and no two
    // days in a row were written since.
    QTest::newRow("keep 1: right, 45 ahead, 40 ahead, 50 ahead, 42 ahead")
        << 1 << -1 << QStringList{"S 0 0", "S 1 0", "S 1 45", "S 1 40", "S 1 50", "S 1 42"} << QString();
    QTest::newRow("keep 1: right, 40 ahead, 45 ahead, 50 ahead, 55 ahead, 60 ahead")
        << 1 << -1 << QStringList{"S 0 0", "S 1 0", "S 1 40", "S 1 45", "S 1 50", "S 1 55", "S 1 60"} << QString();
    QTest::newRow("keep 2: right, 40 ahead, 45 behind, 50 ahead, 42 ahead, the note deleted")
        << 2 << -1 << QStringList{"S 0 0", "S 1 0", "S 1 40", "S 1 -45", "S 1 50", "N-", "S 1 42"} << QString();
    // A clock behind between two ahead: a day dated before the day the
    // step ahead left is no sign of the clock right again, and that day
    // stays.
    QTest::newRow("keep 1: right, 45 ahead, 40 behind, a day ahead")
        << 1 << -1 << QStringList{"S -1 0", "S 0 45", "S 0 -40", "S 0 1"} << QString();
    // The same with the real day an earlier release's (no line, and not in
    // the note): the first clean-up that sees it notes it where it stands
    // then, before the day ahead, not by its date after the day behind.
    QTest::newRow("keep 1: an earlier release's real day, 45 ahead, 40 behind, a day ahead")
        << 1 << -1 << QStringList{"S 0 45", "S 0 -40", "S 0 1"} << QString();
    // The day a backup names begun again after it: the logs written between
    // are then before that day in the order, and after the backup by
    // neither date nor order; the backup's highest order line keeps them.
    QTest::newRow("keep 1: 40 ahead, backup, right, 40 ahead again, right, right")
        << 1 << -1 << QStringList{"S 0 40", "B", "S 0 0", "S 0 40", "S 1 0", "S 2 0"} << QString();
    // An earlier release's day ahead (no line) named by a backup, the note
    // cut: the real day written after it is placed by its date before it,
    // and the day being written at the backup is kept by its order line.
    QTest::newRow("keep 2: an earlier release 40 ahead, right, note cut, backup, right, 40 ahead")
        << 2 << -1 << QStringList{"E 0 40", "S 0 0", "Ncut", "B", "S 1 0", "S 2 40"} << QString();
    // Backups' notes copied aside and put back, a backup's order line
    // alone, the note put back from before a backup, a clock behind after
    // a backup, jumps ahead with days written in a row, and an earlier
    // release's day among them: the days since the last backup stay.
    QTest::newRow("keep 1: backup's note copied, later backup, the older note put back, 40 ahead, right")
        << 1 << -1 << QStringList{"S 0 0", "B", "Bcopy", "S 1 0", "S 2 0", "B", "S 3 0", "Bback", "S 3 40", "S 4 0", "S 5 0"} << QString();
    QTest::newRow("keep 1: backup 40 ahead, note copied, right, backup, note put back, 40 ahead in a row, right")
        << 1 << -1 << QStringList{"S 0 40", "B", "Bcopy", "S 1 0", "B", "Bback", "S 1 41", "S 2 42", "S 3 0", "S 4 0"} << QString();
    QTest::newRow("keep 2: backup of its order line alone, 40 ahead twice in a row, 45 ahead, right")
        << 2 << -1 << QStringList{"S 0 0", "Border", "S 1 40", "S 2 41", "S 2 45", "S 3 0", "S 4 0", "S 5 0"} << QString();
    QTest::newRow("keep 1: note copied, backup, 40 ahead, note put back from before the backup, right")
        << 1 << -1 << QStringList{"S 0 0", "Ncopy", "B", "S 0 40", "Nback", "S 1 0", "S 2 0", "S 3 0"} << QString();
    QTest::newRow("keep 1: backup, 5 behind for two days, right, backup's note put back")
        << 1 << -1 << QStringList{"S 0 0", "B", "Bcopy", "S 1 -5", "S 2 -5", "Bback", "S 3 0", "S 4 0"} << QString();
    QTest::newRow("keep 2: 40 ahead, 45 ahead, 50 ahead in a row, backup, 40 behind, right")
        << 2 << -1 << QStringList{"S 0 0", "S 1 40", "S 2 45", "S 3 50", "S 4 51", "B", "S 5 -40", "S 6 0", "S 7 0", "S 8 0"} << QString();
    QTest::newRow("keep 1: an earlier release right, backup, 40 ahead, right, then every day right")
        << 1 << -1 << QStringList{"S 0 0", "E 1 0", "B", "S 1 40", "S 2 0", "Tail"} << QString();
    // A clock behind, then ahead: the day written under the clock behind
    // (an earlier release's file, no order line) is the day before the step
    // ahead, and the real day was written before it; the day written before
    // a step back among the days kept stays as a step forward's does.
    QTest::newRow("keep 1: a clock behind, then ahead")
        << 1 << -1 << QStringList{"S 0 -2", "S 0 2"} << QString();
    QTest::newRow("keep 1: right, a clock behind, then ahead (the real day written before)")
        << 1 << -1 << QStringList{"S 0 0", "S 0 -1", "S 0 2"} << QString();
    QTest::newRow("keep 1: right, next day a clock behind, then ahead")
        << 1 << -1 << QStringList{"S 0 0", "S 1 -2", "S 1 2"} << QString();
    // Random histories that came to the same (seeds 7 and 99), with keep
    // days 3, backups, the note cut or copied and earlier releases' starts.
    QTest::newRow("keep 3: an earlier release behind, ahead for two days, note copied, ahead, then every day right")
        << 3 << -1 << QStringList{"P -7", "E 0 -2", "S 1 3", "S 2 3", "Ncopy", "S 2 3", "Tail"} << QString();
    QTest::newRow("keep 3: far behind, ahead for three days, ahead four days later")
        << 3 << -1 << QStringList{"P -7", "S 0 -10", "S 0 2", "S 1 2", "S 2 2", "S 6 2"} << QString();
    QTest::newRow("keep 1: behind, ahead, earlier releases ahead and right, behind, ahead")
        << 1 << -1 << QStringList{"P -5", "S 0 -5", "S 1 2", "S 2 2", "E 4 2", "S 5 2", "E 5 0", "S 6 -5", "S 6 2"} << QString();
    QTest::newRow("keep 3: far behind, ahead, backup, ahead, note cut, behind for two days")
        << 3 << -1 << QStringList{"P -7", "S 0 -10", "S 1 9", "B", "S 2 9", "Ncut", "Bcopy", "S 3 -5", "S 4 -5"} << QString();
    QTest::newRow("keep 1: an earlier release ahead, further ahead, right, an earlier release behind, ahead, right")
        << 1 << -1 << QStringList{"P -5", "E 0 5", "S 4 9", "S 5 0", "E 6 -2", "S 6 3", "S 7 0", "S 8 0"} << QString();
    QTest::newRow("keep 2: an earlier release ahead, note deleted, behind, backup of its order line alone, behind, then every day right")
        << 2 << -1 << QStringList{"P -6", "E 0 9", "S 1 9", "N-", "S 7 9", "E 9 -2", "Border", "S 10 -5", "Tail"} << QString();
    // Days begun at starts show no real days gone by: starts under a clock
    // one day behind the day after the real day, or set one day further at
    // each start, all on one real day, leave the real day's log where
    // midnights would not.
    QTest::newRow("keep 2: an earlier release's real day, a day later a clock one behind, then ahead")
        << 2 << -1 << QStringList{"S 1 -1", "S 1 2"} << QString();
    QTest::newRow("keep 2: an earlier release's real day, ahead, a day later a clock one behind, then ahead")
        << 2 << -1 << QStringList{"S 0 2", "S 1 -1", "S 1 2"} << QString();
    QTest::newRow("keep 2: right, two days later a clock one behind, then ahead")
        << 2 << -1 << QStringList{"S 0 0", "S 2 -1", "S 2 2"} << QString();
    QTest::newRow("keep 3: ahead, two days later a clock two behind, then ahead")
        << 3 << -1 << QStringList{"S 0 2", "S 2 -2", "S 2 2"} << QString();
    QTest::newRow("keep 3: two days behind, then ahead twice a day apart")
        << 3 << -1 << QStringList{"S 2 -2", "S 2 2", "S 2 3"} << QString();
    QTest::newRow("keep 1: right, then a clock set one day further at each of four starts")
        << 1 << -1 << QStringList{"S 0 0", "S 1 0", "S 1 40", "S 1 41", "S 1 42", "S 1 43"} << QString();
    // After a backup of its order line alone, a day without a line, then a
    // start dated the day after it and a step ahead: the day without a line
    // stays, as the real day may be (the start under a clock one behind).
    QTest::newRow("keep 1: right, backup of its order line alone, behind for two days, right")
        << 1 << -1 << QStringList{"S 0 0", "Border", "S 4 -5", "S 5 -5", "S 5 0"} << QString();
    QTest::newRow("keep 1: ahead, an earlier release ahead, backup of its order line alone, ahead, right")
        << 1 << -1 << QStringList{"S 0 3", "E 1 3", "Border", "S 2 3", "S 9 0"} << QString();
    QTest::newRow("keep 2: right, then a clock set one day further at each of six starts")
        << 2 << -1 << QStringList{"S 0 0", "S 1 0", "S 1 40", "S 1 41", "S 1 42", "S 1 43", "S 1 44", "S 1 45"} << QString();
    // A stop of more than a day, then running through midnights under the
    // clock right: the day before the stop is the day before the newest
    // step only until keep days + 1 days begun at midnights since show the
    // days gone by; it is not kept for good. Started every day instead, it
    // stays until the next stop of more than a day.
    QTest::newRow("keep 1: right, off for two days, then running through midnights")
        << 1 << -1 << QStringList{"S 0 0", "S 1 0", "S 4 0", "M 5 0", "M 6 0", "M 7 0", "M 8 0", "M 9 0", "M 10 0", "Tcheck 8"}
        << QString();
    QTest::newRow("keep 3: right, off for two days, then running through midnights")
        << 3 << -1 << QStringList{"S 0 0", "S 1 0", "S 4 0", "M 5 0", "M 6 0", "M 7 0", "M 8 0", "M 9 0", "M 10 0", "M 11 0", "M 12 0", "Tcheck 8"}
        << QString();
    QTest::newRow("keep 1: right, off for two days, then running through midnights, restarted on a day and after a night")
        << 1 << -1 << QStringList{"S 0 0", "S 1 0", "S 4 0", "M 5 0", "M 6 0", "S 6 0", "M 7 0", "M 8 0", "S 9 0", "M 10 0", "Tcheck 8"}
        << QString();
    QTest::newRow("keep 1: right, off for two days, then started every day, off again")
        << 1 << -1 << QStringList{"S 0 0", "S 1 0", "S 4 0", "S 5 0", "S 6 0", "S 7 0", "S 8 0", "S 9 0", "S 10 0", "Tcheck 8 1",
                                  "S 13 0", "S 14 0", "Tcheck 12 10"}
        << QString();
    QTest::newRow("keep 3: right, off for two days, then started every day, off again")
        << 3 << -1 << QStringList{"S 0 0", "S 1 0", "S 4 0", "S 5 0", "S 6 0", "S 7 0", "S 8 0", "S 9 0", "S 10 0", "S 11 0", "S 12 0",
                                  "Tcheck 8 1", "S 15 0", "S 16 0", "S 17 0", "S 18 0", "S 19 0", "Tcheck 15 12"}
        << QString();
    // A day begun under a clock behind into an earlier release's file gets
    // its lines before the file's entries: the backup names its number, and
    // the days begun since are after it whatever the note and dates say.
    QTest::newRow("keep 1: a clock behind, note deleted, backup, right")
        << 1 << -1 << QStringList{"S 0 -2", "N-", "B", "S 0 0"} << QString();
    QTest::newRow("keep 1: a clock behind, note deleted, backup, then every day right")
        << 1 << -1 << QStringList{"S 0 -2", "N-", "B", "Tail"} << QString();
    QTest::newRow("keep 1: six days' logs, a clock behind, note cut, backup, then every day right")
        << 1 << -1 << QStringList{"P -6", "S 0 -2", "Ncut", "B", "Tail"} << QString();
    QTest::newRow("keep 1: six days' logs, a clock behind, note cut, backup, right")
        << 1 << -1 << QStringList{"P -6", "S 0 -2", "Ncut", "B", "S 0 0"} << QString();
    QTest::newRow("keep 1: right, backup, behind for three days")
        << 1 << -1 << QStringList{"S 0 0", "B", "S 1 -2", "S 2 -2", "S 3 -2"} << QString();
    QTest::newRow("keep 1: far behind, backup of its order line alone, behind again for two days, right")
        << 1 << -1 << QStringList{"S 0 -10", "Border", "S 8 -10", "S 9 -10", "S 9 0"} << QString();
    QTest::newRow("keep 1: behind, backup of its order line alone, behind for two more days, right")
        << 1 << -1 << QStringList{"S 0 -5", "Border", "S 3 -5", "S 4 -5", "S 4 0"} << QString();
    QTest::newRow("keep 1: right, backup of its order line alone, behind for two days, then every day right")
        << 1 << -1 << QStringList{"S 0 0", "Border", "S 4 -5", "S 5 -5", "S 5 0", "Tail"} << QString();
    QTest::newRow("keep 1: right, backup of its order line alone, behind for two starts, right")
        << 1 << -1 << QStringList{"S 0 0", "Border", "S 0 -1", "S 1 -1", "S 1 0"} << QString();
    // A day without a line written after the day that held the backup's
    // order line (an earlier release's, being written then or begun since)
    // is placed after it and stays.
    QTest::newRow("keep 1: ahead, an earlier release ahead, backup of its order line alone, ahead, right for two days")
        << 1 << -1 << QStringList{"S 0 3", "E 1 3", "Border", "S 2 3", "S 8 0", "S 9 0"} << QString();
    QTest::newRow("keep 1: right, backup of its order line alone, an earlier release behind, behind, then every day right")
        << 1 << -1 << QStringList{"S 0 0", "Border", "E 0 -2", "S 1 -2", "Tail"} << QString();
    QTest::newRow("keep 1: ahead, an earlier release ahead, backup of its order line alone, ahead, a day further")
        << 1 << -1 << QStringList{"S 0 2", "E 1 2", "Border", "S 2 2", "S 2 3"} << QString();
    QTest::newRow("keep 1: right, an earlier release right, backup of its order line alone, right for two days")
        << 1 << -1 << QStringList{"S 0 0", "E 1 0", "Border", "S 2 0", "S 3 0"} << QString();
    // The note cut after an earlier release's day ahead: placed by its date
    // among the days this release began, it hides neither the day begun
    // before today's nor the step ahead their lines show.
    QTest::newRow("keep 1: an earlier release far ahead, right four days later, note cut, ahead")
        << 1 << -1 << QStringList{"E 0 5", "S 4 0", "Ncut", "S 4 2"} << QString();
    QTest::newRow("keep 1: an earlier release far ahead, right, ahead, note cut, ahead next day")
        << 1 << -1 << QStringList{"E 0 5", "S 0 0", "S 0 3", "Ncut", "S 1 3"} << QString();
    // A backup taken while no day had an order line names the number 0:
    // every day begun with a line since is after it, whatever its date, and
    // the day written last before the first of them was being written then.
    QTest::newRow("keep 1: an earlier release ahead, backup, right for three days")
        << 1 << -1 << QStringList{"E 0 2", "B", "S 0 0", "S 1 0", "S 2 0"} << QString();
    QTest::newRow("keep 1: backup with no order line to name, behind for three days")
        << 1 << -1 << QStringList{"B", "S 0 -2", "S 1 -2", "S 2 -2"} << QString();
    QTest::newRow("keep 1: an earlier release ahead, backup of its order line alone with none to name, ahead for two days")
        << 1 << -1 << QStringList{"E 0 3", "Border", "S 1 3", "S 2 3"} << QString();
    // The day that held the backup's number begun again since: the day
    // written before the first day with a higher one stays with those after.
    QTest::newRow("keep 1: right, backup, an earlier release behind, behind for two days")
        << 1 << -1 << QStringList{"S 0 0", "B", "E 0 -2", "S 1 -2", "S 2 -2"} << QString();
    // The faults the histories show that the records cannot tell apart
    // (random histories reduce to these).
    for (const KnownFault &fault : knownFaults())
        QTest::newRow(fault.name) << fault.history.keepDays << -1 << fault.history.steps << QString::fromUtf8(fault.what);
}

void TestLogger::cleanupWithTheNoteBroken()
{
    QFETCH(int, keepDays);
    QFETCH(int, logsUpTo);
    QFETCH(QStringList, steps);
    QFETCH(QString, knownFault);

    QStringList gone;
    int mostDays = 0;
    playHistory(keepDays, logsUpTo, steps, gone, mostDays);
    if (QTest::currentTestFailed())
        return;
    if (!knownFault.isEmpty())
        QEXPECT_FAIL("", qPrintable(knownFault), Continue);
    QVERIFY2(gone.isEmpty(), qPrintable(gone.join(QStringLiteral("; "))));
}

void TestLogger::cleanupRandomHistories()
{
    // Random histories of starts and faults (seeded: the same every run;
    // TST_LOGGER_SEED and TST_LOGGER_HISTORIES play others), each from a
    // folder of the keep days + 4 days' logs before; one that breaks a rule is
    // reduced to its least form, which must be a known fault's.
    const quint32 seed = qEnvironmentVariableIsSet("TST_LOGGER_SEED") ? quint32(qEnvironmentVariableIntValue("TST_LOGGER_SEED")) : 20270310u;
    const int count = qEnvironmentVariableIsSet("TST_LOGGER_HISTORIES") ? qEnvironmentVariableIntValue("TST_LOGGER_HISTORIES") : 1200;
    QSet<QString> known;
    for (const KnownFault &fault : knownFaults())
        known.insert(historyText(fault.history));
    QRandomGenerator random(seed);
    QHash<QString, QString> played;
    QStringList unknown;
    QSet<QString> unknownSeen;
    QMap<QString, int> knownSeen;
    int broken = 0;
    for (int n = 0; n < count; ++n) {
        const History history = randomHistory(random);
        const QString what = firstBreak(history);
        QVERIFY2(!QTest::currentTestFailed(), qPrintable(historyText(history)));
        if (what.isEmpty())
            continue;
        ++broken;
        const QString least = historyText(reduced(history, what, played));
        QVERIFY2(!QTest::currentTestFailed(), qPrintable(historyText(history)));
        if (known.contains(least)) {
            ++knownSeen[least];
        } else if (!unknownSeen.contains(least)) {
            unknownSeen.insert(least);
            unknown << QStringLiteral("%1 (%2), from %3").arg(least, what, historyText(history));
        }
    }
    qInfo("%d of %d histories break a rule", broken, count);
    for (const QString &fault : qAsConst(unknown))
        qWarning("not a known fault: %s", qPrintable(fault));
    QVERIFY2(unknown.isEmpty(), "histories break a rule by faults not known (above)");
    QStringList seen;
    for (auto it = knownSeen.constBegin(); it != knownSeen.constEnd(); ++it)
        seen << QStringLiteral("%1 (%2 histories)").arg(it.key()).arg(it.value());
    if (!seen.isEmpty())
        QEXPECT_FAIL("", qPrintable(QStringLiteral("histories reduce to the known faults: ") + seen.join(QStringLiteral("; "))), Continue);
    QVERIFY(knownSeen.isEmpty());
}

void TestLogger::cleanupBoundedOverLongRuns_data()
{
    // Four months of a program that stops for days again and again, the
    // clock right, each start cleaning up: the days kept stay within the
    // days kept by the setting and the few the day's logs add (the day
    // before today's, the day before each step among the last keep days + 1
    // written, the newest step's, and for a program that never logs two
    // days in a row its first day), while nothing the day needs goes. A
    // stale copy of the note put back again and again changes neither.
    QTest::addColumn<int>("keepDays");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("staleNote");
    for (int keepDays : {1, 2, 7, 30}) {
        for (const QString &pattern : {QStringLiteral("closed every weekend"), QStringLiteral("off for weeks again and again"),
                                       QStringLiteral("open every other day"), QStringLiteral("open once a week"),
                                       QStringLiteral("open Monday, Wednesday and Friday"), QStringLiteral("open two days, off three")}) {
            for (bool staleNote : {false, true}) {
                QTest::addRow("keep %d: %s%s", keepDays, qPrintable(pattern),
                              staleNote ? ", a stale note put back every third start" : "")
                    << keepDays << pattern << staleNote;
            }
        }
    }
}

void TestLogger::cleanupBoundedOverLongRuns()
{
    QFETCH(int, keepDays);
    QFETCH(QString, pattern);
    QFETCH(bool, staleNote);

    // Off for weeks: runs of 9, 4 and 12 days, stopped for 21, 40 and 15.
    const QVector<QPair<int, int>> runs = {{9, 21}, {4, 40}, {12, 15}};
    QStringList steps;
    int starts = 0;
    int run = 0;
    int left = runs.at(0).first;
    for (int d = 0; d < 122; ++d) {
        if (pattern.startsWith(QLatin1String("closed"))) {
            if (d % 7 >= 5)
                continue;
        } else if (pattern.endsWith(QLatin1String("other day"))) {
            if (d % 2)
                continue;
        } else if (pattern.endsWith(QLatin1String("a week"))) {
            if (d % 7)
                continue;
        } else if (pattern.endsWith(QLatin1String("Friday"))) {
            if (d % 7 != 0 && d % 7 != 2 && d % 7 != 4)
                continue;
        } else if (pattern.endsWith(QLatin1String("off three"))) {
            if (d % 5 >= 2)
                continue;
        } else if (left == 0) {
            d += runs.at(run % runs.size()).second - 1;
            left = runs.at(++run % runs.size()).first;
            continue;
        } else {
            --left;
        }
        if (staleNote && starts > 0 && starts % 3 == 0)
            steps << QStringLiteral("Nback");
        steps << QStringLiteral("S %1 0").arg(d);
        if (staleNote && starts == 0)
            steps << QStringLiteral("Ncopy");
        ++starts;
    }
    QStringList gone;
    int mostDays = 0;
    playHistory(keepDays, -1, steps, gone, mostDays);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(gone.isEmpty(), qPrintable(gone.join(QStringLiteral("; "))));
    // A program that never logs two days in a row also keeps the day before
    // its first jump (nothing shows the clock right since): one day more.
    const bool neverInARow = pattern.startsWith(QLatin1String("open")) && !pattern.contains(QLatin1String("two days"));
    QVERIFY2(mostDays <= keepDays + (neverInARow ? 4 : 3), qPrintable(QStringLiteral("%1 days kept at once").arg(mostDays)));
}

void TestLogger::dayLogLosingItsLineKeepsItsPlace_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("cut to nothing") << QStringLiteral("cut");
    QTest::newRow("cut inside its line") << QStringLiteral("cut inside");
    QTest::newRow("cut inside its begun line") << QStringLiteral("cut inside begun");
    QTest::newRow("removed") << QStringLiteral("removed");
    QTest::newRow("begun on a full disk") << QStringLiteral("full");
}

void TestLogger::dayLogLosingItsLineKeepsItsPlace()
{
    // The real day's main file loses its order line while the day is
    // logged: cut (to nothing, or inside the line), removed (the next entry
    // makes it again), or begun on a full disk (the line not written, the
    // entries written once there is room). The day before, the program ran
    // under a clock 40 days ahead; later the note of the days written is
    // lost and a start under the clock 41 days ahead cleans up. The day's
    // log stays only if the file holds its line again: nothing else tells
    // it was written after the day ahead.
    QFETCH(QString, fault);
    const QDate real = QDate::currentDate();
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkpath(folder));
    std::unique_ptr<SmallFileSystem> small;
    if (fault == QLatin1String("full")) {
        if (!SmallFileSystem::privateMounts())
            QSKIP("needs root and a private mount namespace");
        small.reset(new SmallFileSystem(folder, "64k"));
        QVERIFY(small->mounted());
    }
    auto name = [&](int offset) {
        return QStringLiteral("%1/%2_logtest.log").arg(folder, real.addDays(offset).toString(QStringLiteral("yyyy-MM-dd")));
    };
    for (int offset : {-1, 39}) {
        LoggerManager::noteDayBegun(folder, real.addDays(offset));
        QFile log(name(offset));
        QVERIFY(log.open(QIODevice::Append));
        log.write("an entry\n");
    }
    if (small)
        QVERIFY(small->fault(QStringLiteral("full")));
    LoggerManager::initLog(folder, 1, true, QtDebugMsg);
    LoggerManager::setDebugOuts(LoggerManager::OUT_FILE);
    qWarning("the day logged");
    if (small) {
        QVERIFY(small->mend(QStringLiteral("full")));
    } else if (fault.startsWith(QLatin1String("cut"))) {
        QFile log(name(0));
        QVERIFY(log.open(QIODevice::ReadWrite));
        QVERIFY(log.resize(fault == QLatin1String("cut") ? 0 : fault == QLatin1String("cut inside") ? 15 : 30));
    } else {
        QVERIFY(QFile::remove(name(0)));
    }
    qWarning("the day logged on");
    LoggerManager::releaseLog();
    const QString log = readAll(name(0));
    QVERIFY2(log.startsWith(QStringLiteral("LOG ORDER 0000000003\nLOG BEGUN AT START\n"))
                 && log.contains(QStringLiteral("the day logged on")),
             qPrintable(log.left(200)));
    QVERIFY(QFile::remove(QDir(folder).filePath(QStringLiteral(".written-logtest"))));
    LoggerManager::noteDayBegun(folder, real.addDays(41));
    LoggerManager::eraseOldLogsAsOf(real.addDays(41));
    QVERIFY(QFile::exists(name(0)) || QFile::exists(name(0) + QStringLiteral(".zip")));
}

void TestLogger::orderLineNeverWritesOverEntries()
{
    // A day's line damaged to the highest number the line can hold: the
    // next number no longer fits, and a longer line would write over the
    // first entry of the day begun again. The day gets no new line (the
    // note places it); its entries stay as they were.
    QTemporaryDir dir;
    auto name = [&dir](int day) { return dir.filePath(QStringLiteral("2027-03-%1_logtest.log").arg(day)); };
    writeFile(name(10), "LOG ORDER 0000000001\nan entry\n");
    writeFile(name(11), "LOG ORDER 9999999999\nanother entry\n");
    LoggerManager::noteDayBegun(dir.path(), QDate(2027, 3, 10));
    LoggerManager::noteDayBegun(dir.path(), QDate(2027, 3, 12));
    QCOMPARE(readAll(name(10)), QStringLiteral("LOG ORDER 0000000001\nan entry\n"));
    QCOMPARE(QFileInfo(name(12)).size(), 0);
}

void TestLogger::earlierDayHeadedPastStaleCopies_data()
{
    QTest::addColumn<QByteArray>("entries");
    QTest::addColumn<int>("modeBefore");
    QTest::addColumn<QString>("stale");   // what a killed start left at the copy's name
    QTest::addColumn<int>("owner");       // the file's user and group (-1: the test's own)
    const QByteArray whole = "an entry of an earlier release\nanother\n";
    const QByteArray cut = "an entry of an earlier release\nanother, cut mid-li";
    QTest::newRow("0600") << whole << 0600 << QString() << -1;
    QTest::newRow("0644, copy left") << whole << 0644 << QStringLiteral("copy") << -1;
    QTest::newRow("cut mid-line, copy left longer") << cut << 0640 << QStringLiteral("long copy") << -1;
    QTest::newRow("cut, 0644, copy a link") << cut << 0644 << QStringLiteral("link") << -1;
    QTest::newRow("the service's user's, begun by root, copy left") << whole << 0640 << QStringLiteral("copy") << 4321;
}

void TestLogger::earlierDayHeadedPastStaleCopies()
{
    // A day an earlier release began (maybe cut mid-line, of another mode)
    // begun again where a start killed between the copy's write and its
    // rename left the copy: the file gets its lines before every entry, of
    // the installation's mode and its owner, and no copy stays. A link planted at the
    // copy's name is never followed: the file stays as it was.
    QFETCH(QByteArray, entries);
    QFETCH(int, modeBefore);
    QFETCH(QString, stale);
    QFETCH(int, owner);
    if (owner >= 0 && ::geteuid() != 0)
        QSKIP("needs root");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("2027-03-09_logtest.log"));
    const QString copy = dir.filePath(QStringLiteral(".2027-03-09_logtest.log.head"));
    const QString target = dir.filePath(QStringLiteral("elsewhere"));
    writeFile(path, entries);
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(modeBefore)), 0);
    if (owner >= 0)
        QCOMPARE(::chown(QFile::encodeName(path).constData(), uid_t(owner), gid_t(owner)), 0);
    struct stat before;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);
    if (stale == QLatin1String("copy"))
        writeFile(copy, "LOG ORDER 0000000001\nLOG BEGUN BY CLOCK\nan entry of an ear");
    else if (stale == QLatin1String("long copy"))
        writeFile(copy, QByteArray(4000, 'z'));
    else if (stale == QLatin1String("link")) {
        writeFile(target, "not a log");
        QVERIFY(QFile::link(target, copy));
    }
    LoggerManager::noteDayBegun(dir.path(), QDate(2027, 3, 9), LoggerManager::BEGUN_BY_CLOCK);
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
    if (stale == QLatin1String("link")) {
        QCOMPARE(readAll(target), QStringLiteral("not a log"));
        QCOMPARE(readAll(path), QString::fromUtf8(entries));
        QCOMPARE(int(st.st_mode & 07777), modeBefore);
        return;
    }
    QCOMPARE(readAll(path), QStringLiteral("LOG ORDER 0000000001\nLOG BEGUN BY CLOCK\n") + QString::fromUtf8(entries));
    QCOMPARE(int(st.st_mode & 07777), 0640);
    QCOMPARE(st.st_uid, before.st_uid);   // the service's user can still write it
    QCOMPARE(st.st_gid, before.st_gid);
    QVERIFY(!QFileInfo::exists(copy));
}

void TestLogger::staleHeadCopyGoesAtStart()
{
    // A start killed between the copy's write and its rename leaves the
    // copy; a day never begun again would keep it for good. The next start
    // removes the program's copies left so, and no other file.
    QTemporaryDir dir;
    const QString day = QDate::currentDate().addDays(-1).toString(QStringLiteral("yyyy-MM-dd"));
    const QString copy = dir.filePath(QStringLiteral(".%1_logtest.log.head").arg(day));
    const QString other = dir.filePath(QStringLiteral(".%1_another.log.head").arg(day));
    writeFile(dir.filePath(day + QStringLiteral("_logtest.log")), "an entry of an earlier release\n");
    writeFile(copy, "LOG ORDER 0000000001\nLOG BEGUN AT START\nan entry of an earlier release\n");
    writeFile(other, "another program's");
    LoggerManager::initLog(dir.path(), 30, true, QtDebugMsg);
    LoggerManager::releaseLog();
    QVERIFY(!QFileInfo::exists(copy));
    QVERIFY(QFileInfo::exists(other));
    QCOMPARE(readAll(dir.filePath(day + QStringLiteral("_logtest.log"))),
             QStringLiteral("an entry of an earlier release\n"));
}

void TestLogger::earlierDayHeadOnFullOrReadOnlyDisk()
{
    // The copy cannot be written whole (the disk full, a stale copy's room
    // given back not enough) or at all (the folder read-only): the file
    // keeps its entries as they were, no copy stays, and the day begun
    // again once the fault is over gets its lines.
    if (!SmallFileSystem::privateMounts())
        QSKIP("needs root and a private mount namespace");
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkpath(folder));
    SmallFileSystem small(folder, "256k");
    QVERIFY(small.mounted());
    const QString path = folder + QStringLiteral("/2027-03-09_logtest.log");
    const QString copy = folder + QStringLiteral("/.2027-03-09_logtest.log.head");
    QByteArray entries;
    for (int i = 0; entries.size() < 60000; ++i)
        entries += "entry " + QByteArray::number(i) + " of an earlier release\n";
    writeFile(path, entries);
    writeFile(copy, QByteArray(20000, 'z'));
    for (const QString &kind : {QStringLiteral("full"), QStringLiteral("read-only")}) {
        QVERIFY(small.fault(kind));
        LoggerManager::noteDayBegun(folder, QDate(2027, 3, 9), LoggerManager::BEGUN_BY_CLOCK);
        QVERIFY2(readAll(path) == QString::fromUtf8(entries), qPrintable(kind));
        if (kind == QLatin1String("full"))
            QVERIFY(!QFileInfo::exists(copy));
        QVERIFY(small.mend(kind));
    }
    LoggerManager::noteDayBegun(folder, QDate(2027, 3, 9), LoggerManager::BEGUN_BY_CLOCK);
    QCOMPARE(readAll(path), QStringLiteral("LOG ORDER 0000000001\nLOG BEGUN BY CLOCK\n") + QString::fromUtf8(entries));
    QVERIFY(!QFileInfo::exists(copy));
}

void TestLogger::earlierDayHeadKeepsAnotherWritersEntries()
{
    // Another program of the same name writing the day (it opens the file
    // again when it finds it replaced, as the logger does) while this one
    // begins it again: every entry it wrote is in the file afterwards, once.
    QTemporaryDir dir(historyFolderTemplate());
    const QString path = dir.filePath(QStringLiteral("2027-03-09_logtest.log"));
    const QByteArray name = QFile::encodeName(path);
    writeFile(path, QByteArray(20 << 20, 'e') + '\n');
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&]() {
        int fd = -1;
        struct stat byName;
        struct stat byHandle;
        for (int i = 0; !stop.load(); ++i) {
            if (fd >= 0 && (::stat(name.constData(), &byName) != 0 || ::fstat(fd, &byHandle) != 0
                            || byName.st_ino != byHandle.st_ino)) {
                ::close(fd);
                fd = -1;
            }
            if (fd < 0)
                fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
            const QByteArray line = "other " + QByteArray::number(i) + '\n';
            if (fd < 0 || ::write(fd, line.constData(), size_t(line.size())) != line.size())
                break;
            written.store(i + 1);
        }
        if (fd >= 0)
            ::close(fd);
    });
    while (written.load() < 10)
        QThread::yieldCurrentThread();
    QElapsedTimer timer;
    timer.start();
    LoggerManager::noteDayBegun(dir.path(), QDate(2027, 3, 9), LoggerManager::BEGUN_BY_CLOCK);
    const qint64 took = timer.elapsed();
    const int before = written.load();
    while (written.load() < before + 10)
        QThread::yieldCurrentThread();
    stop = true;
    writer.join();
    qInfo("20 MB day headed in %lld ms", took);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray all = file.readAll();
    QVERIFY(all.startsWith("LOG ORDER 0000000001\nLOG BEGUN BY CLOCK\neee"));
    const QList<QByteArray> lines = all.mid(all.indexOf("e\n") + 2).split('\n');
    QStringList wrong;
    int next = 0;
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        if (line != "other " + QByteArray::number(next))
            wrong << QStringLiteral("%1 where other %2").arg(QString::fromUtf8(line)).arg(next);
        next = line.mid(6).toInt() + 1;
    }
    if (next != written.load())
        wrong << QStringLiteral("last %1 of %2").arg(next).arg(written.load());
    const QString found = wrong.mid(0, 3).join(QStringLiteral("; ")) + QStringLiteral(" (%1 gaps)").arg(wrong.size());
    if (!wrong.isEmpty())
        QEXPECT_FAIL("", qPrintable(QStringLiteral("the entries another writer makes while the copy is made go to "
                                                   "the file it replaces: ") + found), Continue);
    QVERIFY2(wrong.isEmpty(), qPrintable(found));
}

void TestLogger::overlappingCleanupsKeepArchivesWhole()
{
    // Two clean-ups at once (a second start of logging, a direct call while
    // the daily run works) must not write the same archive together: that
    // leaves a broken archive and the log file already deleted.
    QTemporaryDir dir;
    LoggerManager::initLog(dir.path(), 30, false, QtDebugMsg);
    QByteArray content(200000, 'a');
    for (int i = 0; i < content.size(); ++i)
        content[i] = char('a' + (i * 7919) % 26);
    QStringList names;
    for (int days = 2; days <= 5; ++days) {
        for (const QString &suffix : {QStringLiteral("log"), QStringLiteral("log.access"), QStringLiteral("log.hfl")}) {
            names << QStringLiteral("%1_%2.%3").arg(QDate::currentDate().addDays(-days).toString(QStringLiteral("yyyy-MM-dd")), kApp, suffix);
            writeFile(dir.filePath(names.last()), content);
        }
    }
    QList<int> runs{0, 1, 2, 3};
    QtConcurrent::blockingMap(runs, [](int) { LoggerManager::eraseOldLogs(); });

    for (const QString &name : qAsConst(names)) {
        QVERIFY2(!QFile::exists(dir.filePath(name)), qPrintable(name));
        const QString extracted = JlCompress::extractFile(dir.filePath(name) + QStringLiteral(".zip"), name,
                                                          dir.filePath(QStringLiteral("check")));
        QVERIFY2(!extracted.isEmpty(), qPrintable(name));
        QFile file(extracted);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(file.readAll() == content, qPrintable(name));
        file.close();
        QFile::remove(extracted);
    }
}

void TestLogger::zipOnFullDiskKeepsTheLog()
{
    // The archive of an earlier day's log cannot be written whole (its
    // file system full): the log stays as it was and no archive is left,
    // cut or empty. Once there is room the log is zipped.
    if (!SmallFileSystem::privateMounts())
        QSKIP("needs root and a private mount namespace");
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkpath(folder));
    SmallFileSystem small(folder, "128k");
    QVERIFY(small.mounted());
    LoggerManager::initLog(folder, 30, false, QtDebugMsg);
    // Content that does not compress: the archive needs about its size.
    QByteArray content(40000, '\0');
    quint32 x = 12345;
    for (int i = 0; i < content.size(); ++i) {
        x = x * 1103515245u + 12345u;
        content[i] = char(x >> 24);
    }
    const QString name = QStringLiteral("%1_%2.log").arg(QDate::currentDate().addDays(-3).toString("yyyy-MM-dd"), kApp);
    const QString path = folder + QLatin1Char('/') + name;
    writeFile(path, content);
    QVERIFY(small.fault(QStringLiteral("full")));
    LoggerManager::eraseOldLogs();
    QFile kept(path);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QVERIFY(kept.readAll() == content);
    kept.close();
    QVERIFY(QDir(folder).entryList({QStringLiteral("*.zip*")}, QDir::Files | QDir::Hidden).isEmpty());

    QVERIFY(small.mend(QStringLiteral("full")));
    LoggerManager::eraseOldLogs();
    QVERIFY(!QFile::exists(path));
    QCOMPARE(JlCompress::extractFile(path + QStringLiteral(".zip"), name, dir.filePath(QStringLiteral("out"))),
             dir.filePath(QStringLiteral("out")));
    QFile out(dir.filePath(QStringLiteral("out")));
    QVERIFY(out.open(QIODevice::ReadOnly));
    QVERIFY(out.readAll() == content);
}

void TestLogger::dayZippedTwiceKeepsBoth()
{
    // The clock stood two days ahead: today's file was zipped as an old
    // day's. Back on time, the same day's file is written and zipped again:
    // a new archive beside the first, whose content stays whole.
    QTemporaryDir dir;
    LoggerManager::initLog(dir.path(), 30, false, QtDebugMsg);
    const QString name = QDate::currentDate().addDays(-2).toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("_logtest.log");
    const QString path = dir.filePath(name);
    const QList<QByteArray> contents{QByteArray(40000, 'a') + "first run", QByteArray("second run")};
    for (const QByteArray &content : contents) {
        writeFile(path, content);
        LoggerManager::eraseOldLogs();
        QVERIFY(!QFile::exists(path));
    }
    const QStringList archives{path + QStringLiteral(".zip"), path + QStringLiteral(".2.zip")};
    QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("*.zip")}, QDir::Files),
             (QStringList{name + QStringLiteral(".2.zip"), name + QStringLiteral(".zip")}));
    for (int i = 0; i < archives.size(); ++i) {
        const QString extracted = JlCompress::extractFile(archives.at(i), name, dir.filePath(QStringLiteral("check-%1").arg(i)));
        QVERIFY2(!extracted.isEmpty(), qPrintable(archives.at(i)));
        QCOMPARE(readAll(extracted).toUtf8(), contents.at(i));
        QVERIFY(QFile::remove(extracted));
        QCOMPARE(QFileInfo(archives.at(i)).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    }
}

void TestLogger::sweepStaysInsideLogFolder()
{
    QTemporaryDir dir;
    QTemporaryDir outside;
    const QString logs = dir.filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkpath(logs + QStringLiteral("/sub")));
    writeFile(logs + QStringLiteral("/sub/old.txt"));
    age(logs + QStringLiteral("/sub/old.txt"), 40);
    writeFile(logs + QStringLiteral("/fresh.txt"));
    writeFile(logs + QStringLiteral("/") + LoggerManager::KILL_SWITCH);
    age(logs + QStringLiteral("/") + LoggerManager::KILL_SWITCH, 40);
    const QString victim = outside.filePath(QStringLiteral("victim.txt"));
    writeFile(victim);
    age(victim, 40);
    QVERIFY(QFile::link(victim, logs + QStringLiteral("/link.txt")));
    QVERIFY(QFile::link(outside.path(), logs + QStringLiteral("/linkdir")));

    LoggerManager::initLog(logs, 30, false, QtDebugMsg);
    LoggerManager::setCleanAnyOldLogs(true);
    // The program's logs cover no earlier day (a clock stepped ahead, or
    // its first start): nothing is old enough yet, whatever its time.
    LoggerManager::eraseOldLogs();
    QVERIFY(QFile::exists(logs + QStringLiteral("/sub/old.txt")));
    // Its logs of every day of the last four weeks: the sweep's clock is
    // borne out.
    for (int ago = 1; ago < 30; ++ago)
        writeFile(logs + QLatin1Char('/') + QDate::currentDate().addDays(-ago).toString(QStringLiteral("yyyy-MM-dd"))
                  + QStringLiteral("_logtest.log.zip"));
    LoggerManager::eraseOldLogs();

    QVERIFY(!QFile::exists(logs + QStringLiteral("/sub/old.txt")));
    QVERIFY(QFileInfo(logs + QStringLiteral("/sub")).isDir());
    QVERIFY(QFile::exists(logs + QStringLiteral("/fresh.txt")));
    QVERIFY(!QFile::exists(logs + QStringLiteral("/") + LoggerManager::KILL_SWITCH));
    QVERIFY(QFile::exists(victim));
    QVERIFY(QFileInfo(logs + QStringLiteral("/link.txt")).isSymLink());

    // Folders outside the configured log folder are refused.
    QVERIFY(!LoggerManager::eraseAnyOldFiles(outside.path()));
    QVERIFY(QFile::exists(victim));
}


void TestLogger::sweepKeepsTheLogsSinceTheBackup()
{
    // Files of any name swept by their age (cleanAnyOldLogs) with the last
    // backup 35 days ago: what was written since it stays, and the note
    // that says so, at this run and the next.
    QTemporaryDir dir;
    const QString logs = dir.filePath(QStringLiteral("logs"));
    QVERIFY(QDir().mkpath(logs));
    auto day = [](int ago) { return QDate::currentDate().addDays(-ago).toString(QStringLiteral("yyyy-MM-dd")); };
    for (int ago = 1; ago <= 40; ++ago) {
        for (const QString &name : {day(ago) + QStringLiteral("_logtest.log.zip"), day(ago) + QStringLiteral("_other.log.zip")}) {
            writeFile(logs + QLatin1Char('/') + name);
            age(logs + QLatin1Char('/') + name, ago);
        }
    }
    writeFile(logs + QStringLiteral("/.last-backup"), QStringLiteral("%1 logtest\n%1 other\n").arg(day(35)).toUtf8());
    age(logs + QStringLiteral("/.last-backup"), 35);
    LoggerManager::initLog(logs, 30, false, QtDebugMsg);
    LoggerManager::setCleanAnyOldLogs(true);
    for (int run = 0; run < 2; ++run) {
        LoggerManager::eraseOldLogs();
        QVERIFY2(QFile::exists(logs + QStringLiteral("/.last-backup")), qPrintable(QString::number(run)));
        for (int ago = 1; ago <= 40; ++ago) {
            for (const QString &program : {QStringLiteral("logtest"), QStringLiteral("other")}) {
                const QString name = day(ago) + QLatin1Char('_') + program + QStringLiteral(".log.zip");
                QVERIFY2(QFile::exists(logs + QLatin1Char('/') + name) == (ago <= 35),
                         qPrintable(QStringLiteral("run %1: %2").arg(run).arg(name)));
            }
        }
    }
    LoggerManager::setCleanAnyOldLogs(false);
    LoggerManager::releaseLog();
}

void TestLogger::clockAYearAheadBackThenADayAhead()
{
    // Three starts: the clock a year ahead, set right, then a day ahead,
    // each start logging its day; logs of 40 real days, the last backup 3
    // days ago. Only what the logs cover goes: at most the days past the 30
    // kept, never the days since the backup nor any start's own day.
    const QDate today(2027, 3, 10);
    QTemporaryDir dir;
    auto name = [](const QDate &day) { return day.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral("_logtest.log.zip"); };
    for (int ago = 1; ago <= 40; ++ago)
        writeFile(dir.filePath(name(today.addDays(-ago))));
    writeFile(dir.filePath(QStringLiteral(".last-backup")),
              QStringLiteral("%1 logtest\n").arg(today.addDays(-3).toString(QStringLiteral("yyyy-MM-dd"))).toUtf8());
    LoggerManager::initLog(dir.path(), 30, false, QtDebugMsg);
    for (const QDate &start : {today.addDays(365), today, today.addDays(1)}) {
        writeFile(dir.filePath(name(start)));
        LoggerManager::eraseOldLogsAsOf(start);
        QVERIFY2(QFile::exists(dir.filePath(name(start))), qPrintable(name(start)));
    }
    LoggerManager::releaseLog();
    for (int ago = -1; ago <= 28; ++ago)
        QVERIFY2(QFile::exists(dir.filePath(name(today.addDays(-ago)))), qPrintable(name(today.addDays(-ago))));
    QVERIFY(QFile::exists(dir.filePath(name(today.addDays(365)))));
}

void TestLogger::sweepRefusesWorkRoot()
{
    const QString work = brass::InitConfig::defaultWorkDir();
    QVERIFY(work.startsWith(root_.path()));
    QVERIFY(QDir().mkpath(work));
    const QString old = work + QStringLiteral("/precious.db");
    writeFile(old);
    age(old, 400);

    for (const QString &folder : {work, root_.path()}) {
        LoggerManager::initLog(folder, 30, false, QtDebugMsg);
        QVERIFY(!LoggerManager::eraseAnyOldFiles(folder));
        LoggerManager::setCleanAnyOldLogs(true);
        LoggerManager::eraseOldLogs();
        QVERIFY(QFile::exists(old));
        LoggerManager::releaseLog();
    }
}

void TestLogger::sweepRefusesConfiguredWorkRoot()
{
    // A work folder moved by INIT/workDir is as much the work root as the
    // default one: a log folder set to it (or above it) is never swept.
    QTemporaryDir dir;
    const QString work = dir.filePath(QStringLiteral("srv/nalvex"));
    QVERIFY(QDir().mkpath(work));
    const QString conf = dir.filePath(QStringLiteral("prog.conf"));
    writeFile(conf, "[INIT]\nworkDir=" + work.toUtf8() + "\n[LOGS]\nlogsDir=" + work.toUtf8() + "\n");
    brass::InitConfig config(conf, false);
    QCOMPARE(config.loggerPath(), work);
    const QString precious = work + QStringLiteral("/profiles.db");
    writeFile(precious);
    age(precious, 400);
    const QString deeper = config.runPath() + QStringLiteral("/old.pid");
    writeFile(deeper);
    age(deeper, 400);

    for (const QString &folder : {work, dir.filePath(QStringLiteral("srv"))}) {
        LoggerManager::initLog(folder, 30, false, QtDebugMsg);
        QVERIFY(!LoggerManager::eraseAnyOldFiles(folder));
        LoggerManager::setCleanAnyOldLogs(true);
        LoggerManager::eraseOldLogs();
        QVERIFY(QFile::exists(precious));
        QVERIFY(QFile::exists(deeper));
        LoggerManager::releaseLog();
    }
}

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
