#pragma once

#include "service/servicebase.h"

#include <QByteArray>
#include <QList>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QSet>

class QTcpServer;

namespace brass {
class BaseSrvWrapper;
}

// The services manager's service: starts the programs of its run queue one
// after another through child-program wrappers (which restart a program
// whenever it ends), stops them in reverse order, and listens on the guard
// port 127.0.0.1:65002 ($OSTREVAN_GUARD_PORT when set), which keeps a second
// copy from starting and restarts every program on an authenticated
// "RESTART_ALL <token>" line.
class SrvRoot : public QObject, public brass::ServiceBase
{
    Q_OBJECT
public:
    static const QString SERVICE_NAME;
    static const QString APP_VERSION;
    static const quint16 GUARD_PORT = 65002;
    static const QByteArray RESTART_COMMAND;

    SrvRoot(int &argc, char **argv);
    ~SrvRoot() override;

    QString runDirectory() const override;

    // "<run folder>/ostrevan.token": the guard's token, rewritten (0600) at
    // every start.
    static QString tokenFilePath();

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

private:
    bool listenGuard();
    void abandonStart(const QString &detail);
    void writeToken();
    void startServices();
    void stopServices();

    QList<brass::BaseSrvWrapper *> wrappers;
    QPointer<QTcpServer> guard;
    QByteArray token;
    int openSessions = 0;
    // Queue programs found missing at the last start, each logged once.
    QSet<QString> reportedMissing;
};
