#pragma once

#include "mgr/profiles/mgrcommanddata.h"
#include "processing/fisctask.h"
#include "records/cashboxdata.h"
#include "records/logindata.h"
#include "workers/abstractworker.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariantMap>

class QTimer;
class SrvProfileManager;

// Carries out what the cloud cabinet asks of this server and what the
// server decides for itself about its registers:
// - the cabinet's "KKTREGISTRATION" commands (stored by the profile
//   download) become registration tasks on the register's queue; any other
//   command is refused with 0x8000;
// - the result of each registration task is written back into its command,
//   which the exchange worker then reports to the cabinet;
// - registers that the status collection marked get a close-shift or a
//   set-time-zone task, under the register's registration cashier or, when
//   it has none, the cashier "AUTOMAT".
//
// Lives on a worker thread of its own; two timers drive all work. Commands
// wait a hold-off after every start, the automatic tasks and the write-back
// of results do not. A command found "taken up" at start belongs to a task
// of an earlier run whose result is lost: it is closed as failed, so the
// cabinet learns that its outcome is unknown.
class MgrCommandsExecutor : public brass::AbstractWorker
{
    Q_OBJECT
public:
    // Every duration the executor waits for, in one place.
    struct Timing
    {
        int tickMs = 1000;                      // both timers
        qint64 holdOffMs = 30000;               // commands wait this long after a start
        qint64 automaticTaskLimitMs = 600000;   // an unanswered automatic task is dropped after this
    };

    // Result code of a command whose outcome could not be determined: the
    // register could not be identified, or the server restarted while its
    // task ran.
    static constexpr qint32 UNDETERMINED = 0x8003;
    static const QString RESTARTED_MESSAGE;

    MgrCommandsExecutor();
    ~MgrCommandsExecutor() override;

    // Takes effect at the next start.
    void setTiming(const Timing& timing) { m_timing = timing; }
    Timing timing() const { return m_timing; }

    // Ids of the tasks queued and not yet written back (or dropped).
    QStringList runningTasks() const { return m_running.keys(); }

    bool buildRegistrationTask(MgrCommandData cmd, FiscTask& task, int& code, QString& text);
    FiscTask makeTask(MgrCommandData cmd, LoginData login);
    static QVariantMap registrationData(QVariantMap params);
    bool enqueueTask(FiscTask task, int& code, QString& text);
    // The close-shift (type 4) or set-time-zone (type 13) task for a marked
    // register record.
    static FiscTask automaticTask(const CashboxData& record, quint8 type);

signals:
    // Once for every command that exec has handled, refusals included.
    void uploadCommandResults();

public slots:
    void execQueue();
    void exec(MgrCommandData cmd);
    void checkOpenedCycles();
    void checkExecuted();

protected:
    bool doStart() override;
    bool doStop() override;

private:
    struct RunningTask
    {
        bool automatic = false;     // close shift or set time zone
        QString commandId;          // the command of a registration task
        QElapsedTimer queued;
        bool resultTaken = false;   // the result left the result table...
        FiscTaskResult result;      // ...and waits here until it is written
    };

    void executeRegistration(MgrCommandData cmd);
    void enqueueAutomatic(const CashboxData& record, quint8 type);
    // Commands left taken up by an earlier run are closed as failed.
    void closeAbandonedCommands();
    bool commandsDue() const;
    // Whether a task of the command is running.
    bool isRunning(const QString& commandId) const;

    SrvProfileManager* m_profiles = nullptr;
    QHash<QString, RunningTask> m_running;
    QTimer* m_resultTimer = nullptr;
    QTimer* m_queueTimer = nullptr;
    QElapsedTimer* m_startTimer = nullptr;
    Timing m_timing;
};
