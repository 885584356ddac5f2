/*
 * Runs a run queue reader against real files in a temporary folder and checks which programs it
 * accepts, what it logs or warns about, and which file modes it leaves behind. Most tests write a
 * services.q file, build a SrvManifest from it and then compare its instances with the row's
 * expected values. Qt Test calls initTestCase first, and the rest depends on that, because the
 * folder of test executables and this program's own name are set there and used by data functions
 * and tests alike. LogCapture objects are created ahead of the manifest whose messages they are to
 * catch, since reading and complaining both happen in the constructor.
 */
#include "logcapture.h"
#include "srvmanifest/srvmanifest.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using brass::ExeInstance;
using brass::SrvManifest;

namespace {
// JSON written with single quotes for readability.
QByteArray J(const char *text)
{
    // Each single quote is turned, so a text passed through here cannot contain an apostrophe.
    // Double quotes already present stay as they are, which makes a second pass harmless;
    // stopTimes() relies on that.
    return QByteArray(text).replace('\'', '"');
}
} // namespace

class TestSrvManifest : public QObject
{
    Q_OBJECT
private:
    // Owns the folder on disk and removes it with the test object, so everything written below it
    // needs no cleanup of its own.
    QTemporaryDir tmp_;
    QString bin_;
    QString selfName_;

    // Writes json as services.q into a subfolder called name and returns its path. Rows pass their
    // own tag as name, which keeps their files apart. The mode is set explicitly to 0600 because
    // the one given at creation depends on the umask, and a group or other write bit would get the
    // queue refused.
    QString writeQueue(const QString &name, const QByteArray &json)
    {
        const QString dir = tmp_.filePath(name);
        QDir().mkpath(dir);
        const QString path = dir + "/services.q";
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(json);
        f.close();
        ::chmod(QFile::encodeName(path).constData(), 0600);
        return path;
    }

    static mode_t modeOf(const QString &path)
    {
        // lstat looks at the path itself and does not follow a symbolic link, so a link would show
        // its own mode.
        struct stat st;
        ::lstat(QFile::encodeName(path).constData(), &st);
        // Drops the file type bits and keeps the permissions: a regular file with st_mode 0100600
        // gives 0600.
        return st.st_mode & 07777;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(tmp_.isValid());
        bin_ = tmp_.filePath("bin");
        QDir().mkpath(bin_);
        // The three scripts have the same content and differ only in mode: tool and other get
        // 0755, noexec 0644. When noexec is dropped from a queue, the missing execute bit is
        // therefore the reason.
        for (const char *name : {"tool", "other", "noexec"}) {
            QFile f(bin_ + "/" + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\nexit 0\n");
            f.close();
            ::chmod(QFile::encodeName(f.fileName()).constData(),
                    qstrcmp(name, "noexec") == 0 ? 0644 : 0755);
        }
        selfName_ = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    }

    void names_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("exePath");
        QTest::addColumn<QString>("exeFilePath");
        // This platform has no executable ending: names stay as stored.
        QTest::newRow("plain") << "tool" << "tool" << "/opt/x" << "/opt/x/tool";
        QTest::newRow("upper ending") << "tool.EXE" << "tool.EXE" << "/opt/x" << "/opt/x/tool.EXE";
        QTest::newRow("blanks kept") << " tool " << " tool " << "/opt/x" << "/opt/x/ tool ";
    }
    void names()
    {
        // The columns "name" and "exeFilePath" are not fetched here; QTEST looks them up itself by
        // the column name in its second argument.
        QFETCH(QString, stored);
        QFETCH(QString, exePath);
        QCOMPARE(ExeInstance::EXE_SUFFIX, QString());
        ExeInstance e;
        e.setName(stored);
        e.setExePath(exePath);
        QTEST(e.name(), "name");
        QTEST(e.exeFilePath(), "exeFilePath");
        QCOMPARE(e.nativeExeFilePath(), e.exeFilePath());
        // The test creates nothing under /opt/x, so name and path must be put together correctly
        // even where no program is found.
        QVERIFY(!e.isValid());
    }

    // The value rules of the run queue, one JSON document per row ($BIN is
    // the folder of the test executables, $SELF this test program's name).
    void parse_data()
    {
        // In rows that expect no names, params, exePath and workDir are only fillers: parse()
        // compares them just when a first program exists.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("params");   // of the first program
        QTest::addColumn<QString>("exePath");      // of the first program
        QTest::addColumn<QString>("workDir");      // of the first program
        QTest::addColumn<QString>("said");         // of the critical line naming the file; none: empty

        // This test program is the one executable sure to be in the application folder, so it
        // stands in as the program found when no folder is given at all.
        const QString app = QCoreApplication::applicationDirPath();
        QTest::newRow("null folders give own folder and default work dir")
            << J("{'defaultExePath':null,'services':[{'name':'$SELF','exePath':null,'workDir':null}]}")
            << QStringList{selfName_} << QStringList() << app << "/work/default" << QString();
        // "-b 5" must stay one argument and not be split at the blank; the Cyrillic text checks
        // that UTF-8 survives the reading.
        QTest::newRow("default exe path used; params as written")
            << J("{'defaultExePath':'$BIN','services':[{'name':'tool','params':['a','-b 5','кассы']}]}")
            << QStringList{"tool"} << QStringList{"a", "-b 5", "кассы"} << bin_ << "/work/default" << QString();
        QTest::newRow("own folders win; params null")
            << J("{'defaultExePath':'/nowhere','services':[{'name':'tool','exePath':'$BIN','workDir':'/w','params':null}]}")
            << QStringList{"tool"} << QStringList() << bin_ << "/w" << QString();
        // Keys through the table: what would run a program otherwise than
        // written refuses the whole queue, named by entry, key and value.
        QTest::newRow("params not all texts")
            << J("{'defaultExePath':'$BIN','services':[{'name':'tool','params':['a',5,null]}]}") << QStringList()
            << QStringList() << QString() << QString()
            << "entry 1 (tool): \"params\": [\"a\",5,null] is no list of texts; no program is started";
        QTest::newRow("params one text")
            << J("{'defaultExePath':'$BIN','services':[{'name':'tool','params':'-exec'}]}") << QStringList()
            << QStringList() << QString() << QString() << "entry 1 (tool): \"params\": \"-exec\" is no list of texts";
        // The first entry is sound, yet no program may be returned: one misspelt key refuses the
        // whole queue. Entries are counted from 1.
        QTest::newRow("entry key misspelt")
            << J("{'defaultExePath':'$BIN','services':[{'name':'other'},{'name':'tool','param':['-exec']}]}")
            << QStringList() << QStringList() << QString() << QString()
            << "entry 2 (tool): \"param\": [\"-exec\"] is not read: no such key is read in an entry";
        QTest::newRow("entry key in capitals")
            << J("{'defaultExePath':'$BIN','services':[{'name':'tool','StopTimeout':5}]}") << QStringList()
            << QStringList() << QString() << QString()
            << "entry 1 (tool): \"StopTimeout\": 5 is not read: the key is spelled \"stopTimeout\"";
        QTest::newRow("top key misspelt")
            << J("{'defaultExePat':'/opt','services':[{'name':'tool'}]}") << QStringList() << QStringList()
            << QString() << QString() << "\"defaultExePat\": \"/opt\" is not read: no such key is read above the entries";
        QTest::newRow("key given twice")
            << J("{'defaultExePath':'$BIN',\n 'services':[{'name':'tool','params':['-a'],\n 'params':['-b']}]}")
            << QStringList() << QStringList() << QString() << QString()
            << "\"params\" is given twice (lines 2 and 3): which one is meant is not known";
        // Repeated keys count only within one object, so "name" and "params" may appear again in
        // the next entry.
        QTest::newRow("same key in two entries")
            << J("{'defaultExePath':'$BIN','services':[{'name':'tool','params':['-a']},{'name':'other','params':[]}]}")
            << QStringList{"tool", "other"} << QStringList{"-a"} << bin_ << "/work/default" << QString();
        QTest::newRow("folder a number")
            << J("{'defaultExePath':'$BIN','services':[{'name':'tool','workDir':5}]}") << QStringList()
            << QStringList() << QString() << QString() << "entry 1 (tool): \"workDir\": 5 is neither a text nor null";
        // The only row with both programs and a critical line: bad entries are left out while the
        // queue stays valid. Numbering follows the position in the file, dropped entries included,
        // so 'text' after other, missing and noexec is entry 4.
        QTest::newRow("missing and not executable dropped, order and duplicates kept")
            << J("{'defaultExePath':'$BIN','services':[{'name':'other'},{'name':'missing'},{'name':'noexec'},'text',{'name':null},{'name':'tool'},{'name':'other'}]}")
            << QStringList{"other", "tool", "other"} << QStringList() << bin_ << "/work/default"
            << "entry 4 of \"services\" names no program (\"name\"): left out";
        QTest::newRow("services not an array")
            << J("{'services':{'name':'tool'}}") << QStringList() << QStringList()
            << QString() << QString() << "\"services\" is no list of programs";
        QTest::newRow("top level not an object")
            << J("[{'name':'tool'}]") << QStringList() << QStringList() << QString()
            << QString() << "the file holds no JSON object";
        QTest::newRow("empty file") << QByteArray() << QStringList() << QStringList() << QString()
                                    << QString() << "line 1, column 1: ";
        // The text is 13 characters long, so column 14 is the place just after its end, where more
        // input was expected.
        QTest::newRow("broken json") << J("{'services':[") << QStringList()
                                     << QStringList() << QString() << QString() << "line 1, column 14: ";
        // A comma after the last program, as an editor leaves it: the line
        // and column of the bracket that follows it.
        QTest::newRow("trailing comma")
            << J("{\n  'services': [\n    {'name': 'tool'},\n  ]\n}\n") << QStringList() << QStringList() << QString()
            << QString() << "line 4, column 4: ";
    }
    void parse()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, names);
        QFETCH(QString, said);
        const bool critical = !said.isEmpty();
        // The placeholders are filled in before writing, and the filled text is kept because the
        // file is compared with it at the end.
        json.replace("$BIN", bin_.toUtf8()).replace("$SELF", selfName_.toUtf8());
        const QString path = writeQueue(QTest::currentDataTag(), json);

        LogCapture log(QtCriticalMsg);
        // The third argument is the work folder for entries without their own, as the
        // "/work/default" rows show.
        const SrvManifest m(":/run.queue", path, "/work/default", QFileInfo(path).path());
        QStringList got;
        for (const ExeInstance &e : m.instances())
            got << e.name();
        QCOMPARE(got, names);
        QCOMPARE(m.isValid(), !names.isEmpty());
        // Checked in both directions: rows without an expected text must not produce a critical
        // line that names the file.
        QCOMPARE(log.contains(path), critical);
        if (critical)
            QVERIFY2(log.contains(QStringLiteral("RUN QUEUE %1: ").arg(path) + said),
                     qPrintable(log.messages().join(QLatin1Char('\n'))));
        // Texts starting with "line " belong to JSON that cannot be parsed; no default folder may
        // be taken over from such a file.
        if (said.startsWith(QLatin1String("line ")))
            QVERIFY(m.defaultExePath().isEmpty());
        // Calling first() on an empty list is not allowed, hence the guard.
        if (!names.isEmpty()) {
            const ExeInstance first = m.instances().first();
            QTEST(first.params(), "params");
            QTEST(first.exePath(), "exePath");
            QTEST(first.workDir(), "workDir");
        }
        // The file on disk is what was written: never replaced by the built-in copy.
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), json);
    }

    // A wrong stop time has a safe default: one warning naming it, the
    // program kept.
    void stopTimes_data()
    {
        // The value is raw JSON put behind the key, so 5 and '30' test a number and a text. Both
        // are accepted; the rejected values all fall back to 120 seconds.
        QTest::addColumn<QByteArray>("value"); // empty: not written
        QTest::addColumn<int>("seconds");
        QTest::addColumn<QString>("warning");
        QTest::newRow("not written") << QByteArray() << 120 << QString();
        QTest::newRow("5") << QByteArray("5") << 5 << QString();
        QTest::newRow("as text") << QByteArray("'30'") << 30 << QString();
        QTest::newRow("with a unit") << QByteArray("'120s'") << 120
                                     << "entry 1 (tool): \"stopTimeout\": \"120s\" is no whole number from 1 to 86400; "
                                        "120 is used";
        QTest::newRow("0") << QByteArray("0") << 120 << "\"stopTimeout\": 0 is no whole number";
        QTest::newRow("negative") << QByteArray("-5") << 120 << "\"stopTimeout\": -5 is no whole number";
        QTest::newRow("fraction") << QByteArray("1.5") << 120 << "\"stopTimeout\": 1.5 is no whole number";
        QTest::newRow("true") << QByteArray("true") << 120 << "\"stopTimeout\": true is no whole number";
    }
    void stopTimes()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, seconds);
        QFETCH(QString, warning);
        // $STOP follows 'tool' directly, so the replacement brings its own comma, and an empty
        // value leaves a plain entry without the key.
        QByteArray json = J("{'defaultExePath':'$BIN','services':[{'name':'tool'$STOP}]}");
        json.replace("$BIN", bin_.toUtf8()).replace("$STOP", value.isEmpty() ? QByteArray() : ",'stopTimeout':" + value);
        // The second pass through J turns the quotes that came in with the value:
        // ,'stopTimeout':'30' becomes ,"stopTimeout":"30".
        const QString path = writeQueue(QTest::currentDataTag(), J(json.constData()));
        LogCapture log(QtCriticalMsg);
        const SrvManifest m(":/run.queue", path, "/work/default", QFileInfo(path).path());
        QCOMPARE(m.instances().size(), 1);
        QCOMPARE(m.instances().first().stopTimeoutSec(), seconds);
        // A wrong stop time belongs in warnings() and must not appear as a critical line about the
        // file.
        QVERIFY(!log.contains(path));
        QCOMPARE(m.warnings().size(), warning.isEmpty() ? 0 : 1);
        if (!warning.isEmpty())
            QVERIFY2(m.warnings().first().startsWith(QStringLiteral("RUN QUEUE %1: ").arg(path))
                         && m.warnings().first().contains(warning),
                     qPrintable(m.warnings().first()));
    }

    // The steps build on one another with the same path: the file is first created, then edited,
    // then deleted, and a new manifest is built after each change.
    void seeding()
    {
        // Neither folder level exists yet, so the manifest has to create them, the last one with
        // mode 0700.
        const QString dir = tmp_.filePath("seed/trellmon");
        const QString path = dir + "/services.q";
        const SrvManifest m(":/run.queue", path, "/work", dir);
        QCOMPARE(modeOf(dir), mode_t(0700));
        QCOMPARE(modeOf(path), mode_t(0600));
        QCOMPARE(m.instances().size(), 1);
        // The parameter "seeded" shows that the program came from the built-in copy, as the test
        // has written no queue here.
        QCOMPARE(m.instances().first().params(), QStringList{"seeded"});

        // An edited file is read as it stands, even when it breaks the run queue.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(J("{'services':[]}"));
        f.close();
        QVERIFY(SrvManifest(":/run.queue", path, "/work", dir).instances().isEmpty());
        // {"services":[]} is 15 bytes long, so the size shows that the edited file was not
        // overwritten by the built-in copy.
        QCOMPARE(f.size(), qint64(15));

        // Deleted, it comes back from the built-in copy.
        QVERIFY(QFile::remove(path));
        QCOMPARE(SrvManifest(":/run.queue", path, "/work", dir).instances().size(), 1);

        // A missing resource: nothing seeded, a critical line naming the file.
        LogCapture log(QtCriticalMsg);
        const QString none = tmp_.filePath("seed/none/services.q");
        QVERIFY(SrvManifest(":/missing", none, "/work", QFileInfo(none).path()).instances().isEmpty());
        QVERIFY(log.contains(none));
        // Even an empty file left behind would do harm: it would be read as an existing queue next
        // time and not be seeded.
        QVERIFY(!QFileInfo::exists(none));
    }

    void unsafeQueueRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("group writable") << "group" << "writable by group or others";
        QTest::newRow("other writable") << "other" << "writable by group or others";
        QTest::newRow("symbolic link") << "link" << "symbolic link";
        QTest::newRow("foreign owner") << "owner" << "owned by another user";
    }
    void unsafeQueueRefused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        // The folder is joined in between two converted pieces, so its path does not go through
        // the quote replacement.
        const QByteArray json = (J("{'defaultExePath':'")) + bin_.toUtf8()
                                + J("','services':[{'name':'tool'}]}");
        // The link row points to this file, which is a regular one with mode 0600 and the same
        // content, so only the link itself can cause the refusal.
        const QString good = writeQueue("unsafe-" + kind + "-target", json);
        QString path = writeQueue("unsafe-" + kind, json);
        // The unchanged file must be accepted first; otherwise the refusal below could have some
        // other cause than the one change made to it.
        QCOMPARE(SrvManifest(":/run.queue", path, "/w", QFileInfo(path).path()).instances().size(), 1);

        const QByteArray native = QFile::encodeName(path);
        if (kind == "group") {
            ::chmod(native.constData(), 0620);
        } else if (kind == "other") {
            ::chmod(native.constData(), 0602);
        } else if (kind == "link") {
            // QFile::link does not overwrite an existing name, so the regular file has to go
            // first.
            QFile::remove(path);
            QVERIFY(QFile::link(good, path));
        } else {
            // Only root may give a file to another user; for anyone else this row is skipped and
            // the other three still run.
            if (::geteuid() != 0)
                QSKIP("changing the owner needs root");
            QCOMPARE(::chown(native.constData(), 65534, 65534), 0);
        }
        LogCapture log(QtCriticalMsg);
        const SrvManifest m(":/run.queue", path, "/w", QFileInfo(path).path());
        QVERIFY(m.instances().isEmpty());
        // Exactly one message is expected, so a refusal must not bring further critical lines,
        // such as one about an empty queue.
        QCOMPARE(log.messages().size(), 1);
        QVERIFY2(log.messages().first().contains(path), qPrintable(log.messages().first()));
        QVERIFY2(log.messages().first().contains(reason), qPrintable(log.messages().first()));
        // Refused files are left as they are.
        QCOMPARE(QFileInfo(path).isSymLink(), kind == "link");
    }
};

// Creates a QCoreApplication, which the calls for the application's path need, without requiring a
// display. The moc file is included below because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestSrvManifest)
#include "tst_srvmanifest.moc"
