/*
 * Runs the board simulator as a child process and directs the substitute libusb to it through an
 * environment variable. start() waits for the READY line in a local event loop; after that,
 * command() exchanges one text line for one JSON line over a control socket kept open between
 * calls. The board methods put their arguments into words for command() and reduce the reply to a
 * bool or a value. m_error holds the text of the latest failure and is cleared by start(), not by
 * a successful command.
 */
#include "boardsimharness.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#ifndef BOARDSIM_BUILD_DIR
#define BOARDSIM_BUILD_DIR ""
#endif

namespace {
// Has to stay equal to kSocketEnv in simwire.h, the name under which the USB socket is passed on.
const char* const kSocketEnv = "NALVEX_BOARDSIM_SOCKET";
constexpr int kStartTimeoutMs = 20000;
} // namespace

// The absolute path keeps the socket paths valid if the working directory changes later.
BoardSimHarness::BoardSimHarness(const QString& folder)
    : m_folder(QDir(folder).absolutePath())
{
}

BoardSimHarness::~BoardSimHarness()
{
    stop();
}

QString BoardSimHarness::buildDir()
{
    const QByteArray env = qgetenv("NALVEX_BUILD_DIR");
    return env.isEmpty() ? QString::fromLocal8Bit(BOARDSIM_BUILD_DIR) : QString::fromLocal8Bit(env);
}

QString BoardSimHarness::programPath(const QString& name)
{
    return QDir(buildDir()).filePath(QStringLiteral("bin/") + name);
}

QString BoardSimHarness::usbLibraryDir()
{
    return QDir(buildDir()).filePath(QStringLiteral("simusb"));
}

// The dynamic loader reads LD_LIBRARY_PATH only when a program starts, so the process replaces
// itself with a fresh copy. Call it early in main(): whatever ran before is lost and runs again.
// It returns true in the copy that has the path, and false only when execv fails, since a
// successful execv does not return.
bool BoardSimHarness::runWithSimulatedUsb(char** argv, const char* program)
{
    const QByteArray simDir = usbLibraryDir().toLocal8Bit();
    const QByteArray path = qgetenv("LD_LIBRARY_PATH");
    // The leading entry shows that the restart has already happened; without this test the program
    // would restart itself forever.
    if (path.startsWith(simDir))
        return true;
    // The simulated library goes first to win over the system's: "/opt/lib" becomes
    // "/b/simusb:/opt/lib" for the build folder /b. With no earlier path the colon is left out,
    // because the loader takes an empty entry as the working directory.
    qputenv("LD_LIBRARY_PATH", simDir + (path.isEmpty() ? QByteArray() : ":" + path));
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "%s: execv: %s\n", program, std::strerror(errno));
    return false;
}

// The simulator is told only the folder, by --dir, so the file names here and in controlSocket()
// have to match the ones it uses there.
QString BoardSimHarness::usbSocket() const
{
    return QDir(m_folder).filePath(QStringLiteral("usb.sock"));
}

QString BoardSimHarness::controlSocket() const
{
    return QDir(m_folder).filePath(QStringLiteral("control.sock"));
}

bool BoardSimHarness::isRunning() const
{
    return m_process.state() == QProcess::Running;
}

bool BoardSimHarness::start(int boards, int eepromWriteCycleMs)
{
    stop();
    // Kept for restart(), which passes the same values again.
    m_boards = boards;
    m_writeCycleMs = eepromWriteCycleMs;
    m_error.clear();
    QDir().mkpath(m_folder);
    const QString program = programPath(QStringLiteral("boardsim"));
    if (!QFileInfo(program).isExecutable()) {
        m_error = QStringLiteral("simulator program not found: %1").arg(program);
        return false;
    }
    m_process.setProgram(program);
    m_process.setArguments({QStringLiteral("--dir"), m_folder, QStringLiteral("--boards"), QString::number(boards),
                            QStringLiteral("--eeprom-write-cycle"), QString::number(eepromWriteCycleMs),
                            QStringLiteral("--exit-with-parent")});
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setReadChannel(QProcess::StandardOutput);

    // Wait for the readiness line, the process's end or the guard time-out.
    QEventLoop loop;
    bool ready = false;
    QByteArray output;
    // Output may arrive in pieces such as "REA" and "DY", so the search runs over everything
    // received so far.
    auto onOutput = [&] {
        output += m_process.readAllStandardOutput();
        if (output.contains("READY")) {
            ready = true;
            loop.quit();
        }
    };
    // The lambda refers to local variables while m_process outlives this call, so the connections
    // are cut once the loop has ended.
    QMetaObject::Connection c1 = QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &loop, onOutput);
    QMetaObject::Connection c2 = QObject::connect(
        &m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, &QEventLoop::quit);
    // Needed besides finished(), which is not emitted when the program fails to launch.
    QMetaObject::Connection c3 = QObject::connect(&m_process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    m_process.start();
    guard.start(kStartTimeoutMs);
    // If the launch has already failed inside start(), its signal came before the loop ran and the
    // quit had no effect; entering the loop would then wait for the whole guard time.
    if (m_process.state() != QProcess::NotRunning || m_process.error() == QProcess::UnknownError)
        loop.exec();
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    QObject::disconnect(c3);
    if (!ready) {
        m_error = QStringLiteral("simulator did not start: %1 %2")
                      .arg(m_process.errorString(), QString::fromLocal8Bit(m_process.readAllStandardError()));
        stop();
        return false;
    }
    // Set in this process's own environment, so that the substitute libusb loaded here, or in
    // children started later, can find the socket.
    qputenv(kSocketEnv, usbSocket().toLocal8Bit());
    return true;
}

void BoardSimHarness::stop()
{
    // Dropped even when the process has already ended, so that the next command() connects to the
    // new run and not through a stale socket.
    if (m_control) {
        m_control->abort();
        delete m_control;
        m_control = nullptr;
    }
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Asks the simulator to end and gives it 5 s before killing it, so stop() can block for about
    // 10 s at worst.
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool BoardSimHarness::restart()
{
    return start(m_boards, m_writeCycleMs);
}

// Blocks until the reply line is in. Its own failures have the same form as the simulator's, "ok"
// false with an "error" text, so callers check just one thing. Words are joined by blanks and
// ended by a newline, so a word must contain neither.
QJsonObject BoardSimHarness::command(const QStringList& words)
{
    auto fail = [this](const QString& text) {
        m_error = text;
        return QJsonObject{{"ok", false}, {"error", text}};
    };
    if (!isRunning())
        return fail(QStringLiteral("simulator not running"));
    // Connects on first use and again after the connection was lost.
    if (!m_control || m_control->state() != QLocalSocket::ConnectedState) {
        delete m_control;
        m_control = new QLocalSocket;
        m_control->connectToServer(controlSocket());
        if (!m_control->waitForConnected(5000))
            return fail(QStringLiteral("control socket: %1").arg(m_control->errorString()));
    }
    m_control->write(words.join(QLatin1Char(' ')).toUtf8() + '\n');
    m_control->flush();
    // The 10 s limit applies to each wait for more data, not to the whole answer.
    while (!m_control->canReadLine()) {
        if (!m_control->waitForReadyRead(10000))
            return fail(QStringLiteral("no answer from the simulator"));
    }
    const QJsonObject reply = QJsonDocument::fromJson(m_control->readLine()).object();
    if (!reply.value(QStringLiteral("ok")).toBool())
        m_error = reply.value(QStringLiteral("error")).toString();
    return reply;
}

bool BoardSimHarness::ok(const QJsonObject& reply)
{
    return reply.value(QStringLiteral("ok")).toBool();
}

bool BoardSimHarness::provision(int board, quint16 modelCode, qint64 serial, const QString& modelName,
                                const QString& version, bool longForm)
{
    QStringList words{QStringLiteral("provision"), QString::number(board), QString::number(modelCode),
                      QString::number(serial)};
    // A blank would split the name into two words, so "Model A 2" is sent as "name=Model_A_2". The
    // replacement works on a copy because modelName is const.
    if (!modelName.isEmpty())
        words << QStringLiteral("name=") + QString(modelName).replace(QLatin1Char(' '), QLatin1Char('_'));
    if (!version.isEmpty())
        words << QStringLiteral("version=") + version;
    if (longForm)
        words << QStringLiteral("form=long");
    return ok(command(words));
}

// A failed command also gives an empty array; command() has then set m_error.
QJsonArray BoardSimHarness::boards()
{
    return command({QStringLiteral("list")}).value(QStringLiteral("boards")).toArray();
}

QJsonObject BoardSimHarness::state(int board)
{
    return command({QStringLiteral("state"), QString::number(board)});
}

QString BoardSimHarness::fileName(int board)
{
    return state(board).value(QStringLiteral("fileName")).toString();
}

bool BoardSimHarness::unplug(int board)
{
    return ok(command({QStringLiteral("unplug"), QString::number(board)}));
}

bool BoardSimHarness::replug(int board)
{
    return ok(command({QStringLiteral("replug"), QString::number(board)}));
}

// The knob's words follow the board number, so clearFaults(0) sends "fault 0 clear".
bool BoardSimHarness::fault(int board, const QStringList& knob)
{
    return ok(command(QStringList{QStringLiteral("fault"), QString::number(board)} + knob));
}

bool BoardSimHarness::clearFaults(int board)
{
    return fault(board, {QStringLiteral("clear")});
}

// The first value is in microseconds, the other two in milliseconds.
bool BoardSimHarness::setLatency(int transferUs, int signingMs, int otherMs)
{
    return ok(command({QStringLiteral("latency"), QString::number(transferUs), QString::number(signingMs),
                       QString::number(otherMs)}));
}

bool BoardSimHarness::setEepromWriteCycle(int board, int ms)
{
    return ok(command({QStringLiteral("eeprom-cycle"), QString::number(board), QString::number(ms)}));
}

QByteArray BoardSimHarness::eepromRead(int board, int address, int size)
{
    const QJsonObject reply = command({QStringLiteral("eeprom-read"), QString::number(board),
                                       QString::number(address), QString::number(size)});
    // The reply carries hex text: "0aff" becomes the two bytes 0A and FF. After a failed command
    // there is no "data" and the result is empty, so compare its length with size.
    return QByteArray::fromHex(reply.value(QStringLiteral("data")).toString().toLatin1());
}

bool BoardSimHarness::eepromWrite(int board, int address, const QByteArray& data)
{
    // Hex keeps the data in a single word: bytes 01 02 for address 16 of board 0 go out as
    // "eeprom-write 0 16 0102".
    return ok(command({QStringLiteral("eeprom-write"), QString::number(board), QString::number(address),
                       QString::fromLatin1(data.toHex())}));
}
