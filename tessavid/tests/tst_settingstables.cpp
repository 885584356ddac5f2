// The settings files the administrator may touch, each read through its
// table: every mistake is refused or said in one warning naming the file,
// the section, the key and the value; never a default taken in silence.

#include "config/tessavidconfig.h"
#include "httpserver/httpworker.h"

#include "confighelper/settingstable.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <algorithm>

#include <unistd.h>

using brass::SettingsTable;

namespace {

const SettingsTable &tableOf(const QString &file)
{
    if (file == QLatin1String("tessavid"))
        return TessavidConfig::table();
    if (file == QLatin1String("listener"))
        return HttpWorker::settingsTable();
    // The services manager's file holds the common keys alone.
    return brass::InitConfig::commonTable();
}

} // namespace

class TestSettingsTables : public QObject
{
    Q_OBJECT

private slots:
    void mistakes_data();
    void mistakes();
    void filesThatAreNoText_data();
    void filesThatAreNoText();
    void writtenByQSettingsReadsBack();
    void gettersUseTheDefaultOfAWrongValue();
    void checkReadsAsQSettings_data();
    void checkReadsAsQSettings();
    void formerShapesAreReadAndSaid();
    void workRootNotThereIsNotMade();
    void cyrillicWorkRootOfAnEarlierRelease();
    void shippedAndWrittenFilesPass_data();
    void shippedAndWrittenFilesPass();
    void formerReleasesFiles_data();
    void formerReleasesFiles();
    void cloudNotReachedThroughAWrongPortOrScheme();
};

void TestSettingsTables::mistakes_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("verdict"); // "refused", "warned" or "" (nothing said)
    QTest::addColumn<QString>("needle");  // in the one line said

    // tessavid.conf
    QTest::newRow("logs days with a unit") << "tessavid" << QByteArray("[LOGS]\nkeepLogsDays=30d\n") << "warned"
                                           << "F: [LOGS] keepLogsDays=30d is no whole number from 1 to 3650 (line 2); "
                                              "30 is used";
    QTest::newRow("logs days 0") << "tessavid" << QByteArray("[LOGS]\nkeepLogsDays=0\n") << "warned"
                                 << "keepLogsDays=0 is no whole number";
    QTest::newRow("rotate not a flag") << "tessavid" << QByteArray("[LOGS]\nrotateLogs=true\n") << "warned"
                                       << "[LOGS] rotateLogs=true is neither 0 nor 1 (line 2); 1 is used";
    QTest::newRow("keep hours with a unit") << "tessavid" << QByteArray("[PINDALE]\ncacheKeepHours=72h\n") << "warned"
                                            << "[PINDALE] cacheKeepHours=72h is no whole number from 0 to 87600 (line 2); 72";
    QTest::newRow("cache size with a unit") << "tessavid" << QByteArray("[PINDALE]\nmaxCacheSize=1000x\n") << "warned"
                                            << "maxCacheSize=1000x is no whole number from 2 to 1000000 (line 2); 100 is used";
    QTest::newRow("policy misspelt") << "tessavid" << QByteArray("[PINDALE]\ncacheGcPolicy=cabinets\n") << "warned"
                                     << "cacheGcPolicy=cabinets is none of cabinet, client, none (line 2); cabinet is used";
    QTest::newRow("policy any case") << "tessavid" << QByteArray("[PINDALE]\ncacheGcPolicy=Client\n") << ""
                                     << "";
    QTest::newRow("cloud port too high") << "tessavid" << QByteArray("[PROCESSING]\nport=70000\n") << "warned"
                                         << "F: [PROCESSING] port=70000 is no port number from 1 to 65535 (line 2)";
    QTest::newRow("cloud port with a letter") << "tessavid" << QByteArray("[PROCESSING]\nport=443x\n") << "warned"
                                              << "[PROCESSING] port=443x is no port number";
    // A number is read by its value, zeros before it no digits of it; a
    // flag is one character.
    QTest::newRow("cloud port with zeros before it") << "tessavid" << QByteArray("[PROCESSING]\nport=0008188\n") << ""
                                                     << "";
    QTest::newRow("logs days with zeros before it")
        << "tessavid" << QByteArray("[LOGS]\nkeepLogsDays=0000000000000000000030\n") << "" << "";
    QTest::newRow("flag of two zeros") << "tessavid" << QByteArray("[LOGS]\nrotateLogs=00\n") << "warned"
                                       << "[LOGS] rotateLogs=00 is neither 0 nor 1 (line 2); 1 is used";
    QTest::newRow("cloud host with a scheme")
        << "tessavid" << QByteArray("[PROCESSING]\nhost=https://cloud.example/\n") << "warned"
        << "F: [PROCESSING] host=https://cloud.example/ holds a scheme (https://): a host is written alone, its "
           "scheme in scheme= (line 2); read as written, as earlier releases read it: the server starts and sells, "
           "but reaches no cloud";
    QTest::newRow("cloud scheme") << "tessavid" << QByteArray("[PROCESSING]\nscheme=FTP\n") << "warned"
                                  << "[PROCESSING] scheme=FTP is none of HTTPS, HTTP";
    QTest::newRow("unknown key") << "tessavid" << QByteArray("[PINDALE]\nmaxCache=5\n") << "warned"
                                 << "[PINDALE] maxCache=5 (line 2) is not read: no such key is read in [PINDALE]";
    QTest::newRow("key in another section") << "tessavid" << QByteArray("[PINDALE]\nkeepLogsDays=7\n") << "warned"
                                            << "keepLogsDays=7 (line 2) is not read: keepLogsDays is read in [LOGS]";
    QTest::newRow("key in capitals") << "tessavid" << QByteArray("[PROCESSING]\nHost=cloud.example\n") << "warned"
                                     << "the key is spelled host (capital letters count)";
    QTest::newRow("section in small letters") << "tessavid" << QByteArray("[logs]\nkeepLogsDays=7\n") << "warned"
                                              << "F: [logs] (line 1) is not read: the section is spelled [LOGS]";
    QTest::newRow("unknown section") << "tessavid" << QByteArray("[CLOUD]\nport=443\n") << "warned"
                                     << "[CLOUD] (line 1) is no section of this file";
    QTest::newRow("key above every section") << "tessavid" << QByteArray("port=443\n[PROCESSING]\n") << "warned"
                                             << "F: port=443 (line 1) is not read: port is read in [PROCESSING]";
    // What QSettings has always read its own way is read so, and said.
    QTest::newRow("key twice: the last") << "tessavid" << QByteArray("[PROCESSING]\nport=443\nport=8443\n")
                                         << "warned"
                                         << "F: [PROCESSING] port is given twice (lines 2 and 3): line 3, "
                                            "[PROCESSING] port=8443, is used";
    QTest::newRow("section twice: one") << "tessavid" << QByteArray("[PROCESSING]\nport=443\n[PROCESSING]\nhost=a\n")
                                        << "warned" << "F: [PROCESSING] is given twice (lines 1 and 3): read as one "
                                                       "section";
    QTest::newRow("windows-1251 comment") << "tessavid"
                                          << QByteArray("; \xcd\xe0\xf1\xf2\xf0\xee\xe9\xea\xe8\r\n[LOGS]\r\n"
                                                        "keepLogsDays=7\r\n")
                                          << "warned" << "F: line 1 is a comment that is no UTF-8 text";
    QTest::newRow("windows-1251 after a value") << "tessavid"
                                                << QByteArray("[LOGS]\nkeepLogsDays=7 ; \xed\xe5\xe4\xe5\xeb\xff\n")
                                                << "warned" << "F: line 2 is a comment that is no UTF-8 text";
    QTest::newRow("windows-1251 # comment") << "tessavid" << QByteArray("# \xcd\xe0\xf1\n[LOGS]\nkeepLogsDays=7\n")
                                            << "warned" << "F: line 1 is a comment that is no UTF-8 text";
    QTest::newRow("text after ]") << "tessavid" << QByteArray("[LOGS] logs\nkeepLogsDays=7\n") << "warned"
                                  << "F: line 1: \"logs\" after [LOGS] is not read";
    QTest::newRow("[general] empty") << "tessavid" << QByteArray("[general]\n[LOGS]\nkeepLogsDays=7\n") << "" << "";
    // Line ends as the reader takes them: CR alone ends a line too.
    QTest::newRow("CR: port out of range") << "tessavid" << QByteArray("; cloud\r[PROCESSING]\rhost=a\rport=70000\r")
                                           << "warned" << "F: [PROCESSING] port=70000 is no port number from 1 to "
                                                           "65535 (line 4)";
    QTest::newRow("CR: unknown section") << "tessavid" << QByteArray("; note\r[CLOUD]\rport=1\r") << "warned"
                                         << "F: [CLOUD] (line 2) is no section of this file";
    QTest::newRow("LF CR: two ends") << "tessavid" << QByteArray("[LOGS]\n\rkeepLogsDays=x\n\r") << "warned"
                                     << "keepLogsDays=x is no whole number from 1 to 3650 (line 3)";
    // A line that runs on over the next ones hides them.
    QTest::newRow("# comment with a quote") << "tessavid" << QByteArray("# the \"main\n[LOGS]\nkeepLogsDays=7\n")
                                            << "refused" << "F: the comment on line 1 runs on to line 3";
    QTest::newRow("quote left open") << "tessavid" << QByteArray("[PROCESSING]\nhost=\"a\nport=443\n") << "refused"
                                     << "F: line 2 \"host=\"a\" runs on to line 3";
    QTest::newRow("backslash at the end") << "tessavid" << QByteArray("[PROCESSING]\nhost=a\\\r\nport=443\r\n")
                                          << "refused" << "F: line 2 \"host=a\\\" runs on to line 3";
    QTest::newRow("BOM glued to a key") << "tessavid" << QByteArray("\xEF\xBB\xBFlocale=ru_RU\n[LOGS]\n")
                                        << "warned" << "locale=ru_RU (line 1) is not read";
    QTest::newRow("no key, no section") << "tessavid" << QByteArray("[LOGS]\nkeepLogsDays\n") << "warned"
                                        << "F: line 2 \"keepLogsDays\" is no [section], key=value or comment";
    QTest::newRow("section not closed") << "tessavid" << QByteArray("[LOGS\nkeepLogsDays=7\n") << "refused"
                                        << "line 1 \"[LOGS\" is no [section]";
    QTest::newRow("empty work folder") << "tessavid" << QByteArray("[INIT]\nworkDir=\n") << "refused"
                                       << "[INIT] workDir= is empty (line 2)";
    QTest::newRow("work folder not there") << "tessavid" << QByteArray("[INIT]\nworkDir=/nonexistent/nalvex\n")
                                           << "refused"
                                           << "F: [INIT] workDir=/nonexistent/nalvex names no folder that exists";
    QTest::newRow("work folder a file") << "tessavid" << QByteArray("[INIT]\nworkDir=/dev/null\n") << "refused"
                                        << "F: [INIT] workDir=/dev/null is no folder (line 2)";
    // A relative path is taken from the folder the program starts in (/
    // under systemd): refused, even when that folder holds it.
    QTest::newRow("work folder relative") << "tessavid" << QByteArray("[INIT]\nworkDir=var/lib/nalvex\n") << "refused"
                                          << "F: [INIT] workDir=var/lib/nalvex is no absolute path (it would be "
                                             "taken from the folder the program is started in) (line 2)";
    QTest::newRow("work folder . (is there)") << "tessavid" << QByteArray("[INIT]\nworkDir=.\n") << "refused"
                                              << "F: [INIT] workDir=. is no absolute path";
    QTest::newRow("logs folder relative") << "tessavid" << QByteArray("[LOGS]\nlogsDir=logs\n") << "refused"
                                          << "F: [LOGS] logsDir=logs is no absolute path";
    QTest::newRow("test timing 0") << "tessavid" << QByteArray("[TESTTIMING]\nrequestWaitMs=0\n") << "refused"
                                   << "requestWaitMs=0 is no whole number from 1";
    // typed by hand: blanks, tabs, Windows line ends, quotes, comments, UTF-8
    QTest::newRow("BOM, CRLF, tabs, trailing blanks, comment") << "tessavid"
                                                               << QByteArray("\xEF\xBB\xBF[LOGS]\r\n\tkeepLogsDays = 7 "
                                                                             "\t; a week\r\n  \r\n")
                                                               << "" << "";
    QTest::newRow("quoted number") << "tessavid" << QByteArray("[LOGS]\nkeepLogsDays=\"7\"\n") << "" << "";
    QTest::newRow("# comment after a number") << "tessavid" << QByteArray("[LOGS]\nkeepLogsDays=7 # a week\n")
                                              << "warned" << "keepLogsDays=7 # a week is no whole number";
    QTest::newRow("= in a value") << "tessavid" << QByteArray("[LOGS]\nkeepLogsDays=7=8\n") << "warned"
                                  << "keepLogsDays=7=8 is no whole number";
    // Another folder for the releases that read settings as ISO 8859-1: said.
    QTest::newRow("Cyrillic folder") << "tessavid" << QByteArray("[LOGS]\nlogsDir=/srv/\xD0\xBA\xD0\xB0\n") << "warned"
                                     << QStringLiteral("logsDir=/srv/\u043a\u0430 (line 2) was read by earlier releases "
                                                       "(settings taken as ISO 8859-1) as /srv/\u00d0\u00ba\u00d0\u00b0, "
                                                       "another folder: /srv/\u043a\u0430 is used, made");
    QTest::newRow("folder not in UTF-8") << "tessavid" << QByteArray("[LOGS]\nlogsDir=/srv/\xEA\xE0\n") << "refused"
                                         << "F: [LOGS] logsDir=/srv/\uFFFD\uFFFD (line 2) is no UTF-8 text";
    // the listener file
    QTest::newRow("listener port above the section") << "listener" << QByteArray("port=9090\n[LISTENER]\n")
                                                     << "refused" << "port=9090 (line 1) is not read: port is read in "
                                                                     "[LISTENER]";
    QTest::newRow("listener Port beside port") << "listener" << QByteArray("[LISTENER]\nport=8088\nPort=9090\n")
                                               << "warned" << "[LISTENER] Port=9090 (line 3) is not read: the key "
                                                               "is spelled port";
    QTest::newRow("listener Host") << "listener" << QByteArray("[LISTENER]\nHost=127.0.0.1\n") << "warned"
                                   << "the key is spelled host";
    QTest::newRow("listener host in [listener]") << "listener" << QByteArray("[listener]\nhost=127.0.0.1\n")
                                                 << "warned" << "the section is spelled [LISTENER]";
    QTest::newRow("listener maxthreads") << "listener" << QByteArray("[LISTENER]\nmaxthreads=0\n") << "warned"
                                         << "the key is spelled maxThreads";
    QTest::newRow("listener threads 0") << "listener" << QByteArray("[LISTENER]\nmaxThreads=0\n") << "refused"
                                        << "maxThreads=0 is no whole number from 1 to";
    QTest::newRow("listener min above max") << "listener"
                                            << QByteArray("[LISTENER]\nmaxThreads=4\nminThreads=5\n") << "warned"
                                            << "[LISTENER] minThreads=5 keeps more idle handlers than may run "
                                               "(maxThreads=4): at most 4 are kept idle, as many as may run, as "
                                               "earlier releases read it";
    QTest::newRow("listener min above the default max") << "listener" << QByteArray("[LISTENER]\nminThreads=101\n")
                                                        << "warned" << "(maxThreads=100)";
    QTest::newRow("listener reserved all") << "listener"
                                           << QByteArray("[LISTENER]\nmaxThreads=4\nreservedThreads=4\n")
                                           << "refused" << "reservedThreads=4 keeps every handler";
    QTest::newRow("listener connections 0") << "listener" << QByteArray("[LISTENER]\nmaxConnections=0\n")
                                            << "warned" << "maxConnections=0 is no whole number from 1";
    QTest::newRow("listener unknown key") << "listener" << QByteArray("[LISTENER]\nmaxClients=10\n") << "warned"
                                          << "no such key is read in [LISTENER]";
    QTest::newRow("listener port twice") << "listener" << QByteArray("[LISTENER]\nport=1\nport=8088\n")
                                         << "warned" << "F: [LISTENER] port is given twice (lines 2 and 3): line 3, "
                                                        "[LISTENER] port=8088, is used";
    QTest::newRow("listener port with zeros before it") << "listener" << QByteArray("[LISTENER]\nport=0008188\n")
                                                        << "" << "";
    QTest::newRow("listener port of 6 digits") << "listener" << QByteArray("[LISTENER]\nport=108188\n") << "refused"
                                               << "F: [LISTENER] port=108188 is no port number from 1 to 65535 (line 2)";
    QTest::newRow("listener CR port 70000") << "listener" << QByteArray("[LISTENER]\rport=70000\r") << "refused"
                                            << "F: [LISTENER] port=70000 is no port number from 1 to 65535 (line 2)";
    // Text quoted from the file is never taken for a place of the message.
    QTest::newRow("value holding %1%2") << "listener" << QByteArray("[LISTENER]\nport=%1%2\n") << "refused"
                                        << "F: [LISTENER] port=%1%2 is no port number from 1 to 65535 (line 2)";
    QTest::newRow("listener host a name") << "listener" << QByteArray("[LISTENER]\nhost=shop\n") << "refused"
                                          << "[LISTENER] host=shop is no IP address";
    QTest::newRow("listener as written") << "listener"
                                         << QByteArray("\xEF\xBB\xBF[LISTENER]\r\nport= 8088 ; tills\r\n"
                                                       "host=127.0.0.1\r\nmaxThreads=8\nminThreads=8\n")
                                         << "" << "";
    // the services manager's file
    QTest::newRow("manager logs days") << "manager" << QByteArray("[LOGS]\nkeepLogsDays=week\n") << "warned"
                                       << "keepLogsDays=week is no whole number";
    QTest::newRow("manager unknown section") << "manager" << QByteArray("[PINDALE]\nmaxCacheSize=5\n") << "warned"
                                             << "[PINDALE] (line 1) is no section of this file";
    QTest::newRow("manager logs section twice") << "manager"
                                                << QByteArray("[LOGS]\nrotateLogs=0\n[INIT]\n[LOGS]\nkeepLogsDays=7\n")
                                                << "warned" << "[LOGS] is given twice (lines 1 and 4)";
}

void TestSettingsTables::mistakes()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, text);
    QFETCH(QString, verdict);
    QFETCH(QString, needle);
    const SettingsTable::Verdict said = tableOf(file).checkText(QStringLiteral("F"), text);
    const QStringList lines = verdict == QLatin1String("warned") ? said.warnings : said.refusals;
    const QStringList others = verdict == QLatin1String("warned") ? said.refusals : said.warnings;
    if (verdict.isEmpty()) {
        QVERIFY2(said.refusals.isEmpty() && said.warnings.isEmpty(),
                 qPrintable((said.refusals + said.warnings).join(QLatin1Char('\n'))));
        return;
    }
    QVERIFY2(lines.size() == 1 && others.isEmpty(), qPrintable((said.refusals + said.warnings).join(QLatin1Char('\n'))));
    QVERIFY2(lines.first().contains(needle), qPrintable(lines.first()));
}

void TestSettingsTables::filesThatAreNoText_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("needle");
    QTest::newRow("missing") << "missing" << QString();
    QTest::newRow("empty") << "empty" << "is empty: every key takes its default";
    QTest::newRow("folder") << "folder" << "is a folder, not a settings file";
    QTest::newRow("unreadable") << "unreadable" << "cannot be read";
    QTest::newRow("link to nothing") << "dangling" << "is a link to";
}

void TestSettingsTables::filesThatAreNoText()
{
    QFETCH(QString, kind);
    QFETCH(QString, needle);
    if (kind == QLatin1String("unreadable") && geteuid() == 0)
        QSKIP("root reads every file");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tessavid.conf"));
    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == QLatin1String("dangling")) {
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone.conf")), path));
    } else if (kind != QLatin1String("missing")) {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        if (kind == QLatin1String("unreadable")) {
            out.write("[LOGS]\nkeepLogsDays=7\n");
            out.setPermissions(QFileDevice::WriteOwner);
        }
    }
    const SettingsTable::Verdict said = TessavidConfig::table().check(path);
    const QStringList lines = said.refusals + said.warnings;
    if (needle.isEmpty()) {
        QVERIFY(lines.isEmpty());
        return;
    }
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(path) && lines.first().contains(needle), qPrintable(lines.first()));
    // An empty file is said, a folder or an unreadable file refuses.
    QCOMPARE(said.refused(), kind != QLatin1String("empty"));
}

// What a program writes through QSettings itself (quoted texts, the
// creation stamp, lists) passes its own table.
void TestSettingsTables::writtenByQSettingsReadsBack()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tessavid.conf"));
    {
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(QStringLiteral("INIT/initDt"), QStringLiteral("Mon, 14 Dec 2026 08:00:00 +0000"));
        settings.setValue(QStringLiteral("INIT/locale"), QStringLiteral("ru_RU"));
        settings.setValue(QStringLiteral("PINDALE/origins"), QStringLiteral("http://a:1, http://b:2"));
        settings.setValue(QStringLiteral("PROCESSING/port"), 8443);
        settings.setValue(QStringLiteral("PROCESSING/host"), QStringLiteral("cloud.example"));
    }
    const SettingsTable::Verdict said = TessavidConfig::table().check(path);
    QVERIFY2(said.refusals.isEmpty() && said.warnings.isEmpty(),
             qPrintable((said.refusals + said.warnings).join(QLatin1Char('\n'))));
}

// The server's getters read a wrong value as the default the warning names.
void TestSettingsTables::gettersUseTheDefaultOfAWrongValue()
{
    QTemporaryDir dir;
    qputenv("ALLUSERSPROFILE", QFile::encodeName(dir.path()));
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("nalvex/.config"))));
    QFile out(TessavidConfig::configFileName());
    QVERIFY(out.open(QIODevice::WriteOnly));
    // A folder named in Cyrillic is the folder written, not its bytes as Latin-1.
    const QString work = dir.filePath(QStringLiteral("w-касса"));
    out.write("[INIT]\nworkDir=" + work.toUtf8()
              + "\n[LOGS]\nkeepLogsDays=30d\nrotateLogs=yes\n[PINDALE]\ncacheKeepHours=72h\nmaxCacheSize=1000x\n"
                "cacheGcPolicy=cabinets\n");
    out.close();
    const TessavidConfig config;
    QCOMPARE(config.workDir(), work);
    QCOMPARE(config.keepLogs(), 30);
    QVERIFY(config.rotateLogs());
    QCOMPARE(config.cacheKeepHours(), 72);
    QCOMPARE(config.maxCacheSize(), 100);
    QCOMPARE(config.cacheGcPolicy(), int(TessavidConfig::GC_CABINET));
    QCOMPARE(config.checkFile().warnings.size(), 5);
    qunsetenv("ALLUSERSPROFILE");
}

// The check reads each key and value exactly as the programs' QSettings
// does, whatever the line ends, blanks, quotes, escapes and comments.
void TestSettingsTables::checkReadsAsQSettings_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("LF") << QByteArray("[A]\nk=1\nj=two words\n");
    QTest::newRow("CR") << QByteArray("[A]\rk=1\rj=2\r[B]\rk=3\r");
    QTest::newRow("CRLF") << QByteArray("[A]\r\nk=1\r\n\r\nj=2\r\n");
    QTest::newRow("LFCR") << QByteArray("[A]\n\rk=1\n\rj=2\n\r");
    QTest::newRow("no last line end") << QByteArray("[A]\nk=1");
    QTest::newRow("BOM") << QByteArray("\xEF\xBB\xBF[A]\nk=1\n");
    QTest::newRow("blanks") << QByteArray("  [A]  \n\t k \t=\t 1 2 \t\n \f\v\nj=  \n");
    QTest::newRow("comments") << QByteArray("; c\n[A] ; c\nk=1;c\nj=2 ; c \"x\n;k=3\n  ; k=4\n");
    QTest::newRow("# comment") << QByteArray("# note\n[A]\n# j=5\nk=1 # not a comment\n");
    QTest::newRow("quotes") << QByteArray("[A]\nk=\"  a;b \" c \nj=\"\"\nl=x\"y\"z\nm=\" 7\"\n");
    QTest::newRow("escapes") << QByteArray("[A]\nk=a\\tb\\nc\\\\d\\\"e\\x41\\101\\q\nj=\\x\nm=1\\\t\nl=tail\\");
    QTest::newRow("lists") << QByteArray("[A]\nk=a, b ,c\nj=,\nl=\"a,b\", c\nm=a\\,b\n");
    QTest::newRow("= in a value") << QByteArray("[A]\nk=a=b\n");
    QTest::newRow("key twice") << QByteArray("[A]\nk=1\nk=2\n[B]\nk=3\n[A]\nk=4\nj=5\n");
    QTest::newRow("General in any case") << QByteArray("k=1\n[general]\nj=2\n[GENERAL]\nl=3\n[A]\nk=4\n");
    QTest::newRow("text after ]") << QByteArray("[A] x y\nk=1\n");
    QTest::newRow("UTF-8") << QByteArray("[A]\nk=/srv/\xD0\xBA\xD0\xB0\xD1\x81\xD1\x81\xD0\xB0\n");
    QTest::newRow("windows-1251 comments") << QByteArray("; \xcd\xe0\r\n[A] ; \xcd\xe0\r\nk=1 ; \xcd\xe0\r\n# \xcd\r\n");
}

void TestSettingsTables::checkReadsAsQSettings()
{
    QFETCH(QByteArray, text);
    // Every key of the sections used, taken as written.
    QVector<SettingsTable::Key> keys;
    for (const QString &section : {QString(), QStringLiteral("A"), QStringLiteral("B")})
        keys << SettingsTable::Key(section, QStringLiteral("*"), SettingsTable::Any);
    const SettingsTable table(keys);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.conf"));
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly) && out.write(text) == text.size() && out.flush());
    out.close();
    const SettingsTable::Verdict said = table.check(path);
    QVERIFY2(said.refusals.isEmpty(), qPrintable(said.refusals.join(QLatin1Char('\n'))));
    QSettings settings(path, QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    QMap<QString, QString> read;
    for (const QString &key : settings.allKeys()) {
        // QSettings takes "# j=5" for a key no program reads; the check a comment.
        if (!key.section(QLatin1Char('/'), -1).startsWith(QLatin1Char('#')))
            read.insert(key, SettingsTable::given(settings.value(key)));
    }
    QCOMPARE(said.values, read);
}

// A file in the shapes an earlier release read (a byte order mark, CR line
// ends, a comment in windows-1251, a '#' comment, a key given twice) is read
// as QSettings reads it, and each odd shape is said once with its line.
void TestSettingsTables::formerShapesAreReadAndSaid()
{
    QTemporaryDir dir;
    qputenv("ALLUSERSPROFILE", QFile::encodeName(dir.path()));
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("nalvex/.config"))));
    QFile out(TessavidConfig::configFileName());
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write("\xEF\xBB\xBF[PROCESSING]\r# \xce\xe1\xeb\xe0\xea\xee (the cloud)\rhost=cloud.example\rport=8443\r"
              "; \xef\xee\xf0\xf2\rport=9443\r[LOGS]\rkeepLogsDays=7\r");
    out.close();
    const TessavidConfig config;
    QCOMPARE(config.processingHost(), QStringLiteral("cloud.example"));
    QCOMPARE(int(config.processingPort()), 9443);
    QCOMPARE(config.keepLogs(), 7);
    const SettingsTable::Verdict said = config.checkFile();
    QVERIFY2(said.refusals.isEmpty(), qPrintable(said.refusals.join(QLatin1Char('\n'))));
    const QString file = TessavidConfig::configFileName();
    QCOMPARE(said.warnings,
             QStringList({file + QStringLiteral(": line 2 is a comment that is no UTF-8 text (another code page?): "
                                                "ignored, as a comment is"),
                          file + QStringLiteral(": line 5 is a comment that is no UTF-8 text (another code page?): "
                                                "ignored, as a comment is"),
                          file + QStringLiteral(": [PROCESSING] port is given twice (lines 4 and 6): line 6, "
                                                "[PROCESSING] port=9443, is used")}));
    qunsetenv("ALLUSERSPROFILE");
}

// A work root the settings name that is not there is never made (nor any
// folder in it or above it): the start is refused naming the file, the key
// and its line.
void TestSettingsTables::workRootNotThereIsNotMade()
{
    QTemporaryDir dir;
    qputenv("ALLUSERSPROFILE", QFile::encodeName(dir.path()));
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("nalvex/.config"))));
    const QString work = dir.filePath(QStringLiteral("gone/nalvex"));
    QFile out(TessavidConfig::configFileName());
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write("[LOGS]\nkeepLogsDays=7\n[INIT]\nworkDir=" + work.toUtf8() + "\n");
    out.close();
    {
        const TessavidConfig config;
        QVERIFY(config.foldersRefused());
        QCOMPARE(config.startRefusal(),
                 QStringLiteral("The settings cannot be used (%1: [INIT] workDir=%2 names no folder that exists (it is "
                                "not made: the folder is made by whoever sets it, and owned by the account) (line 4))")
                     .arg(TessavidConfig::configFileName(), work));
    }
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("gone"))));
    // A relative path names a folder of wherever the program is started:
    // refused, and nothing is made there.
    const QString here = QDir::currentPath();
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("started-here"))));
    QVERIFY(QDir::setCurrent(dir.filePath(QStringLiteral("started-here"))));
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write("[INIT]\nworkDir=nalvex\n");
    out.close();
    {
        const TessavidConfig config;
        QVERIFY(config.foldersRefused());
        QCOMPARE(config.startRefusal(),
                 QStringLiteral("The settings cannot be used (%1: [INIT] workDir=nalvex is no absolute path (it would "
                                "be taken from the folder the program is started in) (line 2))")
                     .arg(TessavidConfig::configFileName()));
    }
    QVERIFY(QDir::setCurrent(here));
    QVERIFY(QDir(dir.filePath(QStringLiteral("started-here"))).isEmpty());
    QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write("[LOGS]\nkeepLogsDays=7\n[INIT]\nworkDir=" + work.toUtf8() + "\n");
    out.close();
    // Made by the administrator, it is used.
    QVERIFY(QDir().mkpath(work));
    {
        const TessavidConfig config;
        QVERIFY(!config.foldersRefused());
        QCOMPARE(config.startRefusal(), QString());
        QVERIFY(QFileInfo(config.dataPath()).isDir());
    }
    qunsetenv("ALLUSERSPROFILE");
}

// A work root and logs folder written in Cyrillic (UTF-8), as e073149 left
// them: it read the bytes as ISO 8859-1 and made and used that folder. The
// server's configuration starts in it, its logs go on where they were, the
// start says both readings, and no folder of the UTF-8 name is made.
void TestSettingsTables::cyrillicWorkRootOfAnEarlierRelease()
{
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    QTemporaryDir dir;
    qputenv("ALLUSERSPROFILE", QFile::encodeName(dir.path()));
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("nalvex/.config"))));
    const QString work = dir.filePath(QStringLiteral("\u043a\u0430"));
    const QString logs = dir.filePath(QStringLiteral("\u043b\u043e\u0433"));
    const QString formerWork = QString::fromLatin1(work.toUtf8());
    const QString formerLogs = QString::fromLatin1(logs.toUtf8());
    QVERIFY(QDir().mkpath(formerWork) && QDir().mkpath(formerLogs));
    QFile out(TessavidConfig::configFileName());
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write("[INIT]\nworkDir=" + work.toUtf8() + "\n[LOGS]\nlogsDir=" + logs.toUtf8() + "\n");
    out.close();
    {
        const TessavidConfig config;
        QCOMPARE(config.startRefusal(), QString());
        QCOMPARE(config.workDir(), formerWork);
        QCOMPARE(config.loggerPath(), formerLogs);
        QVERIFY(config.dataPath().startsWith(formerWork + QLatin1Char('/')));
        const QStringList said = config.checkFile().warnings;
        QCOMPARE(said.size(), 2);
        QVERIFY2(said.at(0).contains(QStringLiteral("workDir=%1 (line 2) was read by earlier releases (settings taken as "
                                                    "ISO 8859-1) as %2, another folder: %2, the folder they used, is used "
                                                    "(%1 is not there)")
                                         .arg(work, formerWork)),
                 qPrintable(said.at(0)));
        QVERIFY2(said.at(1).contains(QStringLiteral("logsDir=%1 (line 4)").arg(logs)), qPrintable(said.at(1)));
    }
    QVERIFY(!QFileInfo::exists(work));
    QVERIFY(!QFileInfo::exists(logs));
    qunsetenv("ALLUSERSPROFILE");
}

// The shipped defaults and what scripts/run and the roads write pass.
void TestSettingsTables::shippedAndWrittenFilesPass_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("text");
    const QString source = qEnvironmentVariable("NALVEX_SOURCE_DIR");
    if (source.isEmpty())
        QSKIP("NALVEX_SOURCE_DIR names no source tree");
    for (const QString &name : {QStringLiteral("tessavid"), QStringLiteral("tessavidlistener")}) {
        QFile shipped(source + QStringLiteral("/packaging/defaults/%1.conf").arg(name));
        QVERIFY(shipped.open(QIODevice::ReadOnly));
        QTest::newRow(qPrintable(name)) << (name == QLatin1String("tessavid") ? "tessavid" : "listener")
                                        << shipped.readAll();
    }
    QTest::newRow("run's listener") << "listener" << QByteArray("[LISTENER]\nhost=127.0.0.1\nport=18088\n");
    QTest::newRow("roads' listener") << "listener"
                                     << QByteArray("[LISTENER]\nhost=127.0.0.1\nport=1\nmaxRequestSize=4194304\n"
                                                   "readTimeout=120000\nmaxConnectionsPerAddress=10000\n");
    QTest::newRow("roads' server") << "tessavid"
                                   << QByteArray("[LOGS]\nkeepLogsDays=30\nrotateLogs=0\n[PROCESSING]\nhost=127.0.0.1\n"
                                                 "port=4464\nscheme=HTTPS\n[TESTTIMING]\nmgrExchangeDivisor=30\n"
                                                 "resultLifetimeMs=3000\nrequestWaitMs=500\n[INIT]\nlocale=en_US\n");
}

void TestSettingsTables::shippedAndWrittenFilesPass()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, text);
    const SettingsTable::Verdict said = tableOf(file).checkText(QStringLiteral("F"), text);
    QVERIFY2(said.refusals.isEmpty() && said.warnings.isEmpty(),
             qPrintable((said.refusals + said.warnings).join(QLatin1Char('\n'))));
}

// Each settings file in a shape an earlier release was given
// (settingscorpus/former-releases.json: what e073149's and ae50e90's readers
// did with it, recorded) is read by this release's check: every file an
// earlier release started with starts this one, each key read as the
// corpus says, and a key read otherwise than e073149 read it is said.
void TestSettingsTables::formerReleasesFiles_data()
{
    QTest::addColumn<QJsonObject>("entry");
    const QString source = qEnvironmentVariable("NALVEX_SOURCE_DIR");
    if (source.isEmpty())
        QSKIP("NALVEX_SOURCE_DIR names no source tree");
    QFile corpus(source + QStringLiteral("/tessavid/tests/settingscorpus/former-releases.json"));
    QVERIFY(corpus.open(QIODevice::ReadOnly));
    const QJsonArray files = QJsonDocument::fromJson(corpus.readAll()).object().value(QStringLiteral("files")).toArray();
    QVERIFY(files.size() > 50);
    for (const QJsonValue &file : files) {
        const QJsonObject entry = file.toObject();
        // The configurator's file is run through its own table in its tests.
        if (entry.value(QStringLiteral("file")).toString() == QLatin1String("configurator"))
            continue;
        const QString name = entry.value(QStringLiteral("file")).toString() + QStringLiteral(": ")
                             + entry.value(QStringLiteral("shape")).toString();
        QTest::newRow(qPrintable(name)) << entry;
    }
}

void TestSettingsTables::formerReleasesFiles()
{
    QFETCH(QJsonObject, entry);
    // The programs name files in UTF-8, whatever the locale.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    // The folders an earlier release left, below a folder of this run's own.
    QTemporaryDir folders;
    const auto rooted = [&folders](QString text) { return text.replace(QStringLiteral("@ROOT@"), folders.path()); };
    for (const QJsonValue &folder : entry.value(QStringLiteral("folders")).toArray())
        QVERIFY(QDir().mkpath(rooted(folder.toString())));
    // Each byte of the file is one character (ISO 8859-1) in the corpus.
    const QByteArray text = entry.value(QStringLiteral("text")).toString().toLatin1().replace(
        "@ROOT@", QFile::encodeName(folders.path()));
    const SettingsTable &table = tableOf(entry.value(QStringLiteral("file")).toString());
    SettingsTable::Verdict said = table.checkText(QStringLiteral("F"), text);
    if (entry.value(QStringLiteral("through")).toString() == QLatin1String("config")) {
        // As the server reads it at its start: through its configuration.
        QTemporaryDir root;
        qputenv("ALLUSERSPROFILE", QFile::encodeName(root.path()));
        brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
        QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("nalvex/.config"))));
        QFile out(TessavidConfig::configFileName());
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(text) == text.size() && out.flush());
        out.close();
        const TessavidConfig config;
        said = config.checkFile();
        // Every key at its default, as the getters read them.
        QCOMPARE(config.workDir(), root.filePath(QStringLiteral("nalvex")));
        QCOMPARE(config.keepLogs(), 30);
        QCOMPARE(config.processingHost(), TessavidConfig::DEFAULT_PROCESSING_HOST);
        qunsetenv("ALLUSERSPROFILE");
    }
    const QString all = (said.refusals + said.warnings).join(QLatin1Char('\n'));
    const QString now = entry.value(QStringLiteral("now")).toString();
    const QString needle = rooted(entry.value(QStringLiteral("said")).toString());
    const bool started = entry.value(QStringLiteral("e073149")).toObject().value(QStringLiteral("starts")).toBool()
                         || entry.value(QStringLiteral("ae50e90")).toObject().value(QStringLiteral("starts")).toBool();
    if (now == QLatin1String("refused")) {
        QVERIFY2(said.refused(), qPrintable(all));
        // Refused although an earlier release started with it: only where
        // the corpus says why that release did not read it as written.
        QVERIFY2(!started || entry.contains(QStringLiteral("kept")), "an earlier release started with it");
    } else {
        QVERIFY2(!said.refused(), qPrintable(all));
        QCOMPARE(said.warnings.isEmpty(), now == QLatin1String("starts"));
    }
    if (!needle.isEmpty()) {
        const QStringList lines = now == QLatin1String("refused") ? said.refusals : said.warnings;
        QVERIFY2(std::any_of(lines.begin(), lines.end(), [&needle](const QString &line) { return line.contains(needle); }),
                 qPrintable(all));
    }
    // Each key as the programs' getters read it, beside what e073149 read.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.conf"));
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly) && out.write(text) == text.size() && out.flush());
    out.close();
    QSettings settings(path, QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    const QJsonObject reads = entry.value(QStringLiteral("reads")).toObject();
    const QJsonObject former = entry.value(QStringLiteral("e073149")).toObject().value(QStringLiteral("reads")).toObject();
    for (auto it = reads.begin(); it != reads.end(); ++it) {
        const QString section = it.key().section(QLatin1Char('/'), 0, 0);
        const QString name = it.key().section(QLatin1Char('/'), 1);
        QCOMPARE(table.value(settings, section, name).toString(), rooted(it.value().toString()));
        // What e073149 read otherwise is said, naming the key.
        if (former.contains(it.key()) && former.value(it.key()) != it.value())
            QVERIFY2(all.contains(name + QLatin1Char('=')), qPrintable(all));
    }
}

// A [PROCESSING] port or scheme the server cannot use starts it without a
// cloud (port 0): never the port cut to 16 bits, never the default.
void TestSettingsTables::cloudNotReachedThroughAWrongPortOrScheme()
{
    QTemporaryDir dir;
    qputenv("ALLUSERSPROFILE", QFile::encodeName(dir.path()));
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("nalvex/.config"))));
    const QList<QPair<QByteArray, int>> cases = {
        {"[PROCESSING]\nhost=cloud.example\nport=443x\n", 0},
        {"[PROCESSING]\nhost=cloud.example\nport=70000\n", 0},
        {"[PROCESSING]\nhost=cloud.example\nport=8443\nscheme=FTP\n", 0},
        {"[PROCESSING]\nhost=cloud.example\nport=8443\nscheme=http\n", 8443},
    };
    for (const auto &each : cases) {
        QFile out(TessavidConfig::configFileName());
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(each.first);
        out.close();
        const TessavidConfig config;
        QCOMPARE(int(config.processingPort()), each.second);
        QVERIFY(config.processingScheme().compare(QLatin1String("HTTPS"), Qt::CaseInsensitive) == 0
                || config.processingScheme() == QLatin1String("http"));
        QVERIFY(!config.checkFile().refused());
    }
    qunsetenv("ALLUSERSPROFILE");
}

QTEST_GUILESS_MAIN(TestSettingsTables)
#include "tst_settingstables.moc"
