#pragma once

#include "brasscore_global.h"
#include "logger/logadaptors.h"

#include <QDate>
#include <QFile>
#include <QMap>
#include <QMutex>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <functional>

class QTimer;

// The data of one log entry head.
struct BRASSCORE_EXPORT LogEntryContext
{
    bool noDate = true;   // rotation on: the file name carries the date
    QString file;
    QString function;
    int line = 0;
    QtMsgType level = QtDebugMsg;
};

// The one logging facility: installed as Qt's message handler, it writes
// every message as an entry into dated files of one log folder (one file per
// logging category), optionally copies entries to standard error, archives
// files that are 2 to 5 days old and removes files older than the keep days.
// An entry "no_more_logs" in the log folder switches the outputs off.
//
// All settings are process-wide. An object of the class is one output file.
class BRASSCORE_EXPORT LoggerManager
{
public:
    enum EQtDebugOut {
        OUT_FILE = 1,
        OUT_STDERR = 2,
    };
    Q_DECLARE_FLAGS(EQtDebugOuts, EQtDebugOut)

    using OutputFunction = std::function<void(QtMsgType, const QMessageLogContext &, const QString &)>;

    static bool initLog(const QString &path, unsigned int keepDays, bool rotate, QtMsgType minimumLevel);
    static bool initLog(const QString &path, unsigned int keepDays, QtMsgType minimumLevel);
    static bool initEmptyLog();
    // Writes the stop entry, closes the files and gives the message handling
    // back to the handler that was in place before logging started.
    static void releaseLog();

    static void logMessageOutput(QtMsgType type, const QMessageLogContext &context, const QString &message);
    // The bytes an entry of `message` takes in its file (its head, the
    // message and the line end) when this thread logs it now with `context`,
    // as logMessageOutput writes it.
    static qint64 entryBytes(QtMsgType type, const QMessageLogContext &context, const QString &message);
    static void ignoreLogs(QtMsgType type, const QMessageLogContext &context, const QString &message);

    static void setDebugOuts(const QFlags<EQtDebugOut> &outs);
    static QFlags<EQtDebugOut> debugOuts();
    static void setKeepLogHandlers(bool keep);
    static bool keepLogHandlers();
    static void setDefaultSuffix(const QString &suffix);
    static QString defaultSuffix();
    static void setAdditionalEraseFilters(const QStringList &filters);
    static QStringList additionalEraseFilters();
    static void setCleanAnyOldLogs(bool clean);
    static bool cleanAnyOldLogs();
    static QString logsPath();
    static bool rotateLogs();
    static unsigned int keepingDays();
    // Bytes one log file may grow to (with rotation: in a day); entries
    // beyond are dropped, after one entry that tells so. 0: no limit. The
    // last eighth is kept for warnings, critical and fatal entries (its last
    // quarter for critical and fatal ones): debug and info entries stop at
    // seven eighths, warnings at 31/32.
    static void setMaxFileBytes(qint64 bytes);
    static qint64 maxFileBytes();
    static const qint64 DEFAULT_MAX_FILE_BYTES;
    // Bytes the program's dated log files and archives may take together:
    // the daily clean-up removes the oldest days beyond (never today's). 0:
    // no limit.
    static void setMaxTotalBytes(qint64 bytes);
    static qint64 maxTotalBytes();
    static const qint64 DEFAULT_MAX_TOTAL_BYTES;

    static QMap<QString, OutputFunction> outputs();
    static void setOutputs(const QMap<QString, OutputFunction> &outputs);
    static void setOutputs(const QString &category, OutputFunction output);
    static void removeOutput(const QString &category);

    // Daily clean-up of the log folder: zips files older than 2 days,
    // removes files whose keep period has ended, then (when enabled) sweeps
    // old files of any name. Runs on the global thread pool once a day.
    // A file is removed once it is older than the keep days by the clock
    // (judged from today, or from the day after the newest earlier day the
    // program's logs show when that is further back) and the program's logs
    // written after it show at least the keep days (today counted), by the
    // order the days were written in (each day's main file's "LOG ORDER"
    // line, then the note ".written-<program>" of the folder for files
    // without one), not by their dates: the days a clock stood ahead count only
    // as the days logged under it. The day's logs are never removed by
    // their age, whatever the clock says: the day written last before
    // today's, the last one written of an earlier day, and the day written
    // before each step forward of more than a day among the last keep days
    // + 1 written (the newest step at least) while no day written since
    // lies within a day after it (with the day dated the day before it,
    // where it was begun at a start and that day was written before it
    // among the last keep days + 2 written, and so on back), the newest
    // step further back until keep days
    // + 1 days begun at midnights in a row were written since (each day's
    // main file's "LOG BEGUN" line says how the running logger began it),
    // and the day written before the first jump while no two days in a row
    // were written since. Nor are the logs
    // from the newest day they showed at the last backup on (the note
    // ".last-backup"), by date, by the order written or by the highest
    // order line it names (and the days written after the day holding it).
    // The days with order lines are read so in the order of their lines
    // alone too. Logs written before logs of an earlier date are said once
    // ("LOGS OUT OF ORDER").
    // Every removal and zipping says in one line how many files and why.
    static void eraseOldLogs();
    // How the rotating logger began a day's file: at a start of the
    // program, at a midnight while running (the first entry of the day
    // after the one it wrote), or at a first entry under a clock that
    // stepped to another day while it ran.
    enum DayBegun {
        BEGUN_AT_START,
        BEGUN_AT_MIDNIGHT,
        BEGUN_BY_CLOCK,
    };
    // What the rotating logger does when it begins `day`'s file in
    // `folder`: the main file's order line and the line of how the day was
    // begun (put before the entries of an earlier release's file), then the
    // note of the days written.
    static void noteDayBegun(const QString &folder, const QDate &day, DayBegun how = BEGUN_AT_START);
    // The same, with `today` as the clock's day.
    static void eraseOldLogsAsOf(const QDate &today);
    // Removes files of any name older than the keep days below the folder
    // (age judged from `ageDay`, today without it; with `before`, only
    // files last changed before that day). Works only inside the
    // configured log folder, follows no symbolic links and refuses the
    // filesystem root and the work root.
    static bool eraseAnyOldFiles(const QString &folder);
    static bool eraseAnyOldFiles(const QString &folder, const QDate &ageDay, const QDate &before = QDate());
    // Removes the oldest dated files of `names` (in `folder`) while they
    // take more than `limit` bytes together; today's files stay, and those
    // of the days `alsoKept` (the day's logs should the clock stand ahead).
    static void eraseBeyondTotalSize(const QString &folder, const QStringList &filters, qint64 limit,
                                     const QList<QDate> &alsoKept = QList<QDate>());

    // Writes an entry head (time stamp, level, source position, thread).
    static void writeLogPrefix(QTextStream &stream, const LogEntryContext &context);

    static const QString KILL_SWITCH;   // "no_more_logs"

    explicit LoggerManager(const QString &suffix);
    virtual ~LoggerManager();

    void open();
    void close();
    // The size of the open file; -1 without one (entries go to standard error).
    qint64 fileSize() const;

private:
    LoggerManager(const LoggerManager &) = delete;
    LoggerManager &operator=(const LoggerManager &) = delete;

    QString currentFileName() const;
    // Writes bytes to the open file, each write checked; the bytes that
    // reached it (all of them on success), the system's error in `error`.
    qint64 writeBytes(const QByteArray &bytes, int *error);
    // Writes a whole entry into the file. An entry the file cannot take is
    // counted and copied to standard error (unless it went there already),
    // and the fault said there once per change ("LOG <file> : <error>");
    // once the file takes entries again, one entry in it says how many are
    // missing from it and between which times. Holds the logger's mutex.
    void deliver(const QString &text, bool onStderrAlready = false);

    QString suffix_;
    QFile *file_;
    int openError_;   // why the file could not be opened (errno); 0 when it is, or no folder is set
    // The order line owed to the day's main file found empty, and that file.
    QString orderLinePath_;
    QByteArray orderLine_;

    static QString _logPath;
    static unsigned int _keepingDays;
    static bool _rotateLogs;
    static QtMsgType _minimumLogLevel;
    static QFlags<EQtDebugOut> _debugOuts;
    static bool _keepLogHandlers;
    static bool _cleanAnyOldLogs;
    static QString _defaultSuffix;
    static QStringList _additionalEraseFilters;
    static QMap<QString, OutputFunction> _outputs;
    static QMap<QString, QSharedPointer<LoggerManager>> _loggers;
    static qint64 _maxFileBytes;
    static qint64 _maxTotalBytes;
    // Files that have reached the size limit (their note is written).
    static QStringList _fullFiles;
    static QTimer *_eraceTimer;
    static QMutex _logMutex;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(LoggerManager::EQtDebugOuts)
