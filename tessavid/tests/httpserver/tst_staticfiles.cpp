// The static file controller behind a running server, fetched with curl and
// with raw request lines that curl would not send.

#include "httpserver/staticfilecontroller.h"
#include "servertestsupport.h"

#include <QBuffer>
#include <QProcess>
#include <QtTest>

// Runs the static file controller in a real server on a worker thread and compares status, content
// type and body with what lies in a temporary folder. initTestCase() fills the folder, writes the
// settings and waits for the server's port, which the fetching tests then use; cleanupTestCase()
// stops the thread. Most requests go through curl, while those needing an exact request line or
// the raw headers use a plain socket client. One test calls the controller directly, without the
// server. The cache test overwrites its files, so other tests should not rely on their contents.
class TestStaticFiles : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    // Set at the end of initTestCase(), once the settings file exists. The port stays 0 until the
    // server has reported the one it listens on.
    HttpWorker *worker = nullptr;
    brass::AbstractWorkerThread *thread = nullptr;
    quint16 port = 0;

    QString www() const { return dir.filePath(QStringLiteral("www")); }

    // Creates missing parent folders and replaces an existing file. A failed check in here marks
    // the test as failed but returns only from this helper, so the caller goes on.
    void writeFile(const QString &relative, const QByteArray &content)
    {
        const QString path = dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    struct Fetched
    {
        int code = 0;
        QByteArray contentType;
        QByteArray body;
    };

    // Has curl print the body, then a newline, the status code, a space and the content type, and
    // takes that output apart again. For /style.css it is "body{}", a newline and "200 text/css".
    // If curl gets no answer, the code is 0 and the comparisons fail.
    Fetched fetch(const QByteArray &path)
    {
        QProcess curl;
        // Without --path-as-is curl would resolve "/../" itself and the server would never see the
        // paths meant to climb out.
        curl.start(QStringLiteral("curl"),
                   {"-s", "--path-as-is", "-o", "-", "-w", "\n%{http_code} %{content_type}",
                    QStringLiteral("http://127.0.0.1:%1").arg(port) + QString::fromLatin1(path)});
        curl.waitForFinished(20000);
        const QByteArray out = curl.readAllStandardOutput();
        // The last newline is the one put there by -w, so bodies with newlines of their own are
        // still cut at the right place.
        const int split = out.lastIndexOf('\n');
        Fetched result;
        result.body = out.left(split);
        const QByteArray tail = out.mid(split + 1);
        result.code = tail.left(tail.indexOf(' ')).toInt();
        // Cut at the first space only, so "text/html; charset=UTF-8" stays whole. Without a
        // Content-Type header nothing follows the space and the result is empty.
        result.contentType = tail.mid(tail.indexOf(' ') + 1);
        return result;
    }

    // Sends the request line unchanged, which curl would not do. "Connection: close" makes the
    // server end the connection, so waiting for that collects the full answer. An empty result
    // means that no connection was made.
    QByteArray rawStatusLine(const QByteArray &requestLine)
    {
        RawClient client;
        if (!client.connectTo(port))
            return QByteArray();
        client.send(requestLine + "\r\nHost: h\r\nConnection: close\r\n\r\n");
        client.waitClosed();
        return client.buffer.left(client.buffer.indexOf("\r\n"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // Set ahead of the settingsPath() calls and the start of the server thread below, so both
        // find the temporary folder in the environment.
        qputenv("ALLUSERSPROFILE", dir.path().toLocal8Bit());
        writeFile(QStringLiteral("www/index.html"), "<h1>home</h1>");
        writeFile(QStringLiteral("www/sub/index.html"), "<p>sub</p>");
        writeFile(QStringLiteral("www/noindex/readme.txt"), "x");
        writeFile(QStringLiteral("www/a..b.txt"), "dots");
        writeFile(QStringLiteral("www/photo.JPG"), "jpg");
        writeFile(QStringLiteral("www/page.HTML"), "page");
        writeFile(QStringLiteral("www/style.css"), "body{}");
        writeFile(QStringLiteral("www/app.js"), "1;");
        writeFile(QStringLiteral("www/img/logo.png"), "png");
        writeFile(QStringLiteral("www/doc.pdf"), "pdf");
        writeFile(QStringLiteral("www/pic.gif"), "gif");
        writeFile(QStringLiteral("www/pic.jpg"), "jpeg");
        writeFile(QStringLiteral("www/old.htm"), "htm");
        writeFile(QStringLiteral("www/empty.txt"), "");
        // Exactly maxCachedFileSize (100) bytes, and the next file one byte more: the two sides of
        // the limit that cacheBoundary() tests.
        writeFile(QStringLiteral("www/limit.txt"), QByteArray(100, 'a'));
        writeFile(QStringLiteral("www/over.txt"), QByteArray(101, 'b'));
        writeFile(QStringLiteral("www/large.bin"), QByteArray(300000, 'L'));
        // Lies beside www, not in it. The requests for paths outside the document root aim at this
        // file and must get 403.
        writeFile(QStringLiteral("secret.txt"), "secret");
        // Links inside www with targets outside it: one to the file itself, one to the folder
        // above. A check of the path text alone would let both through, so the controller has to
        // look at where they lead.
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("secret.txt")), www() + QStringLiteral("/link.txt")));
        QVERIFY(QFile::link(dir.path(), www() + QStringLiteral("/up")));

        // A relative document root is taken from the settings file's folder.
        const QString config = dir.filePath(QStringLiteral("static.ini"));
        makeSettings(config, {{"path", "www"}, {"maxCachedFileSize", 100}, {"cacheTime", 0}, {"maxAge", 5500}});
        QDir().mkpath(QFileInfo(HttpWorker::settingsPath()).absolutePath());
        // A settings file left at this path must not influence the server, so the worker starts
        // without one.
        QFile::remove(HttpWorker::settingsPath());
        // The path is captured by value because the factory may run after this function has
        // returned. The settings become a child of the controller and are deleted with it.
        worker = new HttpWorker([config] {
            auto *settings = new QSettings(config, QSettings::IniFormat);
            auto *controller = new StaticFileController(settings);
            settings->setParent(controller);
            return controller;
        });
        thread = new brass::AbstractWorkerThread(worker, nullptr);
        thread->start();
        QTRY_VERIFY_WITH_TIMEOUT(worker->listeningPort() != 0, 10000);
        port = worker->listeningPort();
    }

    void cleanupTestCase()
    {
        thread->quit();
        // The thread object is deleted only once the thread has ended; after 30 seconds without an
        // end the check fails and returns before the delete.
        QVERIFY(thread->wait(30000));
        delete thread;
    }

    // An empty content type in a row means that the answer must have no Content-Type header, not
    // that the type is left unchecked.
    void files_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("root serves index.html") << QByteArray("/") << 200 << QByteArray("text/html; charset=UTF-8")
                                                << QByteArray("<h1>home</h1>");
        QTest::newRow("folder serves its index.html") << QByteArray("/sub") << 200
                                                      << QByteArray("text/html; charset=UTF-8") << QByteArray("<p>sub</p>");
        QTest::newRow("folder without index.html") << QByteArray("/noindex") << 404 << QByteArray()
                                                   << QByteArray("404 not found");
        QTest::newRow("missing file") << QByteArray("/missing.txt") << 404 << QByteArray() << QByteArray("404 not found");
        // Two dots are refused only as a path step of their own; inside a name they are ordinary
        // characters.
        QTest::newRow("two dots inside a name") << QByteArray("/a..b.txt") << 200
                                                << QByteArray("text/plain; charset=UTF-8") << QByteArray("dots");
        // Suffixes are matched with their case: "JPG" and "HTML" get no content type, though the
        // files are still served.
        QTest::newRow("upper-case suffix") << QByteArray("/photo.JPG") << 200 << QByteArray() << QByteArray("jpg");
        QTest::newRow("upper-case html") << QByteArray("/page.HTML") << 200 << QByteArray() << QByteArray("page");
        QTest::newRow("css") << QByteArray("/style.css") << 200 << QByteArray("text/css") << QByteArray("body{}");
        QTest::newRow("js") << QByteArray("/app.js") << 200 << QByteArray("text/javascript") << QByteArray("1;");
        QTest::newRow("png") << QByteArray("/img/logo.png") << 200 << QByteArray("image/png") << QByteArray("png");
        QTest::newRow("pdf") << QByteArray("/doc.pdf") << 200 << QByteArray("application/pdf") << QByteArray("pdf");
        QTest::newRow("gif") << QByteArray("/pic.gif") << 200 << QByteArray("image/gif") << QByteArray("gif");
        QTest::newRow("jpg") << QByteArray("/pic.jpg") << 200 << QByteArray("image/jpeg") << QByteArray("jpeg");
        QTest::newRow("htm") << QByteArray("/old.htm") << 200 << QByteArray("text/html; charset=UTF-8")
                             << QByteArray("htm");
        QTest::newRow("empty file") << QByteArray("/empty.txt") << 200 << QByteArray("text/plain; charset=UTF-8")
                                    << QByteArray();
        // 300000 bytes is far above the cache limit of 100, so the file takes the path for
        // uncached files both times.
        QTest::newRow("streamed file") << QByteArray("/large.bin") << 200 << QByteArray() << QByteArray(300000, 'L');
        // From img the first ".." leads to www and the second out of it, to the secret.txt beside
        // it.
        QTest::newRow("climbing out") << QByteArray("/img/../../secret.txt") << 403 << QByteArray()
                                      << QByteArray("403 forbidden");
        QTest::newRow("ending in dots") << QByteArray("/img/..") << 403 << QByteArray() << QByteArray("403 forbidden");
        // %2e is an encoded dot, so the check must look at the decoded path, where this reads
        // "/../secret.txt".
        QTest::newRow("encoded dots") << QByteArray("/%2e%2e/secret.txt") << 403 << QByteArray()
                                      << QByteArray("403 forbidden");
        // %5c decodes to a backslash, which separates folders on Windows. It must be refused on
        // other systems as well.
        QTest::newRow("backslash") << QByteArray("/img%5c..%5c..%5csecret.txt") << 403 << QByteArray()
                                   << QByteArray("403 forbidden");
        // Cut at the NUL, the name would be that of the existing index.html, while its suffix says
        // png. Such a path is refused as a whole.
        QTest::newRow("nul byte") << QByteArray("/index.html%00.png") << 403 << QByteArray()
                                  << QByteArray("403 forbidden");
        QTest::newRow("file link leading out") << QByteArray("/link.txt") << 403 << QByteArray()
                                               << QByteArray("403 forbidden");
        QTest::newRow("folder link leading out") << QByteArray("/up/secret.txt") << 403 << QByteArray()
                                                 << QByteArray("403 forbidden");
    }

    void files()
    {
        QFETCH(QByteArray, path);
        QFETCH(int, code);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        // Twice: the second answer may come from the cache.
        for (int round = 0; round < 2; ++round) {
            const Fetched fetched = fetch(path);
            QCOMPARE(fetched.code, code);
            QCOMPARE(fetched.contentType, contentType);
            // Comparing sizes first gives a readable failure for the 300000-byte body.
            QCOMPARE(fetched.body.size(), body.size());
            QCOMPARE(fetched.body, body);
        }
    }

    void pathWithoutLeadingSlash()
    {
        QCOMPARE(rawStatusLine("GET index.html HTTP/1.1"), QByteArray("HTTP/1.1 403 forbidden"));
        // The same request with the slash succeeds, which shows that the 403 above comes from the
        // missing slash and not from the raw client.
        QCOMPARE(rawStatusLine("GET /index.html HTTP/1.1"), QByteArray("HTTP/1.1 200 OK"));
    }

    // With the file system's root as document root every absolute path
    // lies inside it.
    void rootFolderAsDocumentRoot()
    {
        // With "/" as root, a test that appends another slash to the root before comparing
        // prefixes would look for "//" and refuse every file.
        auto settings = makeSettings(dir.filePath(QStringLiteral("root.ini")), {{"path", "/"}});
        StaticFileController controller(settings.get());
        for (const QByteArray &name : {QByteArray("/index.html"), QByteArray("/missing.txt")}) {
            HttpRequest request(nullptr);
            QBuffer device;
            // The URL path is the file's full path on disk, as the document root adds nothing to
            // it.
            device.setData("GET " + QFile::encodeName(www()) + name + " HTTP/1.1\r\nHost: h\r\n\r\n");
            QVERIFY(device.open(QIODevice::ReadOnly));
            request.readFromDevice(device);
            QCOMPARE(request.getStatus(), HttpRequest::Complete);
            HttpResponse response(nullptr);
            controller.service(request, response);
            // The missing file must give 404, not 403: it lies inside the root and simply does not
            // exist.
            QCOMPARE(response.getStatusCode(), name == "/index.html" ? 200 : 404);
        }
    }

    void cacheControl()
    {
        RawClient client;
        QVERIFY(client.connectTo(port));
        client.send("GET /style.css HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        QVERIFY(client.waitClosed());
        // maxAge is 5500 ms and the header counts whole seconds, hence 5. The line break in the
        // pattern ensures the value ends there, so "max-age=5500" would not pass.
        QVERIFY2(client.buffer.contains("\r\nCache-Control: max-age=5\r\n"), client.buffer.constData());
    }

    // With cacheTime 0 a cached file is served from memory after it changed
    // on disk; a file above maxCachedFileSize is never cached.
    void cacheBoundary_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("cached");
        QTest::newRow("exactly the largest cached size") << QStringLiteral("limit.txt") << true;
        QTest::newRow("one byte more") << QStringLiteral("over.txt") << false;
    }

    void cacheBoundary()
    {
        QFETCH(QString, name);
        QFETCH(bool, cached);
        const QByteArray path = "/" + name.toLatin1();
        // The first fetch has the server read the file and, if it is small enough, cache it. It
        // also records the body that a cached answer must repeat.
        const QByteArray original = fetch(path).body;
        writeFile(QStringLiteral("www/") + name, "changed");
        // limit.txt still gives its 100 old bytes from memory, while over.txt is read from disk
        // again and gives "changed".
        QCOMPARE(fetch(path).body, cached ? original : QByteArray("changed"));
    }
};

QTEST_GUILESS_MAIN(TestStaticFiles)
#include "tst_staticfiles.moc"
