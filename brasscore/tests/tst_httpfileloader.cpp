/*
 * Runs HttpFileLoader against real HTTP and HTTPS servers on this machine. initTestCase prepares
 * the test data, the certificates and five python3 server processes; the tests put a file under
 * www, launch a loader on its own thread and spin the event loop until a Receiver has its queued
 * signals. They then compare the target, the leftover .part file, the ranges in the server's log
 * or the attempts counted from the loader's messages. The tests share the temporary folder and the
 * servers, so each takes its own file names. updatePackage runs the same download through
 * UpdatesHelper.
 */
#include "httpfileloader/httpfileloader.h"
#include "updates/updateshelper.h"
#include "versions/appversionmanager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>

using brass::HttpFileLoader;

// Counts the loader's own attempts from its log. The server's log is not the
// count: Qt sends a GET again, once, on its own when the connection it reused
// turns out closed by the server, so the server can see one request more.
static std::atomic<int> g_attempts{0};
// The handler that was active before; everything is passed on to it, so the test's normal output
// stays. Null until initTestCase has installed countAttempts.
static QtMessageHandler g_previousHandler = nullptr;

// Called on whichever thread logs, the loader's included, which is why the counter is atomic.
static void countAttempts(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (text.startsWith(QLatin1String("hfl: Attempt #")) || text.startsWith(QLatin1String("Attempt #")))
        ++g_attempts;
    if (g_previousHandler)
        g_previousHandler(type, context, text);
}

// Gets the loader's signals on the test thread (queued, as a caller would).
class Receiver : public QObject
{
    Q_OBJECT
public:
    // Its size is what the tests wait on; an empty text stands for a failed download.
    QStringList results;   // finished(QString) texts
    QStringList order;     // "path", "empty", "plain" as the signals came
    QList<int> progress;

public slots:
    void onFinished(const QString &file)
    {
        results << file;
        order << (file.isEmpty() ? "empty" : "path");
    }
    void onProgress(const QString &, int value) { progress << value; }
    void onFinishedPlain() { order << "plain"; }
};

class TestHttpFileLoader : public QObject
{
    Q_OBJECT
private:
    // Holds www, the keys and certificates, the server logs and the outputs. It is deleted with
    // this object, after cleanupTestCase has stopped the servers.
    QTemporaryDir tmp_;
    QMap<QString, int> ports_;
    QList<QProcess *> servers_;
    QByteArray big_;
    QByteArray small_;
    // Raised for each download row to give it a file name of its own. requestLog finds requests by
    // that name: "file1.bin" does not match a line for "file11.bin".
    int row_ = 0;

    // False when the program cannot be started, runs over a minute or ends with a code other than
    // 0.
    static bool run(const QString &program, const QStringList &args)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        return p.waitForFinished(60000) && p.exitCode() == 0;
    }

    // Passes the www folder, a log file and a mode to the server script, plus certificate and key
    // for TLS. The port is not chosen here: the server reports it on its first output line. Text
    // that is not a number gives 0 and so false.
    bool startServer(const QString &name, const QString &mode, const QStringList &tls)
    {
        auto *p = new QProcess(this);
        servers_ << p;
        p->start("python3", QStringList{RANGE_SERVER, tmp_.filePath("www"),
                                        tmp_.filePath(name + ".log"), mode} + tls);
        if (!p->waitForReadyRead(20000))
            return false;
        ports_[name] = p->readLine().trimmed().toInt();
        return ports_[name] > 0;
    }

    // The ranges asked for this file, in the order logged: what follows the first space of each
    // line naming it, so "/ok/file1.bin bytes=0-4096" gives "bytes=0-4096". A log that cannot be
    // opened looks like no requests.
    QStringList requestLog(const QString &server, const QString &file) const
    {
        QStringList ranges;
        QFile f(tmp_.filePath(server + ".log"));
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray &line : f.readAll().split('\n'))
                if (line.contains(file.toUtf8()))
                    ranges << QString::fromLatin1(line.mid(line.indexOf(' ') + 1));
        return ranges;
    }

    // A missing file and an empty one both give an empty array.
    static QByteArray readAll(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static void write(const QString &path, const QByteArray &data)
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(data);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(tmp_.isValid());
        g_previousHandler = qInstallMessageHandler(countAttempts);
        QDir().mkpath(tmp_.filePath("www"));
        big_.resize(5 * 1024 * 1024);
        // A fixed pattern, the same in every run: the low 8 bits of (i * 7919) >> 5, so 0, 247,
        // 238 for the first three bytes. The product is unsigned because it passes 2^32 and has to
        // wrap.
        for (int i = 0; i < big_.size(); ++i)
            big_[i] = char((quint32(i) * 7919u) >> 5);
        small_ = big_.mid(12345, 20000);

        // A private CA with a server certificate for localhost and 127.0.0.1,
        // and a self-signed certificate nobody trusts.
        const QString d = tmp_.path() + "/";
        const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        write(d + "ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        QVERIFY(run("openssl", QStringList{"req", "-x509"} + ec + QStringList{"-keyout", d + "ca.key",
                    "-out", d + "ca.crt", "-days", "2", "-subj", "/CN=Loader test CA"}));
        QVERIFY(run("openssl", QStringList{"req"} + ec + QStringList{"-keyout", d + "srv.key",
                    "-out", d + "srv.csr", "-subj", "/CN=localhost"}));
        QVERIFY(run("openssl", {"x509", "-req", "-in", d + "srv.csr", "-CA", d + "ca.crt", "-CAkey",
                                d + "ca.key", "-CAcreateserial", "-out", d + "srv.crt", "-days", "2",
                                "-extfile", d + "ext.cnf"}));
        // Same subject and names as the trusted certificate; it differs in having no CA behind it,
        // so that is what the refusal rests on.
        QVERIFY(run("openssl", QStringList{"req", "-x509"} + ec + QStringList{"-keyout", d + "self.key",
                    "-out", d + "self.crt", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"}));
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // Replaces the CA list instead of adding to it, so the test CA is the only root. The
        // default applies to the whole process and must be set before the first loader makes its
        // request.
        conf.setCaCertificates(QSslCertificate::fromPath(d + "ca.crt"));
        QVERIFY(!conf.caCertificates().isEmpty());
        QSslConfiguration::setDefaultConfiguration(conf);

        const QStringList trusted{d + "srv.crt", d + "srv.key"};
        QVERIFY(startServer("range", "range", {}));
        QVERIFY(startServer("simple", "simple", {}));
        QVERIFY(startServer("tlsrange", "range", trusted));
        QVERIFY(startServer("tlssimple", "simple", trusted));
        QVERIFY(startServer("selfsigned", "range", {d + "self.crt", d + "self.key"}));
    }

    void cleanupTestCase()
    {
        for (QProcess *p : qAsConst(servers_)) {
            p->kill();
            // A QProcess should not be destroyed while its program still runs.
            p->waitForFinished(5000);
        }
    }

    void download_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("kind");       // first path segment for the ranged server
        QTest::addColumn<bool>("bigFile");
        QTest::addColumn<int>("blockSize");
        // What download() leaves as the .part file beforehand: 1000 right bytes, 1000 wrong ones,
        // the whole file, or 100 bytes more than the file.
        QTest::addColumn<QString>("part");       // none, prefix, garbage, whole, oversize
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("ranges"); // the first ranges asked for
        QTest::addColumn<int>("requests");       // -1: not counted
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<int>("retryPauseMs");
        // Success shows as "path" alone; failure brings both signals, and their order depends on
        // the way it failed.
        QTest::addColumn<QString>("order");

        const QStringList none;
        // The range end is start + blockSize and is inclusive, so a block is 65537 bytes. 79 of
        // them make 5177423, short of 5242880, hence 80 requests.
        QTest::newRow("5 MB in 64 KiB blocks") << "range" << "ok" << true << 65536 << "none" << true
            << QStringList{"bytes=0-65536", "bytes=65537-131073"} << 80 << 20000 << 20 << "path";
        // 19000 bytes are left after the part; at 4097 a request that takes 5.
        QTest::newRow("resume from a part of 1000") << "range" << "ok" << false << 4096 << "prefix" << true
            << QStringList{"bytes=1000-5096", "bytes=5097-9193"} << 5 << 20000 << 20 << "path";
        QTest::newRow("no range support") << "simple" << "" << true << 65536 << "none" << true
            << QStringList{"bytes=0-65536"} << 1 << 20000 << 20 << "path";
        // The answer is the whole file from byte 0, so it has to replace the 1000 wrong bytes and
        // not follow them.
        QTest::newRow("no range support restarts the part") << "simple" << "" << false << 4096 << "garbage" << true
            << QStringList{"bytes=1000-5096"} << 1 << 20000 << 20 << "path";
        QTest::newRow("not found") << "range" << "404" << false << 4096 << "none" << false
            << QStringList{"bytes=0-4096"} << 1 << 20000 << 20 << "empty plain";
        // Start 20000 is one past the last byte, 19999; the server's answer to that is enough to
        // accept the part as the finished file.
        QTest::newRow("part already complete") << "range" << "ok" << false << 4096 << "whole" << true
            << QStringList{"bytes=20000-24096"} << 1 << 20000 << 20 << "path";
        // A part of 20100 bytes cannot belong to a 20000 byte file, so it is dropped and the
        // second request starts at 0.
        QTest::newRow("part larger than the file") << "range" << "ok" << false << 65536 << "oversize" << true
            << QStringList{"bytes=20100-85636", "bytes=0-65536"} << 2 << 20000 << 20 << "path";
        // Retried until five attempts are used up, as are the three rows below; the start stays 0
        // because nothing was stored.
        QTest::newRow("answer for another start") << "range" << "wrongstart" << false << 4096 << "none" << false
            << QStringList{"bytes=0-4096", "bytes=0-4096"} << 5 << 20000 << 20 << "empty plain";
        QTest::newRow("total unknown") << "range" << "star" << false << 4096 << "none" << false
            << none << 5 << 20000 << 20 << "empty plain";
        QTest::newRow("no length") << "range" << "nolength" << false << 4096 << "none" << false
            << none << 5 << 20000 << 20 << "empty plain";
        QTest::newRow("other status") << "range" << "moved" << false << 4096 << "none" << false
            << none << 5 << 20000 << 20 << "empty plain";
        // The 10000 bytes that came before the break are kept, and the retry goes on from there:
        // 10000 + 65536 = 75536.
        QTest::newRow("dropped half-way") << "range" << "drop" << false << 65536 << "none" << true
            << QStringList{"bytes=0-65536", "bytes=10000-75536"} << 2 << 20000 << 20 << "path";
        // Five blocks of 1048577 bytes make 5242885, just over the 5242880 needed.
        QTest::newRow("tls with ranges") << "tlsrange" << "ok" << true << 1048576 << "none" << true
            << QStringList{"bytes=0-1048576"} << 5 << 20000 << 20 << "path";
        QTest::newRow("tls without ranges") << "tlssimple" << "" << false << 4096 << "none" << true
            << QStringList{"bytes=0-4096"} << 1 << 20000 << 20 << "path";
        // Refused at once: a retry would wait a minute.
        QTest::newRow("self-signed refused") << "selfsigned" << "ok" << false << 4096 << "none" << false
            << none << 0 << 20000 << 60000 << "empty plain";
        // Each time-out halves the block, 65536 to 32768 to 16384, where it stays for the last
        // three of the five attempts.
        QTest::newRow("time-outs halve the block") << "range" << "stall" << false << 65536 << "none" << false
            << QStringList{"bytes=0-65536", "bytes=0-32768", "bytes=0-16384", "bytes=0-16384", "bytes=0-16384"}
            << 5 << 300 << 20 << "plain empty";
    }

    void download()
    {
        QFETCH(QString, server);
        QFETCH(QString, kind);
        QFETCH(bool, bigFile);
        QFETCH(int, blockSize);
        QFETCH(QString, part);
        QFETCH(bool, ok);
        QFETCH(QStringList, ranges);
        QFETCH(int, requests);
        QFETCH(int, timeoutMs);
        QFETCH(int, retryPauseMs);
        QFETCH(QString, order);

        const QByteArray source = bigFile ? big_ : small_;
        const QString name = QString("file%1.bin").arg(++row_);
        write(tmp_.filePath("www/" + name), source);
        const QString target = tmp_.filePath(QString("out%1/%2").arg(row_).arg(name));
        QDir().mkpath(QFileInfo(target).path());
        const QString partPath = target + ".part";
        if (part == "prefix")
            write(partPath, source.left(1000));
        else if (part == "garbage")
            write(partPath, QByteArray(1000, 'g'));
        else if (part == "whole")
            write(partPath, source);
        else if (part == "oversize")
            write(partPath, QByteArray(source.size() + 100, 'o'));
        // Tells the outcomes apart: success must replace this text, failure must leave it as it
        // is.
        write(target, "old content");

        const QString scheme = server.startsWith("tls") || server == "selfsigned" ? "https" : "http";
        const QString host = scheme == "https" ? "localhost" : "127.0.0.1";
        const QString url = QString("%1://%2:%3/%4%5").arg(scheme, host).arg(ports_[server])
                                .arg(kind.isEmpty() ? QString() : kind + "/", name);

        Receiver receiver;
        g_attempts = 0;
        auto *loader = new HttpFileLoader(url, target, blockSize, &receiver,
                                          SLOT(onFinished(QString)), SLOT(onProgress(QString,int)));
        // Set before launch(), while no other thread uses the loader yet.
        loader->timeoutMs = timeoutMs;
        loader->retryPauseMs = retryPauseMs;
        loader->timeoutPauseMs = 20;
        // Queued, so the slot runs on this thread and in order with the other signals; the QTRY
        // loops below deliver it.
        connect(loader, QOverload<>::of(&HttpFileLoader::finished), &receiver, &Receiver::onFinishedPlain,
                Qt::QueuedConnection);
        // The QPointer turns null once the thread object is deleted, so it can be watched without
        // touching a dead pointer.
        const QPointer<QThread> thread = HttpFileLoader::launch(loader);
        QVERIFY(thread);
        QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, 30000);
        QTRY_VERIFY(thread.isNull()); // the thread ends and deletes itself

        QCOMPARE(receiver.order.join(' '), order);
        const QStringList asked = requestLog(server, name);
        if (requests > 0) {
            QCOMPARE(g_attempts.load(), requests);
            QVERIFY2(asked.size() == requests || asked.size() == requests + 1, qPrintable(asked.join(", ")));
        } else if (requests == 0) {
            QCOMPARE(asked.size(), 0); // refused before a request left
        }
        // The server may also have seen Qt's own resend: the same request
        // again right after the one the server cut off.
        bool rangesAsAsked = asked.mid(0, ranges.size()) == ranges;
        // Qt's resend leaves two equal neighbours in the log. With A, A, B logged and A, B
        // expected, dropping the second A makes the lists agree. Each equal pair is tried in turn,
        // as a repeat can also be a real retry.
        for (int i = 1; !rangesAsAsked && requests > 0 && asked.size() == requests + 1 && i < asked.size(); ++i) {
            if (asked.at(i) != asked.at(i - 1))
                continue;
            QStringList withoutResend = asked;
            withoutResend.removeAt(i);
            rangesAsAsked = withoutResend.mid(0, ranges.size()) == ranges;
        }
        QVERIFY2(rangesAsAsked, qPrintable(QStringLiteral("asked: %1; expected: %2")
                                               .arg(asked.join(QStringLiteral(", ")), ranges.join(QStringLiteral(", ")))));
        if (ok) {
            QCOMPARE(receiver.results.first(), target);
            QVERIFY(readAll(target) == source);
            QVERIFY(!QFile::exists(partPath));
            QCOMPARE(receiver.progress.last(), 100);
            for (int i = 1; i < receiver.progress.size(); ++i)
                QVERIFY(receiver.progress[i] >= receiver.progress[i - 1]);
        } else {
            QCOMPARE(receiver.results.first(), QString());
            QCOMPARE(readAll(target), QByteArray("old content"));
            QCOMPARE(QFileInfo(partPath).size(), qint64(0)); // nothing stored (or no part at all)
        }
    }

    void refusals()
    {
        QVERIFY(HttpFileLoader::download(QString(), tmp_.filePath("x"), 4096).isNull());
        QVERIFY(HttpFileLoader::download("http://127.0.0.1:1/x", QString(), 4096).isNull());
    }

    // An update package goes from the server into its place below the
    // updates folder; it counts as loaded only when its digest is sha1sum's.
    void updatePackage()
    {
        const QString versions = tmp_.filePath("versions");
        QDir().mkpath(versions);
        brass::AppVersionManager::addVersion("loaderapp", brass::AppVersion("1.0.0", "2020-05-17T14:03:00"));
        brass::AppVersionManager::saveCurrentVersions(versions, "loaderapp");
        const QString name = "setup full.bin";
        write(tmp_.filePath("www/" + name), big_);
        QProcess sum;
        // An outside digest to compare with; sha1sum prints 40 hex digits before the file name.
        sum.start("sha1sum", {tmp_.filePath("www/" + name)});
        QVERIFY(sum.waitForFinished(30000));
        const QByteArray digest = sum.readAllStandardOutput().left(40);
        QCOMPARE(digest.size(), 40);

        const QString url = QString("http://127.0.0.1:%1/ok/setup%20full.bin").arg(ports_["range"]);
        const QJsonObject package{{"build", "2020-06-01T10:00:00"}, {"fileUrl", url},
                                  {"sha1", QString::fromLatin1(digest)}, {"fileSize", big_.size()},
                                  {"name", "setup"}};
        const QJsonObject update{{"version", "1.1.0"}, {"packages", QJsonArray{package}}};
        const QString F = tmp_.filePath("updates");
        brass::UpdatesHelper helper(brass::UpdatePkgConfig(F), versions, "loaderapp");
        QVERIFY(helper.saveUpdateInfo(QJsonDocument(QJsonObject{{"Q_OS_LINUX", QJsonArray{update}}}).toJson()));
        const brass::UpdatePackageInfo info = helper.updates().first().packages().first();
        // The version names the folder, and %20 in the URL has become a space in the file name.
        QCOMPARE(info.fileName(), F + "/1.1.0/setup full.bin");

        QList<QPair<QString, int>> list;
        // An entry pairs the URL with the bytes its .part file already holds: 0 with no part, 1000
        // with the one written below, no entry once the package is loaded.
        QVERIFY(helper.getDownloadedsList("1.1.0", list, 0));
        QCOMPARE(list, (QList<QPair<QString, int>>{{url, 0}}));
        QDir().mkpath(F + "/1.1.0");
        write(info.fileName() + ".part", big_.left(1000));
        QVERIFY(helper.getDownloadedsList("1.1.0", list, 0));
        QCOMPARE(list, (QList<QPair<QString, int>>{{url, 1000}}));
        QVERIFY(!helper.updatesAreLoaded("1.1.0"));

        Receiver receiver;
        QVERIFY(HttpFileLoader::download(list.first().first, info.fileName(), &receiver,
                                         SLOT(onFinished(QString)), 1048576));
        QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, 30000);
        QCOMPARE(receiver.results.first(), info.fileName());
        QCOMPARE(helper.calcSha1(info.fileName()).toHex(), digest);
        QVERIFY(helper.updatesAreLoaded("1.1.0"));
        QVERIFY(helper.getDownloadedsList("1.1.0", list, 0));
        QVERIFY(list.isEmpty());

        // Same size, one byte off: needed again.
        QByteArray spoilt = big_;
        spoilt[100] = char(spoilt[100] ^ 1);
        write(info.fileName(), spoilt);
        QVERIFY(!helper.updatesAreLoaded("1.1.0"));
    }

    // The part file is never written through a link.
    void partLinkRefused()
    {
        const QString name = "linked.bin";
        write(tmp_.filePath("www/" + name), small_);
        const QString target = tmp_.filePath("linkout/" + name);
        QDir().mkpath(QFileInfo(target).path());
        const QString victim = tmp_.filePath("victim");
        write(victim, "victim");
        // The link sits where the loader would write its part; following it would overwrite
        // victim.
        QVERIFY(QFile::link(victim, target + ".part"));
        Receiver receiver;
        auto *loader = new HttpFileLoader(QString("http://127.0.0.1:%1/ok/%2").arg(ports_["range"]).arg(name),
                                          target, 4096, &receiver, SLOT(onFinished(QString)), nullptr);
        loader->retryPauseMs = 20;
        HttpFileLoader::launch(loader);
        QTRY_COMPARE_WITH_TIMEOUT(receiver.results.size(), 1, 30000);
        QCOMPARE(receiver.results.first(), QString());
        QCOMPARE(readAll(victim), QByteArray("victim"));
    }
};

QTEST_GUILESS_MAIN(TestHttpFileLoader)
#include "tst_httpfileloader.moc"
