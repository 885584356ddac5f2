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
        if (!process.waitForStarted(10000))
            return false;
        QElapsedTimer timer;
        timer.start();
        while (!QFile::exists(socket) && timer.elapsed() < 10000)
            QTest::qWait(20);
        return QFile::exists(socket);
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
