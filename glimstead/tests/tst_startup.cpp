#include "nalvexversion.h"

#include <QtTest>

#include <csignal>

// The real program: version file and log at start, a second copy of the
// same user exits with -1 (status 255), SIGTERM ends the first with 0.
class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    void secondInstanceAndTerm();
};

void TestStartup::secondInstanceAndTerm()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QDir().mkpath(tmp.path() + "/xdg");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ALLUSERSPROFILE", tmp.path());
    env.insert("HOME", tmp.path());
    env.insert("XDG_RUNTIME_DIR", tmp.path() + "/xdg");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    const QString program = qEnvironmentVariable("NALVEX_BUILD_DIR") + "/bin/glimstead";
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(program, QStringList());
    QVERIFY(first.waitForStarted(10000));
    const QString ver = tmp.path() + "/nalvex/versions/tessavidconfig.ver";
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ver), 20000);
    QFile file(ver);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QVariantMap versions = QJsonDocument::fromJson(file.readAll()).toVariant().toMap();
    QCOMPARE(versions.value("tessavidconfig").toMap().value("ver").toString(), QStringLiteral(NALVEX_VERSION));
    // The log is opened beside the version file, not necessarily before it.
    QTRY_VERIFY_WITH_TIMEOUT(!QDir(tmp.path() + "/nalvex/logs").entryList({"*tessavidconfig*.log"}).isEmpty(), 20000);

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(program, QStringList());
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitCode(), 255);

    QTest::qWait(500);
    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    QVERIFY(first.waitForFinished(20000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
