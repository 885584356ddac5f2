/*
 * Starts and stops a daemon root inside one test process and judges it by what it leaves behind:
 * log and version files in a temporary folder, the default locale and codec, and the SIGTERM
 * action. initTestCase() lays out the folder and a shared configuration; a test then builds its
 * own TestRoot, and those that start it call init() and, on success, stop() before reading the
 * log. The locale, the logger settings and the signal action belong to the process and could carry
 * over into the next test, hence the resets at the end of tests.
 */
#include "confighelper/initconfig.h"
#include "daemon/basedaemonroot.h"
#include "logger/loggermanager.h"
#include "versions/appversionmanager.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

// Replaces the two hooks of the root: doInit() counts its calls and returns what the test chose,
// and the locale hook disturbs the codec.
class TestRoot : public brass::BaseDaemonRoot
{
    Q_OBJECT
public:
    TestRoot(int &argc, char **argv, const QString &config, bool noSigTerm = false)
        : BaseDaemonRoot(argc, argv, config, noSigTerm)
    {
    }
    // Has to be set before init(), which takes its outcome from doInit().
    bool initResult = true;
    int initCalls = 0;

protected:
    bool doInit() override
    {
        ++initCalls;
        return initResult;
    }
    void doSetupLocale(const QLocale &locale) override
    {
        // The base goes first, so the codec switch below is the last word of this hook;
        // initRunsStartUpSequence() still expects UTF-8 after init().
        BaseDaemonRoot::doSetupLocale(locale);
        // A derived set-up that switches codecs must not change the outcome.
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("KOI8-R"));
    }
};

QString readAll(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as an empty string, so a contains() check on it fails in
    // the calling test.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // On failure QVERIFY leaves this helper alone: the test is marked failed, but its caller runs
    // on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

__sighandler_t currentSigTerm()
{
    // With a null new action sigaction() just reports the current one, so looking does not disturb
    // the handler under test.
    struct sigaction old = {};
    ::sigaction(SIGTERM, nullptr, &old);
    return old.sa_handler;
}

// The root takes argc by reference, so it needs a real variable; at namespace scope it outlives
// the roots built from it.
int g_argc = 1;
char g_arg0[] = "daemontest";
char *g_argv[] = {g_arg0, nullptr};

} // namespace

class TestDaemon : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void initRunsStartUpSequence();
    void failingPreparationStartsNothing();
    void missingConfigUsesDefaults();
    void translationsFromRegisteredStems();
    void sigTermQuitsEventLoop();
    void noSigTermHandlerWhenAsked();
    void firstRootIsTheInstance();

private:
    // Holds the shared configuration and work folders, and is removed with the test object after
    // the last test.
    QTemporaryDir tmp_;
    QString config_;
    QString work_;
};

void TestDaemon::initTestCase()
{
    QVERIFY(tmp_.isValid());
    // Together with the work dir name set next, this puts the default work folder at "nalvex"
    // under tmp_, where missingConfigUsesDefaults() looks for it.
    qputenv("ALLUSERSPROFILE", tmp_.path().toLocal8Bit());
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    QCoreApplication::setApplicationName(QStringLiteral("daemontest"));
    work_ = tmp_.filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(work_));
    config_ = tmp_.filePath(QStringLiteral("nalvex/.config/daemontest.conf"));
    QVERIFY(QDir().mkpath(QFileInfo(config_).path()));
    // The number of days to keep logs is left out on purpose of the check for its default, 30.
    // Tests using this configuration read the log under the plain name daemontest.log.
    writeFile(config_, "[INIT]\nworkDir=" + work_.toUtf8() + "\nlocale=ru_RU\n[LOGS]\nrotateLogs=0\n");
}

void TestDaemon::cleanup()
{
    // Runs after a failed test too, where an early return may have skipped root.stop().
    LoggerManager::releaseLog();
}

void TestDaemon::initRunsStartUpSequence()
{
    TestRoot root(g_argc, g_argv, config_);
    QVERIFY(root.init());
    QCOMPARE(root.initCalls, 1);
    QCOMPARE(qApp->property("INIT_CONFIG_PATH").toString(), config_);
    QCOMPARE(QTextCodec::codecForLocale()->name(), QByteArray("UTF-8"));
    QCOMPARE(QLocale().name(), QStringLiteral("ru_RU"));
    QCOMPARE(LoggerManager::logsPath(), work_ + QStringLiteral("/logs"));
    QVERIFY(!LoggerManager::rotateLogs());
    QCOMPARE(LoggerManager::keepingDays(), 30u);

    const auto versions = brass::AppVersionManager::loadVersions(work_ + QStringLiteral("/versions"),
                                                                 QStringLiteral("daemontest")).versions();
    QVERIFY(versions.contains(QStringLiteral("brasscore")));
    // The log must be closed before it is read: the "releaseLog" entry looked for below belongs to
    // the shutdown.
    root.stop();
    const QString log = readAll(work_ + QStringLiteral("/logs/daemontest.log"));
    QVERIFY(log.contains(QStringLiteral("Start logging")));
    QVERIFY(log.contains(QStringLiteral("releaseLog")));
    // init() made ru_RU the default for the whole process; later tests start from the C locale
    // again.
    QLocale::setDefault(QLocale::c());
}

void TestDaemon::failingPreparationStartsNothing()
{
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("fail.conf"));
    const QString work = dir.filePath(QStringLiteral("w"));
    writeFile(config, "[INIT]\nworkDir=" + work.toUtf8() + "\n[LOGS]\nkeepLogsHandlers=0\n");
    // Set against the configuration's 0, so finding false afterwards shows that the logger
    // settings were applied although doInit() failed.
    LoggerManager::setKeepLogHandlers(true);
    TestRoot root(g_argc, g_argv, config);
    root.initResult = false;
    QVERIFY(!root.init());
    QCOMPARE(int(LoggerManager::debugOuts()), int(LoggerManager::OUT_FILE));
    QVERIFY(!LoggerManager::keepLogHandlers());
    QVERIFY(!QFile::exists(work + QStringLiteral("/versions/daemontest.ver")));
    // Listing a folder that does not exist gives an empty list too, so this holds whether or not
    // "logs" was created.
    QVERIFY(QDir(work + QStringLiteral("/logs")).entryList(QDir::Files).isEmpty());
    LoggerManager::setKeepLogHandlers(true);
}

void TestDaemon::missingConfigUsesDefaults()
{
    const QString missing = tmp_.filePath(QStringLiteral("nalvex/.config/absent.conf"));
    TestRoot root(g_argc, g_argv, missing);
    // Must be registered before init(); the test also fails if the warning never comes.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("not found")));
    QVERIFY(root.init());
    QVERIFY(!QFile::exists(missing));
    // Logging runs in the default work folder rather than being silently off.
    const QString logs = tmp_.path() + QStringLiteral("/nalvex/logs");
    QCOMPARE(LoggerManager::logsPath(), logs);
    qWarning("default folder works");
    root.stop();
    // The file name is not assumed here: whatever single file is in the folder has to hold the
    // warning.
    const QStringList files = QDir(logs).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QVERIFY(readAll(logs + QLatin1Char('/') + files.first()).contains(QStringLiteral("default folder works")));
    QVERIFY(QFile::exists(tmp_.path() + QStringLiteral("/nalvex/versions/daemontest.ver")));
    QLocale::setDefault(QLocale::c());
}

void TestDaemon::translationsFromRegisteredStems()
{
    const QString lrelease = qEnvironmentVariable("NALVEX_LRELEASE");
    if (lrelease.isEmpty() || !QFile::exists(lrelease))
        QSKIP("lrelease not available");

    const QString translations = work_ + QStringLiteral("/translations");
    QVERIFY(QDir().mkpath(translations));
    const QString ts = tmp_.filePath(QStringLiteral("daemonstem_ru.ts"));
    writeFile(ts, QString::fromUtf8("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n"
                                    "<TS version=\"2.1\" language=\"ru_RU\"><context><name>QObject</name>"
                                    "<message><source>Stop logging</source><translation>Журнал закрыт</translation></message>"
                                    "</context></TS>\n").toUtf8());
    QProcess process;
    process.start(lrelease, {QStringLiteral("-silent"), ts, QStringLiteral("-qm"), translations + QStringLiteral("/daemonstem_ru.qm")});
    // False both on a timeout after 20 seconds and when the program could not be started.
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitCode(), 0);

    // The stem has to be known before init(), which loads the translators. The compiled file ends
    // in "_ru" while the locale is ru_RU, so the bare language must be enough to find it.
    brass::AppVersionManager::addLocalisation(QStringLiteral("daemonstem"));
    {
        TestRoot root(g_argc, g_argv, config_);
        QVERIFY(root.init());
        QCOMPARE(QCoreApplication::translate("QObject", "Stop logging"), QString::fromUtf8("Журнал закрыт"));
        root.stop();
        // Written in UTF-8 whatever the derived locale set-up chose.
        QVERIFY(readAll(work_ + QStringLiteral("/logs/daemontest.log")).contains(QString::fromUtf8("Журнал закрыт")));
    }
    // The translators go with their root.
    QCOMPARE(QCoreApplication::translate("QObject", "Stop logging"), QStringLiteral("Stop logging"));
    QLocale::setDefault(QLocale::c());
}

void TestDaemon::sigTermQuitsEventLoop()
{
    {
        TestRoot root(g_argc, g_argv, config_);
        // The handler is in place from construction on, before init().
        QVERIFY(currentSigTerm() != SIG_DFL);
        QVERIFY(root.init());
        // A zero timer fires once the event loop runs, so the signal arrives inside exec() and not
        // before it.
        QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
        QCOMPARE(root.exec(), 0);
        root.stop();
        const QString log = readAll(work_ + QStringLiteral("/logs/daemontest.log"));
        QVERIFY2(log.contains(QStringLiteral("SIGTERM received")), qPrintable(log.right(400)));
    }
    // Nobody listens any more: the default action is back.
    QVERIFY(currentSigTerm() == SIG_DFL);
    QLocale::setDefault(QLocale::c());
}

void TestDaemon::noSigTermHandlerWhenAsked()
{
    TestRoot root(g_argc, g_argv, config_, true);
    // The default action can be seen here because the root of the previous test gave it back when
    // destroyed.
    QVERIFY(currentSigTerm() == SIG_DFL);
}

void TestDaemon::firstRootIsTheInstance()
{
    QVERIFY(!brass::BaseDaemonRoot::instance());
    auto *first = new TestRoot(g_argc, g_argv, config_, true);
    {
        // A second root neither takes over the instance when built nor clears it when it goes out
        // of scope.
        TestRoot second(g_argc, g_argv, config_, true);
        QCOMPARE(brass::BaseDaemonRoot::instance(), first);
    }
    QCOMPARE(brass::BaseDaemonRoot::instance(), first);
    delete first;
    QVERIFY(!brass::BaseDaemonRoot::instance());
}

QTEST_GUILESS_MAIN(TestDaemon)
#include "tst_daemon.moc"
