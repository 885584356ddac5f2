#pragma once

// The HTTPS update host stand-in (emulators/updatehost) over a fixture
// folder, with a test CA made at start and trusted by this process only.
// The machine-wide configuration is pointed at it.

#include "glimsteadsettings.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QSslConfiguration>
#include <QTemporaryDir>

class UpdateHostFixture
{
public:
    ~UpdateHostFixture()
    {
        host.kill();
        host.waitForFinished();
    }

    // Empty on success, else what failed. A trusted host (the default) gets
    // a certificate from the test CA, which this process then trusts, and
    // the environment and settings point at it: the settings and download
    // folders live below folder. An untrusted one gets a self-signed
    // certificate and changes nothing else.
    QString start(const QString &folder, bool trusted = true)
    {
        dir = folder;
        QDir().mkpath(dir);
        const QString ssl = QStringLiteral("openssl");
        if (!trusted) {
            if (!run(ssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "host.key", "-out", "host.pem",
                           "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"}))
                return QStringLiteral("openssl could not make the self-signed certificate");
            return startHost();
        }
        qputenv("XDG_CACHE_HOME", dir.toUtf8() + "/cache");
        qputenv("ALLUSERSPROFILE", dir.toUtf8() + "/all");
        qputenv("HOME", dir.toUtf8() + "/home");
        if (!run(ssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
                       "-days", "2", "-subj", "/CN=Update test CA"})
            || !run(ssl, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "host.key", "-out", "host.csr", "-subj",
                          "/CN=localhost"}))
            return QStringLiteral("openssl could not make the keys");
        QFile ext(dir + "/ext.cnf");
        if (!ext.open(QIODevice::WriteOnly))
            return ext.errorString();
        ext.write("subjectAltName=DNS:localhost\n");
        ext.close();
        if (!run(ssl, {"x509", "-req", "-in", "host.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                       "-out", "host.pem", "-days", "2", "-extfile", "ext.cnf"}))
            return QStringLiteral("openssl could not sign the host certificate");
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificates(dir + "/ca.pem");
        QSslConfiguration::setDefaultConfiguration(config);
        const QString failure = startHost();
        if (!failure.isEmpty())
            return failure;
        QDir().mkpath(QFileInfo(GlimsteadSettings::machineConfigPath()).absolutePath());
        GlimsteadSettings settings;
        QSettings raw(GlimsteadSettings::machineConfigPath(), QSettings::IniFormat);
        raw.setValue("PROCESSING/updatesHost", QStringLiteral("localhost:%1").arg(port));
        return QString();
    }

    QString url(const QString &path) const { return QStringLiteral("https://localhost:%1%2").arg(port).arg(path); }

    // Puts a file under the host's root (folders made as needed).
    bool put(const QString &name, const QByteArray &bytes) const
    {
        QFile f(dir + "/root/" + name);
        QDir().mkpath(QFileInfo(f).absolutePath());
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    }
    QString rootPath(const QString &name) const { return dir + "/root/" + name; }
    // Puts a zip archive of the given entries; its bytes, empty on failure.
    QByteArray putZip(const QString &name, const QList<QPair<QString, QByteArray>> &entries) const
    {
        QDir().mkpath(QFileInfo(rootPath(name)).absolutePath());
        QuaZip zip(rootPath(name));
        if (!zip.open(QuaZip::mdCreate))
            return QByteArray();
        for (const auto &entry : entries) {
            QuaZipFile f(&zip);
            if (!f.open(QIODevice::WriteOnly, QuaZipNewInfo(entry.first)))
                return QByteArray();
            f.write(entry.second);
            f.close();
        }
        zip.close();
        QFile f(rootPath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QString logPath() const { return dir + "/host.log"; }
    QByteArray log() const
    {
        QFile f(logPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Requests for one path so far.
    int requests(const QString &path) const
    {
        return log().count(QByteArray("\"path\": \"") + path.toUtf8() + '"');
    }

    int port = 0;

private:
    QString startHost()
    {
        QDir().mkpath(dir + "/root/morlent-win/updates");
        const QString script = qEnvironmentVariable("NALVEX_SOURCE_DIR") + "/emulators/updatehost/updatehost.py";
        host.start("python3", {script, "--root", dir + "/root", "--cert", dir + "/host.pem", "--key",
                               dir + "/host.key", "--log", logPath()});
        if (!host.waitForReadyRead(20000))
            return QStringLiteral("the update host did not start");
        const QByteArray line = host.readLine().trimmed();
        if (!line.startsWith("PORT "))
            return QString::fromUtf8(line);
        port = line.mid(5).toInt();
        return QString();
    }

    bool run(const QString &program, const QStringList &args) const
    {
        QProcess p;
        p.setWorkingDirectory(dir);
        p.start(program, args);
        return p.waitForFinished(60000) && p.exitCode() == 0;
    }

    QString dir;
    QProcess host;
};
