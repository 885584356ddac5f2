#pragma once

#include "network/httpsworker.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

class MorlentStatusCreator;
class ProcessingSrvAccessMgr;
class QTimer;
class WebSocketAccessManager;

// The timers of the management exchange, in milliseconds. The service runs
// with these values; tests divide them all by the configuration's
// TESTTIMING/mgrExchangeDivisor (a key no installation writes).
struct MgrExchangeTimings
{
    int restartMs = 30000;           // from the end of a chain to the next one
    int statusThrottleMs = 300000;   // status upload at most once in this
    int settingsThrottleMs = 7200000; // profile download at most once in this
    int settingsLiftMs = 300000;     // a restart of the worker lifts the profile throttle only when older
    int pushMs = 3000;               // a push (or a new session) is fetched within this; its profile
                                     // downloads are at least this far apart, pushes between coming to one
    int watchdogMs = 600000;         // watchdog tick, and the age of a stuck chain
    int pingMs = 60000;              // push channel ping interval
    int resendMs = 300000;           // a document offered for upload is not offered again before this

    static MgrExchangeTimings configured();
    static const QString GROUP;   // "TESTTIMING"
    static const QString DIVISOR; // "mgrExchangeDivisor"
};

// The fiscal server's periodic exchange with the processing server, as a
// chain of steps: status upload (0), command results upload (4), command
// states download (2), one batch of fiscal documents (3), profile changes
// download (1), end (5). Each step sends at most one request and the next
// step begins with its reply or error, or at once when there is nothing to
// send; the restart timer begins the next chain after the chain's end. The
// status upload and the profile download are throttled. A push message, the
// command executor's upload() and the watchdog cut the running chain short.
//
// Every request carries its chain's number: the reply of a chain that has
// since been replaced applies its data (profile, command states, accepted
// documents) but starts no further step, and a new chain begins its first
// step only once no request is out, so at most one request is in flight.
// The watchdog also aborts a request that never got an answer.
// Documents are marked accepted only for rows that went out (types the
// cloud has a key for) and got a success answer, and only in the documents
// database they were loaded from.
//
// Lives on its own worker thread; everything runs there.
class MgrHttpsWorker : public mgrapi::HttpsWorker
{
    Q_OBJECT
public:
    MgrHttpsWorker();
    ~MgrHttpsWorker() override;

    const MgrExchangeTimings &timings() const { return m_timings; }
    // Number of the current chain (0 before the first).
    quint64 chainNumber() const { return m_chain; }
    // Requests sent and not yet answered.
    int requestsInFlight() const { return m_inFlight.size(); }

public slots:
    void download();
    void reload(bool resendStatus = false);
    void upload();
    void settingsDataLoaded(QVariantMap data);
    void settingsDataError(QVariantMap data);
    void cmdStatusesRecieved(QVariantMap data);
    void cmdStatusesError(QVariantMap data);
    void cmdResultsRecieved(QVariantMap data);
    void cmdResultsError(QVariantMap data);
    void statusResultRecieved(QVariantMap data);
    void statusResultError(QVariantMap data);
    void documentsUploaded(QVariantMap data, QStringList ids);
    void documentsError(QVariantMap data);
    void wsObjectRecieved(QVariantMap data);
    // The push channel is back after a drop: fetched as after a push.
    void pushChannelBack();
    void applySettings();
    // The cloud session (or what the worker reads with it) changed: the push
    // channel reconnects at once and an exchange follows soon.
    void sessionChanged(const QString &why);
    void checkDownloading();

protected:
    bool doStart() override;
    bool doStop() override;
    void reloadSettings() override;
    void prepareHttpsError(const QVariantMap &error) override;

private:
    void runStep(int step);
    void startChain();
    void restartSoon();
    // The cloud has news (a push, a new session): the profile is asked for
    // again whatever its last download, in the chain that begins within
    // pushMs; a flood of pushes gives one chain per pushMs.
    void fetchPushed();
    void uploadStatus();
    void uploadCommandResults();
    void downloadCommandsStates();
    // Uploads a pack of the documents not sent yet. A pack of
    // kTrimAfterDocuments or more gives its memory back to the system: its
    // rows and records as soon as it is out, the body sent and the answer
    // once the exchange has ended (kTrimAfterAnswerMs after the answer or the
    // failure, when the reply has been let go). The process's few arenas
    // are shared by every thread, and those pages would otherwise stay
    // resident among what other threads keep (a pack of a few hundred
    // receipts: some 3 MB).
    void uploadDocuments();
    static constexpr int kTrimAfterDocuments = 100;
    static constexpr int kTrimAfterAnswerMs = 100;
    void packAnswered();
    void downloadSettingsData();

    // Records a request of the current chain; false for a null handler.
    bool sent(QObject *handler, const char *errorSlot);
    // Forgets the answered request; true when it belongs to the current
    // chain (only then does the chain move on).
    bool answered(QObject *handler);
    void commandsAnswered(const QVariantMap &data, int nextStep);
    // Logs an error reply and moves on when it belongs to the current chain.
    void failed(const char *what, const QVariantMap &error, int nextStep);
    void invalidate(int key);
    bool elapsedAtLeast(int key, qint64 ms) const;

    QPointer<ProcessingSrvAccessMgr> m_accessManager;
    QPointer<QTimer> m_restartTimer;
    QPointer<QTimer> m_watchdogTimer;
    QMap<int, QElapsedTimer> m_stepTimers;
    QPointer<WebSocketAccessManager> m_pushChannel;
    MorlentStatusCreator *m_statusCreator = nullptr;
    bool m_abort = false;
    // A large pack is out: its exchange's end gives the memory back.
    bool m_largePackOut = false;
    MgrExchangeTimings m_timings;
    // Since the last profile download was sent (the push bound).
    QElapsedTimer m_lastSettingsSent;
    quint64 m_chain = 0;
    // Handler of each request in flight -> its chain's number.
    QHash<QObject *, quint64> m_inFlight;
    // A chain was started while a request of an earlier one was out.
    bool m_chainWaiting = false;
};
