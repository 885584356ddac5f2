/*
 * Runs the emulator as a child process for a test and talks to it over HTTP. start() makes the
 * certificates with mkpki when the folder has none, launches the Python program and takes the port
 * numbers from the line it prints on stdout. The control methods then send their requests to
 * m_controlPort, so they need a successful start() first. Failures of mkpki and of the launch land
 * in m_error, while a failed control request shows only in the returned JSON object or as false.
 * All waits block, so no event loop has to run.
 */
#include "cloudemuharness.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpSocket>

namespace {
// Applied twice in start(): to the launch of the process and again to the wait for its READY line.
constexpr int kStartTimeoutMs = 30000;
constexpr int kControlTimeoutMs = 15000;
} // namespace

CloudEmuHarness::CloudEmuHarness(const QString &folder)
    : m_folder(folder)
{
}

CloudEmuHarness::~CloudEmuHarness()
{
    stop();
}

QString CloudEmuHarness::sourceDir()
{
    const QByteArray env = qgetenv("NALVEX_SOURCE_DIR");
    return env.isEmpty() ? QString::fromLocal8Bit(CLOUDEMU_SOURCE_DIR) : QString::fromLocal8Bit(env);
}

QString CloudEmuHarness::pkiDir() const
{
    return QDir(m_folder).filePath(QStringLiteral("pki"));
}

QString CloudEmuHarness::pkiFile(const QString &name) const
{
    return QDir(pkiDir()).filePath(name);
}

bool CloudEmuHarness::runMkpki(const QStringList &arguments)
{
    QProcess mkpki;
    // Merged, so that readAll() below puts what mkpki wrote to stderr into the error text as well.
    mkpki.setProcessChannelMode(QProcess::MergedChannels);
    mkpki.start(QDir(sourceDir()).filePath(QStringLiteral("emulators/cloudemu/mkpki")), arguments);
    // waitForFinished() also fails when the program could not be launched; errorString() then
    // tells why, since there is no output.
    if (!mkpki.waitForFinished(120000) || mkpki.exitStatus() != QProcess::NormalExit || mkpki.exitCode() != 0) {
        m_error = QStringLiteral("mkpki failed: %1 %2").arg(mkpki.errorString(), QString::fromLocal8Bit(mkpki.readAll()));
        return false;
    }
    return true;
}

bool CloudEmuHarness::addClient(const QString &name, qint64 serial, int ver, const QString &hash,
                                const QString &notAfter, bool otherCa)
{
    QStringList arguments{pkiDir(), QStringLiteral("client"), name, QStringLiteral("--serial"),
                          QString::number(serial), QStringLiteral("--ver"), QString::number(ver),
                          QStringLiteral("--hash"), hash};
    if (!notAfter.isEmpty())
        arguments << QStringLiteral("--not-after") << notAfter;
    if (otherCa)
        arguments << QStringLiteral("--other-ca");
    return runMkpki(arguments);
}

bool CloudEmuHarness::start(bool plain, qint64 serial, const QString &hash)
{
    // A QProcess runs one program at a time, so an earlier run has to end before m_process is used
    // again.
    stop();
    // ca.pem marks a finished PKI. Once it exists, serial and hash have no effect: start(false,
    // 1001) followed by start(false, 2002) in the same folder keeps the certificates made for
    // 1001.
    if (!QFile::exists(pkiFile(QStringLiteral("ca.pem")))) {
        QStringList arguments{pkiDir(), QStringLiteral("--serial"), QString::number(serial)};
        if (!hash.isEmpty())
            arguments << QStringLiteral("--hash") << hash;
        if (!runMkpki(arguments))
            return false;
    }
    QStringList arguments{QDir(sourceDir()).filePath(QStringLiteral("emulators/cloudemu/cloudemu")),
                          QStringLiteral("--pki"), pkiDir(), QStringLiteral("--exit-with-parent")};
    // The port actually opened comes back as the fourth word of the READY line.
    if (plain)
        arguments << QStringLiteral("--plain-port") << QStringLiteral("0");
    m_stderr.clear();
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // canReadLine() and readLine() below work on the current read channel, which has to be stdout
    // because the READY line comes there.
    m_process.setReadChannel(QProcess::StandardOutput);
    m_process.start(QStringLiteral("python3"), arguments);
    if (!m_process.waitForStarted(kStartTimeoutMs)) {
        m_error = QStringLiteral("cloud emulator did not start: %1").arg(m_process.errorString());
        return false;
    }
    QDeadlineTimer deadline(kStartTimeoutMs);
    QByteArray line;
    // A read may return only part of the line, so the pieces are gathered up to the newline. The
    // short waits of 200 ms let the loop notice an ended process or the expired deadline.
    while (!line.endsWith('\n')) {
        if (m_process.state() != QProcess::Running || deadline.hasExpired()) {
            m_error = QStringLiteral("cloud emulator gave no READY line: %1")
                          .arg(QString::fromLocal8Bit(m_process.readAllStandardError()));
            stop();
            return false;
        }
        if (m_process.canReadLine() || m_process.waitForReadyRead(200))
            line += m_process.readLine();
    }
    const QList<QByteArray> words = line.trimmed().split(' ');
    if (words.size() < 3 || words.at(0) != "READY") {
        m_error = QStringLiteral("unexpected emulator line: %1").arg(QString::fromLocal8Bit(line));
        stop();
        return false;
    }
    // "READY 40001 40002 40003" gives port 40001, control port 40002 and plain port 40003; with
    // only three words the plain port is 0.
    m_port = quint16(words.at(1).toUInt());
    m_controlPort = quint16(words.at(2).toUInt());
    m_plainPort = words.size() > 3 ? quint16(words.at(3).toUInt()) : 0;
    return true;
}

// Does nothing when no process runs, and leaves m_error alone, so start() can record its error
// first and then call this.
void CloudEmuHarness::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QByteArray CloudEmuHarness::emulatorLog()
{
    // Reading empties the process's buffer, so the text is added to m_stderr and each call returns
    // the whole log of this run.
    m_stderr += m_process.readAllStandardError();
    return m_stderr;
}

QSslConfiguration CloudEmuHarness::sslConfiguration(const QString &clientName) const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Replaces the default list of authorities, so a server certificate from any other CA fails
    // verification.
    configuration.setCaCertificates(QSslCertificate::fromPath(pkiFile(QStringLiteral("ca.pem"))));
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!clientName.isEmpty()) {
        const auto certificates = QSslCertificate::fromPath(pkiFile(clientName + QStringLiteral(".pem")));
        QFile keyFile(pkiFile(clientName + QStringLiteral(".key")));
        // When the certificate or key file is absent, the configuration is returned without a
        // client certificate and no error is set.
        if (!certificates.isEmpty() && keyFile.open(QIODevice::ReadOnly)) {
            configuration.setLocalCertificate(certificates.first());
            // QSslKey has to be told the algorithm; a key file of another kind would give a null
            // key.
            configuration.setPrivateKey(QSslKey(&keyFile, QSsl::Ec));
        }
    }
    return configuration;
}

// Sends one request over a connection of its own and returns the JSON object of the answer.
// Transport failures give an object holding only "error", so the callers' lookups of "ok" or
// "sent" fall back to false or 0. The HTTP status is not looked at.
QJsonObject CloudEmuHarness::control(const QByteArray &method, const QByteArray &path, const QJsonObject &body)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), m_controlPort);
    if (!socket.waitForConnected(kControlTimeoutMs))
        return {{QStringLiteral("error"), socket.errorString()}};
    const QByteArray payload = body.isEmpty() ? QByteArray("{}") : QJsonDocument(body).toJson(QJsonDocument::Compact);
    // "Connection: close" marks the end of the answer: the loop below reads until the peer
    // disconnects and does not parse Content-Length. On a connection kept open it would run until
    // the deadline.
    socket.write(method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                 "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(payload.size())
                 + "\r\n\r\n" + payload);
    QByteArray answer;
    QDeadlineTimer deadline(kControlTimeoutMs);
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        if (socket.waitForReadyRead(200))
            answer += socket.readAll();
    }
    // Takes bytes that were buffered when the connection closed and the loop ended.
    answer += socket.readAll();
    const int split = answer.indexOf("\r\n\r\n");
    if (split < 0)
        return {{QStringLiteral("error"), QStringLiteral("no answer from control port")}};
    // The 4 skips the blank line's "\r\n\r\n". A body that is not a JSON object gives an empty
    // object, which the callers read as failure.
    return QJsonDocument::fromJson(answer.mid(split + 4)).object();
}

bool CloudEmuHarness::script(const QJsonObject &script)
{
    return control("POST", "/script", script).value(QStringLiteral("ok")).toBool();
}

bool CloudEmuHarness::setProfile(const QJsonObject &profile)
{
    return control("POST", "/profile", profile).value(QStringLiteral("ok")).toBool();
}

bool CloudEmuHarness::addSession(const QString &idSession, qint64 idDealer, qint64 idUser)
{
    return control("POST", "/session",
                   {{QStringLiteral("idSession"), idSession}, {QStringLiteral("idDealer"), idDealer},
                    {QStringLiteral("idUser"), idUser}})
        .value(QStringLiteral("ok"))
        .toBool();
}

bool CloudEmuHarness::setStrict(const QJsonObject &checks)
{
    return control("POST", "/strict", checks).value(QStringLiteral("ok")).toBool();
}

bool CloudEmuHarness::setTls(const QString &cert, const QString &clientPolicy)
{
    return control("POST", "/tls", {{QStringLiteral("cert"), cert}, {QStringLiteral("client"), clientPolicy}})
        .value(QStringLiteral("ok"))
        .toBool();
}

bool CloudEmuHarness::wsPush(const QString &text)
{
    // "sent" is the number of channels reached, so {"sent": 0} gives false, as does an answer
    // without that key.
    return control("POST", "/ws/push", {{QStringLiteral("text"), text}}).value(QStringLiteral("sent")).toInt() > 0;
}

bool CloudEmuHarness::wsPushBinary(const QByteArray &data)
{
    // JSON text cannot carry arbitrary bytes, so they travel as hex: the bytes 00 and FF become
    // "00ff".
    return control("POST", "/ws/push", {{QStringLiteral("binaryHex"), QString::fromLatin1(data.toHex())}})
        .value(QStringLiteral("sent")).toInt() > 0;
}

bool CloudEmuHarness::wsClose(int code)
{
    return control("POST", "/ws/close", {{QStringLiteral("code"), code}}).value(QStringLiteral("sent")).toInt() > 0;
}

bool CloudEmuHarness::wsDrop()
{
    return control("POST", "/ws/drop").value(QStringLiteral("sent")).toInt() > 0;
}

bool CloudEmuHarness::wsRefuse(bool on)
{
    return control("POST", "/ws/refuse", {{QStringLiteral("on"), on}}).value(QStringLiteral("ok")).toBool();
}

bool CloudEmuHarness::wsAnswerPings(bool on)
{
    return control("POST", "/ws/pong", {{QStringLiteral("on"), on}}).value(QStringLiteral("ok")).toBool();
}

bool CloudEmuHarness::reset()
{
    return control("POST", "/reset").value(QStringLiteral("ok")).toBool();
}

// Each call fetches the log anew, and so do requests(), connections() and wsEvents(). To compare
// these lists at one moment, call log() once and take them from its result.
QJsonObject CloudEmuHarness::log()
{
    return control("GET", "/log");
}
