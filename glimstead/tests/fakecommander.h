#pragma once

// Starts the stand-in command socket (handover/fakecommander.py) as its own
// process, in a new folder under base, optionally as another user.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

struct FakeCommander
{
    QProcess process;
    QString socket;
    QString requestFile;

    bool start(const QString &base, const QString &mode, const QByteArray &answer = QByteArray(),
               const QString &runAs = QString())
    {
        static int counter = 0;
        const QString script = qEnvironmentVariable("NALVEX_SOURCE_DIR") + "/glimstead/tests/handover/fakecommander.py";
        const QString dir = base + QStringLiteral("/run%1").arg(++counter);
        QDir().mkpath(dir);
        if (!runAs.isEmpty()) {
            // Another user must be able to create its socket here.
            QFile::setPermissions(dir, QFileDevice::Permissions(0x7777));
            QFile::setPermissions(base, QFileDevice::Permissions(0x7755));
        }
        socket = dir + "/tessavidcommander";
        requestFile = dir + "/request.bin";
        QStringList args {script, socket, requestFile, mode, QString::fromUtf8(answer)};
        if (runAs.isEmpty()) {
            process.start("python3", args);
        } else {
            args.prepend("python3");
            process.start("runuser", QStringList {"-u", runAs, "--"} + args);
        }
        // READY on its output says the socket listens; the wait ends at that
        // line or when the stand-in ends, however slowly a loaded machine
        // starts it (the limit only ends a stand-in that never answers).
        QElapsedTimer timer;
        timer.start();
        while (!process.canReadLine() && timer.elapsed() < 120000) {
            if (process.state() == QProcess::NotRunning || process.waitForFinished(0))
                break;
            process.waitForReadyRead(100);
        }
        return process.canReadLine() && process.readLine().trimmed() == "READY" && QFile::exists(socket);
    }

    QByteArray request() const
    {
        QFile file(requestFile);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    ~FakeCommander()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};
