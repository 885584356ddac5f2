#pragma once

#include "service/servicebase.h"

#include <QByteArray>
#include <QList>
#include <QLocale>
#include <QMap>
#include <QObject>
#include <QPointer>

class QTcpServer;
class QTimer;

namespace brass {
class BaseSrvWrapper;
class ExeInstance;
}

// The services manager's service: starts the programs of its run queue one
// after another through child-program wrappers (which restart a program
// whenever it ends), stops them in reverse order, and listens on the guard
// port 127.0.0.1:65002 ($OSTREVAN_GUARD_PORT when set), which keeps a second
// copy from starting and restarts every program on an authenticated
// "RESTART_ALL <token>" line. A queue program that cannot be started (not
// there, not executable, open to others) is named once and looked for again
// every LOOK_AGAIN_MS: started as soon as it can be, the others untouched.
// A pause is kept in "<run folder>/ostrevan.paused" until -resume: a
// manager started again (an upgrade, a restart, a reboot) starts paused.
class SrvRoot : public QObject, public brass::ServiceBase
{
    Q_OBJECT
public:
    static const QString SERVICE_NAME;
    static const QString APP_VERSION;
    static const quint16 GUARD_PORT = 65002;
    static const QByteArray RESTART_COMMAND;
    static const int LOOK_AGAIN_MS = 5000;

    SrvRoot(int &argc, char **argv);
    ~SrvRoot() override;

    QString runDirectory() const override;
    // A work root the settings name that is not there.
    QString startRefusal() const override;

    // "<run folder>/ostrevan.token": the guard's token, rewritten (0600) at
    // every start.
    static QString tokenFilePath();
    // "<run folder>/ostrevan.paused": there while the manager is paused.
    static QString pausedFilePath();

    // Port of the guard on 127.0.0.1: $OSTREVAN_GUARD_PORT when it holds a
    // port number, else GUARD_PORT.
    static quint16 guardPort();

    // Stops and starts every wrapper of the named program.
    void restartService(const QString &name);

public slots:
    void setUpLocale(const QLocale &locale);
    void setUpLocale();

protected:
    void start() override;
    void stop() override;
    void pause() override;
    void resume() override;
    void processCommand(int code) override;

private slots:
    void execCmd(int code);
    void guardConnected();
    void guardCommand(const QByteArray &line);
    void recordChildren();
    void lookAgain();

private:
    bool listenGuard();
    void abandonStart(const QString &detail);
    void writeToken();
    void startServices();
    void stopServices();
    void startProgram(const brass::ExeInstance &instance);
    // Says each program whose reason to wait is new, and keeps them.
    void noteWaiting(const QMap<QString, QString> &now);

    QList<brass::BaseSrvWrapper *> wrappers;
    QPointer<QTcpServer> guard;
    QByteArray token;
    int openSessions = 0;
    // Queue programs that could not be started, with the reason (each said
    // once), looked for again by lookAgainTimer.
    QMap<QString, QString> waiting;
    // What was said of the run queue at the last reading (a queue that stays
    // broken is said once).
    QStringList queueProblems;
    QTimer *lookAgainTimer = nullptr;
    // Started paused: no program was started yet, resume starts them.
    bool startedPaused = false;
};
