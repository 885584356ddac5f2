/*
 * Runs small shell scripts under BaseSrvWrapper and checks how it starts, restarts and stops them.
 * The tests write a program with script(), hand the resulting ExeInstance to
 * BaseSrvWrapper::create and then watch the started and finished signals, the captured log and the
 * files that the scripts leave in the shared temporary folder. Restarts and outside ends arrive
 * through the event loop, so the tests wait with QSignalSpy::wait or the QTRY macros; a plain
 * comparison right after a call shows that the call itself did the work.
 */
#include "logcapture.h"
#include "srvmanifest/basesrvwrapper.h"
#include "srvmanifest/srvwrapper.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/stat.h>

using brass::BaseSrvWrapper;
using brass::ExeInstance;

class TestSrvWrapper : public QObject
{
    Q_OBJECT
private:
    // One folder serves all tests and goes away with the object. Files of earlier tests stay in
    // it, so scripts and marker files need names of their own.
    QTemporaryDir tmp_;

    // A program in the test folder made from a shell script body.
    ExeInstance script(const QString &name, const QByteArray &body)
    {
        const QString path = tmp_.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(body);
        f.close();
        ::chmod(QFile::encodeName(path).constData(), 0755);
        ExeInstance e;
        e.setName(name);
        e.setExePath(tmp_.path());
        e.setWorkDir(tmp_.path());
        // The folder becomes $1 in the script, which is how a script knows where to leave its
        // files.
        e.setParams({tmp_.path()});
        return e;
    }

    static QByteArray readFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
    }

    static qint64 rssKb()
    {
        for (const QByteArray &line : readFile("/proc/self/status").split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').first().toLongLong();
        return -1;
    }

private slots:
    void initTestCase() { QVERIFY(tmp_.isValid()); }

    void lifeCycle()
    {
        // The pid is written under a temporary name and then moved, so once sleeper.pid exists it
        // is complete, and so is the environment dump made before it. exec keeps the shell's pid
        // for sleep, so killing the pid read from the file hits the supervised process itself.
        const ExeInstance e = script("sleeper",
            "#!/bin/sh\n"
            "env > \"$1/sleeper.env\"\n"
            "echo $$ > \"$1/sleeper.pid.tmp\" && mv \"$1/sleeper.pid.tmp\" \"$1/sleeper.pid\"\n"
            "exec sleep 1000\n");
        const QString pidFile = tmp_.filePath("sleeper.pid");
        std::unique_ptr<BaseSrvWrapper> w(BaseSrvWrapper::create(e, nullptr));
        QSignalSpy started(w.get(), &BaseSrvWrapper::started);
        QSignalSpy finished(w.get(), &BaseSrvWrapper::finished);
        LogCapture log(QtCriticalMsg);

        w->start(true);
        QVERIFY(w->isRunned());
        QCOMPARE(started.count(), 1);
        QCOMPARE(started.first().first().toString(), QString("sleeper"));
        QTRY_VERIFY(QFile::exists(pidFile));
        const qint64 pid1 = readFile(pidFile).toLongLong();
        QVERIFY(pid1 > 0);

        // The child finds the supervisor's folder first on its PATH and as plugin folder.
        const QString appDir = QCoreApplication::applicationDirPath();
        QMap<QString, QString> env;
        for (const QByteArray &line : readFile(tmp_.filePath("sleeper.env")).split('\n')) {
            const int eq = line.indexOf('=');
            env.insert(QString::fromLocal8Bit(line.left(eq)), QString::fromLocal8Bit(line.mid(eq + 1)));
        }
        QCOMPARE(env.value("QT_QPA_PLATFORM_PLUGIN_PATH"), appDir);
        QCOMPARE(env.value("PATH"), appDir + ":" + qEnvironmentVariable("PATH"));

        // Killed from outside: reported, logged and started again.
        QFile::remove(pidFile);
        QCOMPARE(::kill(pid_t(pid1), SIGKILL), 0);
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.first().first().toString(), QString("sleeper"));
        QVERIFY(log.contains(QStringLiteral("sleeper is crashed with code  9")));
        // The old file was removed before the kill, so its return proves that a new process wrote
        // it.
        QTRY_VERIFY(QFile::exists(pidFile));
        const qint64 pid2 = readFile(pidFile).toLongLong();
        QVERIFY(pid2 > 0 && pid2 != pid1);
        QCOMPARE(started.count(), 2);

        // start on a running program: killed, waited for, started again.
        QFile::remove(pidFile);
        w->start(true);
        // The test runs no event loop of its own here, so start(true) has to report the old end
        // and the new start before it returns.
        QCOMPARE(finished.count(), 2);
        QCOMPARE(started.count(), 3);
        QTRY_VERIFY(QFile::exists(pidFile));
        QVERIFY(readFile(pidFile).toLongLong() != pid2);

        // stop: killed, reported, never started again.
        w->stop(true);
        QVERIFY(!w->isRunned());
        QCOMPARE(finished.count(), 3);
        QVERIFY(!started.wait(1500));
        QCOMPARE(started.count(), 3);
    }

    // A program that ends at once is started again with growing pauses
    // (0, 1, 2, 4 s), not thousands of times; stop cancels the pending restart.
    void crashLoopBackOff()
    {
        const ExeInstance e = script("quitter", "#!/bin/sh\nexit 3\n");
        std::unique_ptr<BaseSrvWrapper> w(BaseSrvWrapper::create(e, nullptr));
        QSignalSpy started(w.get(), &BaseSrvWrapper::started);
        QSignalSpy finished(w.get(), &BaseSrvWrapper::finished);
        LogCapture log(QtWarningMsg);
        QElapsedTimer clock;
        clock.start();
        w->start(false);
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), 5, 15000);
        const qint64 elapsed = clock.elapsed();
        // Five starts have four pauses between them: 0 + 1 + 2 + 4 = 7 s. The lower bound leaves
        // half a second for timer tolerance, the upper one room for a slow machine.
        QVERIFY2(elapsed >= 6500 && elapsed < 10000, qPrintable(QString::number(elapsed)));
        // The fifth start is counted before its program has ended, so its end has to be awaited
        // before five restart lines can be expected.
        QTRY_COMPARE(finished.count(), 5);
        // Each restart is said: the program, how it ended, the next wait.
        QStringList restarts = log.messages().filter(QStringLiteral("RESTART "));
        QCOMPARE(restarts.size(), 5);
        // The fifth line announces 8 s, a wait the test does not sit out, because stop comes
        // first.
        const char *const waits[] = {"0.0", "1.0", "2.0", "4.0", "8.0"};
        for (int i = 0; i < 5; ++i) {
            QVERIFY2(restarts.at(i).startsWith(QStringLiteral("RESTART %1: it ended with exit code 3 after ").arg(e.exeFilePath()))
                         && restarts.at(i).endsWith(QStringLiteral(" s; started again in %1 s").arg(waits[i])),
                     qPrintable(restarts.at(i)));
        }
        w->stop();
        QVERIFY(!started.wait(2000));
        QCOMPARE(started.count(), 5);
    }

    // Output nobody reads goes to the null device: 200 MB on both channels
    // pass without growing the supervisor.
    void chattyChild()
    {
        // The done file appears only after both writes have ended; with a pipe that nobody
        // empties, head would block and the file would never come.
        const ExeInstance e = script("chatty",
            "#!/bin/sh\n"
            "head -c 100000000 /dev/zero\n"
            "head -c 100000000 /dev/zero >&2\n"
            "touch \"$1/chatty.done\"\n"
            "exec sleep 1000\n");
        const qint64 before = rssKb();
        std::unique_ptr<BaseSrvWrapper> w(BaseSrvWrapper::create(e, nullptr));
        w->start(true);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(tmp_.filePath("chatty.done")), 60000);
        QCoreApplication::processEvents();
        // The limit is 20000 kB, a tenth of what the child wrote, so keeping even one channel in
        // memory would exceed it.
        QVERIFY2(rssKb() - before < 20000, qPrintable(QString("%1 -> %2 kB").arg(before).arg(rssKb())));
        QVERIFY(w->isRunned());
        w->stop(true);
    }

    // A file with the executable bit that is no program: logged, not restarted.
    void notAProgram()
    {
        // Without a #! line or a binary header the kernel refuses to execute the file, so the
        // failure comes at the start and not from an exit code. That is why finished must stay
        // silent.
        const ExeInstance e = script("garbage", "this is not a program\n");
        std::unique_ptr<BaseSrvWrapper> w(BaseSrvWrapper::create(e, nullptr));
        QSignalSpy started(w.get(), &BaseSrvWrapper::started);
        QSignalSpy finished(w.get(), &BaseSrvWrapper::finished);
        LogCapture log(QtCriticalMsg);
        w->start(true);
        QTRY_VERIFY(log.contains(QStringLiteral("garbage Error: 0")));
        QVERIFY(!started.wait(1500));
        QCOMPARE(finished.count(), 0);
        QVERIFY(!w->isRunned());

        // A program that does not exist: nothing started, nothing logged.
        ExeInstance missing = e;
        missing.setName("missing");
        std::unique_ptr<BaseSrvWrapper> m(BaseSrvWrapper::create(missing, nullptr));
        // Only the name differs from the copied instance, and no such file was written, so isValid
        // fails; start and stop must still be callable.
        QVERIFY(!m->isValid());
        m->start(true);
        QVERIFY(!m->isRunned());
        m->stop(true);
    }
};

QTEST_GUILESS_MAIN(TestSrvWrapper)
#include "tst_srvwrapper.moc"
