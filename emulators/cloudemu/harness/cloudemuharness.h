#pragma once

// Test harness for the cloud emulator (emulators/cloudemu): makes the test
// PKI in a folder, runs the emulator on free loopback ports and wraps its
// control port.
//
//   QTemporaryDir tmp;
//   CloudEmuHarness cloud(tmp.path());
//   QVERIFY2(cloud.start(), qPrintable(cloud.errorString()));
//   manager.setHost("127.0.0.1"); manager.setPort(cloud.port());
//   manager.setSslConfiguration(cloud.sslConfiguration());       // trusts the test CA
//   cloud.script({{"path", "/kestrune/api/LoginSession"}, {"status", 503}});
//   ... requests ...
//   const QJsonArray requests = cloud.requests();    // what reached the emulator
//
// Script keys (all optional): "path", "key" (method key of a data pack:
// "settings", "genSertificate", "commandResync", "commandResults", "status",
// "documents"; "websocket" for the push channel's upgrade, which takes only
// "delay" and only from a script naming it), "count" (default 1), "status",
// "json" (any JSON value) or "body" (raw text) or "bodyBase64" or "bodySize" (that many blanks),
// "headers" (object), "gzip" (the Content-Encoding text, e.g. "gzip" or
// "GZIP"), "corruptGzip", "delay" (ms), "action" ("drop": close without
// answer; "noanswer": hold until reset), "challenge" ({"user", "password"}:
// 401 with a Basic challenge until the request carries those credentials),
// "cookie" (false: no Set-Cookie). Without a script the emulator gives its
// default answers; any path but the cloud's own answers {"path": <path>}.
// The programs are taken from the source tree ($NALVEX_SOURCE_DIR, which
// CTest sets, else the tree this library was built from).

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QSslConfiguration>
#include <QString>

class CloudEmuHarness
{
public:
    explicit CloudEmuHarness(const QString &folder);
    ~CloudEmuHarness();
    CloudEmuHarness(const CloudEmuHarness &) = delete;
    CloudEmuHarness &operator=(const CloudEmuHarness &) = delete;

    // Makes the PKI (once per folder) and starts the emulator; plain also
    // opens a port without TLS.
    bool start(bool plain = false, qint64 serial = 1001, const QString &hash = QString());
    void stop();
    QString errorString() const { return m_error; }

    quint16 port() const { return m_port; }
    quint16 controlPort() const { return m_controlPort; }
    quint16 plainPort() const { return m_plainPort; }
    QString pkiDir() const;
    QString pkiFile(const QString &name) const;
    // Emulator's stderr so far (its connection and request lines).
    QByteArray emulatorLog();

    // Adds one client certificate to the PKI (mkpki DIR client NAME ...).
    bool addClient(const QString &name, qint64 serial, int ver, const QString &hash,
                   const QString &notAfter = QString(), bool otherCa = false);

    // Trusts the test CA, verifies the peer; with a client name, presents
    // that certificate and key.
    QSslConfiguration sslConfiguration(const QString &clientName = QString()) const;

    // Control: true when the emulator took it.
    bool script(const QJsonObject &script);
    bool setProfile(const QJsonObject &profile);
    // A session the cloud counts as its own (as if its login had issued it):
    // data packs and the push channel are refused for any other. Until reset.
    bool addSession(const QString &idSession, qint64 idDealer, qint64 idUser);
    // Turns single checks of the service off until reset: "sessions" (only
    // sessions it issued), "certificates" (data packs but the enrolment and
    // the push channel need a client certificate of the device they name),
    // "shapes" (documents by their key and type, command results as maps).
    bool setStrict(const QJsonObject &checks);
    // cert: "server", "server-expired", "server-wronghost", "server-unknownca";
    // client policy: "none", "request", "require". For new connections.
    bool setTls(const QString &cert, const QString &clientPolicy = QStringLiteral("request"));
    // True when at least one open channel took it (a frame no channel got
    // is a failure, not a success).
    bool wsPush(const QString &text);
    bool wsPushBinary(const QByteArray &data);
    bool wsClose(int code);
    bool wsDrop();
    bool wsRefuse(bool on);
    // false: the emulator no longer answers pings (until reset).
    bool wsAnswerPings(bool on);
    bool reset();
    QJsonObject log();
    QJsonArray requests() { return log().value(QStringLiteral("requests")).toArray(); }
    QJsonArray connections() { return log().value(QStringLiteral("connections")).toArray(); }
    QJsonArray wsEvents() { return log().value(QStringLiteral("ws")).toArray(); }

    static QString sourceDir();

private:
    QJsonObject control(const QByteArray &method, const QByteArray &path, const QJsonObject &body = {});
    bool runMkpki(const QStringList &arguments);

    QString m_folder;
    QProcess m_process;
    quint16 m_port = 0;
    quint16 m_controlPort = 0;
    quint16 m_plainPort = 0;
    QString m_error;
    QByteArray m_stderr;
};
