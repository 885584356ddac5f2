// Wall times of the fiscal server program against the board simulator:
// start until the HTTP port accepts (all register threads started), with 1
// and 16 boards; pause and resume; a control-socket and a command-socket
// round trip; terminate.
//
//   bench_service [rounds]
//
// The program re-runs itself with the substitute libusb on its library path.

#include "boardsimharness.h"
#include "service/servicecontroller.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Listening on port 0 lets the system choose a free port. The probe closes on return, which leaves
// the port for the server to bind.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
double median(QVector<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// A completed TCP connection is enough; no request is sent. The 50 ms limit keeps the polling
// loops turning.
bool httpAccepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(50);
}

// The surroundings of one server run: its own directory, ports and environment, so that rounds
// share no files. It must outlive the process started from it, because the temporary directory is
// removed with it.
struct Server
{
    QTemporaryDir dir;
    quint16 httpPort = freePort();
    quint16 guardPort = freePort();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QString program = BoardSimHarness::programPath(QStringLiteral("tessavid"));
    QString work() const { return dir.filePath(QStringLiteral("nalvex")); }

    Server()
    {
        QDir().mkpath(work() + QStringLiteral("/.config"));
        // Both configuration files are flushed and closed when the QFile objects go out of scope
        // at the end of the constructor, before the program can be started.
        QFile listener(work() + QStringLiteral("/.config/tessavidlistener.conf"));
        listener.open(QIODevice::WriteOnly);
        listener.write(QStringLiteral("[LISTENER]\nport=%1\n").arg(httpPort).toUtf8());
        QFile config(work() + QStringLiteral("/.config/tessavid.conf"));
        config.open(QIODevice::WriteOnly);
        config.write("[LOGS]\nrotateLogs=0\n");
        env.insert(QStringLiteral("ALLUSERSPROFILE"), dir.path());
        env.insert(QStringLiteral("TESSAVID_GUARD_PORT"), QString::number(guardPort));
    }

    // Runs the program a second time with a verb, in the same environment so that it finds this
    // server, and blocks for up to 150 s.
    int verb(const QStringList &arguments)
    {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(program, arguments);
        process.waitForFinished(150000);
        return process.exitCode();
    }

    brass::ServiceController controller() const
    {
        return brass::ServiceController(QStringLiteral("tessavid"), work() + QStringLiteral("/run"));
    }
};

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// The simulator is started and provisioned once, while each round gets a new server process and
// directory. If the simulator does not start, nothing is measured for this board count.
void benchBoards(int boards, int rounds)
{
    QTemporaryDir simDir;
    BoardSimHarness sim(simDir.filePath(QStringLiteral("boards")));
    if (!sim.start(boards)) {
        std::fprintf(stderr, "simulator: %s\n", qPrintable(sim.errorString()));
        return;
    }
    for (int i = 0; i < boards; ++i)
        sim.provision(i, 5, 100001 + i);

    QVector<double> toHttp, toRunning, pauseMs, resumeMs, pauseVerbMs, statusMs, commanderMs, stopMs;
    for (int round = 0; round < rounds; ++round) {
        Server server;
        QProcess process;
        process.setProcessEnvironment(server.env);
        QElapsedTimer timer;
        // Runs on through both start-up figures, so the time to running includes the time to HTTP.
        // Polling every 0.5 ms sets their resolution, and a server that never answers is recorded
        // at about 60 s.
        timer.start();
        process.start(server.program, QStringList());
        while (!httpAccepts(server.httpPort) && timer.elapsed() < 60000)
            QThread::usleep(500);
        toHttp << msSince(timer);
        const brass::ServiceController controller = server.controller();
        while (controller.state() != QLatin1String("running") && timer.elapsed() < 60000)
            QThread::usleep(500);
        toRunning << msSince(timer);

        for (int i = 0; i < 3; ++i) {
            timer.restart();
            controller.pause();
            pauseMs << msSince(timer);
            timer.restart();
            // The sample ends when the port accepts again, not when resume() returns.
            controller.resume();
            while (!httpAccepts(server.httpPort) && timer.elapsed() < 60000)
                QThread::usleep(500);
            resumeMs << msSince(timer);
        }
        timer.restart();
        // Measures pausing as a command-line user sees it, with the start and exit of the extra
        // process included.
        server.verb({QStringLiteral("-pause")});
        pauseVerbMs << msSince(timer);
        controller.resume();

        for (int i = 0; i < 50; ++i) {
            timer.restart();
            controller.state();
            statusMs << msSince(timer);
            timer.restart();
            QLocalSocket socket;
            socket.connectToServer(server.work() + QStringLiteral("/run/tessavidcommander"));
            socket.waitForConnected(5000);
            socket.write("{}");
            // The reply's content is not looked at: the loop waits until the server closes the
            // connection or stays silent for 5 s.
            while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(5000)) {
            }
            commanderMs << msSince(timer);
        }
        timer.restart();
        controller.terminate(120000);
        stopMs << msSince(timer);
        // The process has to be gone before the end of the round, when the server's directory is
        // deleted.
        process.waitForFinished(10000);
    }
    std::printf("%2d board(s): start to HTTP accepting %.1f ms, to -version running %.1f ms; "
                "pause %.1f ms (verb process %.1f ms), resume to HTTP accepting %.1f ms; "
                "control status round trip %.2f ms; command socket {} round trip %.2f ms; terminate %.1f ms\n",
                boards, median(toHttp), median(toRunning), median(pauseMs), median(pauseVerbMs), median(resumeMs),
                median(statusMs), median(commanderMs), median(stopMs));
}

} // namespace

int main(int argc, char **argv)
{
    if (!BoardSimHarness::runWithSimulatedUsb(argv, "bench_service"))
        return 1;
    QCoreApplication app(argc, argv);
    // atoi() gives 0 for text that is not a number, and max() turns that and negative values into
    // one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::printf("medians of %d round(s)\n", rounds);
    benchBoards(1, rounds);
    benchBoards(16, rounds);
    return 0;
}
