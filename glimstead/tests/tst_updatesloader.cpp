/*
 * Puts files on a local HTTPS host, asks UpdatesLoader for them by URL and waits on signal spies
 * for the result or the error text. The first part of a path, such as /gz, /slow, /reset or /auth,
 * picks how the host answers, so one file can be had compressed, slowly or not at all. Host,
 * temporary folder and the static transfer timeout are shared, so a test writes its own files
 * before it asks for them. Error texts are mostly compared by their start, as the rest can come
 * from the network layer.
 */
#include "updatehostfixture.h"
#include "updates/updatesloader.h"
#include "updates/updateshelper.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslCertificate>
#include <QtTest>

// The loader against the HTTPS update host stand-in, with a test CA made
// here and trusted only by this process.
namespace {
// Blocks for up to 20 seconds on the gzip program found on the PATH. If it can't be started the
// result is simply empty.
QByteArray gzip(const QByteArray &data)
{
    QProcess p;
    p.start("gzip", {"-c"});
    p.write(data);
    // End of input is what makes gzip finish; without it the wait below would run to its limit.
    p.closeWriteChannel();
    p.waitForFinished(20000);
    return p.readAllStandardOutput();
}
} // namespace

class TestUpdatesLoader : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void updateInfo_data();
    void updateInfo();
    void changelog();
    void documentLimits_data();
    void documentLimits();
    void package_data();
    void package();
    void wrongDigestKeepsGoodFile();
    void secondDownloadRefused();
    void zip_data();
    void zip();
    void authenticationRefused();
    void untrustedHost();
    void packageName_data();
    void packageName();

private:
    QString url(const QString &path) const { return host.url(path); }
    // Shares its name with the test slot above; as it is not declared among the slots, Qt Test
    // does not run it.
    UpdateInfo package(const QString &path, const QByteArray &bytes, UpdateInfo::ResourceType type) const;
    void writeFixture(const QString &name, const QByteArray &bytes);
    QByteArray hostLog() const { return host.log(); }

    // Declared before the host and so destroyed after it: the folder the host was started in
    // outlives the host.
    QTemporaryDir tmp;
    UpdateHostFixture host;
};

// start() reports a failure as text, an empty one meaning success. A failed check here keeps Qt
// Test from running the test functions.
void TestUpdatesLoader::initTestCase()
{
    QVERIFY(tmp.isValid());
    const QString failure = host.start(tmp.path());
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // Long enough for a loaded machine to keep a transfer moving; the silent
    // host's row shortens it for itself.
    UpdatesLoader::transferTimeoutMs = 15000;
}

void TestUpdatesLoader::cleanupTestCase()
{
}

// QVERIFY returns from this helper alone: the test is marked as failed, but the caller goes on
// with its next statement.
void TestUpdatesLoader::writeFixture(const QString &name, const QByteArray &bytes)
{
    QVERIFY(host.put(name, bytes));
}

// Describes a package whose digest and size match the bytes, without putting them on the host.
// Tests then alter a field or the hosted file to provoke one particular failure.
UpdateInfo TestUpdatesLoader::package(const QString &path, const QByteArray &bytes, UpdateInfo::ResourceType type) const
{
    UpdateInfo info;
    info.setVersion("1.2.0");
    info.setMinimumVersion("any");
    info.setBuild(QDateTime::currentDateTime());
    info.setResourceType(type);
    info.setChangelog(url("/c.txt"));
    info.setFile(url(path));
    // The raw 20 byte digest, while the JSON record in updateInfo() needs it as 40 hex digits.
    info.setSha1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1));
    info.setFileSize(bytes.size());
    return info;
}

// An empty error means that success is expected. The row with the empty prefix goes through
// checkUpdate(), the others fetch the same document through downloadChangeLog().
void TestUpdatesLoader::updateInfo_data()
{
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("error");
    QTest::newRow("plain") << "" << "";
    QTest::newRow("gzip") << "/gz" << "";
    QTest::newRow("401") << "/auth" << "Updates info loading error: ";
    QTest::newRow("reset") << "/reset" << "Updates info loading error: ";
    QTest::newRow("silent") << "/silent" << "Updates info loading error: ";
    // A redirect within the host is followed, but one that drops to plain http has to end in an
    // error.
    QTest::newRow("redirect, same host") << "/redirect" << "";
    QTest::newRow("redirect to http") << "/redirect-http" << "Updates info loading error: ";
}

void TestUpdatesLoader::updateInfo()
{
    QFETCH(QString, prefix);
    QFETCH(QString, error);
    // Supplies a digest and a size for the record; p.bin itself is not put on the host, as the
    // test ends with the list.
    const QByteArray bytes = QByteArray(200, 'x');
    const QJsonObject record{{"version", "1.2.0"}, {"minimumVersion", "any"}, {"build", "2026-03-01T10:00:00"},
                             {"resourceType", "full"}, {"changelog", url("/c.txt")}, {"file", url("/p.bin")},
                             {"sha1", QString(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex())},
                             {"fileSize", 200}};
    const QByteArray document = QJsonDocument(QJsonObject{{UpdatesHelper::systemKey(), QJsonArray{record}}}).toJson();
    // Has to stay the path that checkUpdate() asks for, or the plain row finds no document.
    writeFixture("morlent-win/updates/morlent-update-info.json", document);
    // With an earlier copy gone, the exists() check below proves that this request saved one.
    QFile::remove(UpdatesHelper::localCopyPath());
    // A silent host fails a request after a second instead of a minute.
    const int keptTimeout = UpdatesLoader::transferTimeoutMs;
    if (prefix == "/silent")
        UpdatesLoader::transferTimeoutMs = 1000;
    // The timeout is static, so it must be put back even when a failed check returns early.
    auto restore = qScopeGuard([keptTimeout] { UpdatesLoader::transferTimeoutMs = keptTimeout; });
    UpdatesLoader loader(false);
    QSignalSpy loaded(&loader, &UpdatesLoader::updatesLoaded);
    QSignalSpy errors(&loader, &UpdatesLoader::error);
    QSignalSpy progress(&loader, &UpdatesLoader::downloadProgress);
    if (prefix.isEmpty()) {
        loader.checkUpdate();
    } else {
        // The stand-in serves the prefixed paths (gzip, challenge, reset)
        // from the plain file; fetched as a text here.
        loader.downloadChangeLog(QUrl(url(prefix + "/morlent-win/updates/morlent-update-info.json")));
    }
    if (error.isEmpty() && prefix.isEmpty()) {
        QVERIFY(loaded.wait(20000));
        QVERIFY(QFile::exists(UpdatesHelper::localCopyPath()));
        QVERIFY(progress.count() > 0);
        // The closing quote is part of the check: a value of "gzip, deflate" would not match.
        QVERIFY(hostLog().contains("\"Accept-Encoding\": \"gzip\""));
        return;
    }
    // Connecting this late works because the host's answer is delivered by the event loop, which
    // first runs in the waits below.
    QSignalSpy changelogs(&loader, &UpdatesLoader::changelogLoaded);
    if (error.isEmpty()) {
        QVERIFY(changelogs.wait(20000));
        QCOMPARE(changelogs.first().at(1).toString().toUtf8(), document);
        return;
    }
    QVERIFY(errors.wait(20000));
    QVERIFY2(errors.first().first().toString().startsWith(error), qPrintable(errors.first().first().toString()));
    QCOMPARE(changelogs.count(), 0);
}

void TestUpdatesLoader::changelog()
{
    // In UTF-8 this is 23 bytes for 12 characters, so text decoded byte by byte would come out too
    // long and fail the comparison.
    writeFixture("c.txt", "Исправления\n");
    UpdatesLoader loader(false);
    QSignalSpy changelogs(&loader, &UpdatesLoader::changelogLoaded);
    loader.downloadChangeLog(QUrl(url("/gz/c.txt")));
    QVERIFY(changelogs.wait(20000));
    QCOMPARE(changelogs.first().at(1).toString(), QStringLiteral("Исправления\n"));
    // Plain http is refused before any request.
    QSignalSpy errors(&loader, &UpdatesLoader::error);
    loader.downloadChangeLog(QUrl(QStringLiteral("http://localhost:%1/c.txt").arg(host.port)));
    // There is no wait here: the refusal has to be emitted from within the call.
    QCOMPARE(errors.count(), 1);
    QVERIFY(errors.first().first().toString().startsWith("Updates info loading error: "));
}

void TestUpdatesLoader::documentLimits_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("error");
    const QByteArray document = "{\"" + UpdatesHelper::systemKey().toUtf8() + "\": []}";
    // Compressed bytes served without "Content-Encoding" stay as they are.
    QTest::newRow("gzip without the header") << gzip(document) << "" << "Invalid data format: [";
    // JSON allows leading blanks, so the document stays valid and its size, over 5242880 bytes
    // against a cap of 4194304, is the one reason to refuse it.
    QTest::newRow("over 4 MiB") << QByteArray(5 * 1024 * 1024, ' ') + document << ""
                                << "Updates info loading error: the answer is too large";
    // A small body that inflates beyond the cap.
    QTest::newRow("over 4 MiB inflated") << QByteArray(5 * 1024 * 1024, ' ') + document << "/gz"
                                         << "Updates info loading error: the answer is too large";
}

void TestUpdatesLoader::documentLimits()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, prefix);
    QFETCH(QString, error);
    const QString path = UpdatesHelper::UPDATE_INFO_PATH;
    // The constant starts with a slash, while put() takes names relative to the host's folder.
    writeFixture(path.mid(1), body);
    UpdatesLoader loader(false);
    QSignalSpy errors(&loader, &UpdatesLoader::error);
    QSignalSpy loaded(&loader, &UpdatesLoader::updatesLoaded);
    QSignalSpy changelogs(&loader, &UpdatesLoader::changelogLoaded);
    if (prefix.isEmpty())
        loader.checkUpdate();
    else
        loader.downloadChangeLog(QUrl(url(prefix + path)));
    QVERIFY(errors.wait(20000));
    QVERIFY2(errors.first().first().toString().startsWith(error), qPrintable(errors.first().first().toString()));
    // The two entry points report success through different signals; the sum covers both.
    QCOMPARE(loaded.count() + changelogs.count(), 0);
}

// sizeShift is added to the true size of 300000 bytes to get the size stated in the update info:
// -10 gives 299990, and -299995 leaves 5.
void TestUpdatesLoader::package_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("sizeShift");
    QTest::addColumn<QString>("error");
    QTest::newRow("full") << "/pkg/full.bin" << 0 << "";
    QTest::newRow("slow") << "/slow/pkg/full.bin" << 0 << "";
    // The reason, not a network error, and the size the list gives.
    QTest::newRow("oversize") << "/pkg/full.bin" << -10
                              << "The update file is larger than the 299990 bytes given in the update list";
    QTest::newRow("reset") << "/reset/pkg/full.bin" << 0 << "Updates info loading error: ";
    // The host's "not found" page is longer than the listed size: the
    // reason is the host's answer all the same.
    QTest::newRow("not on the host") << "/pkg/absent.bin" << -299995
                                     << "Updates info loading error: Error transferring";
    // Decoded, this is /a/../../x, whose last part x is a usable name, so the failure expected is
    // one of loading. The next row has no usable name and fails on opening the file.
    QTest::newRow("traversal") << "/a%2F..%2F..%2Fx" << 0 << "Updates info loading error: ";
    QTest::newRow("dot dot") << "/pkg/.." << 0 << "File openning error";
    QTest::newRow("http") << "http://x/full.bin" << 0 << "Updates info loading error: ";
}

void TestUpdatesLoader::package()
{
    QFETCH(QString, path);
    QFETCH(int, sizeShift);
    QFETCH(QString, error);
    QByteArray bytes(300000, Qt::Uninitialized);
    // 7 and 256 share no factor, so the pattern runs through all 256 byte values before it
    // repeats: i = 36 gives 252, and i = 37 gives 259, stored as 3.
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7);
    writeFixture("pkg/full.bin", bytes);
    UpdateInfo info = package(path, bytes, UpdateInfo::Full);
    // package() has put the host's address in front of the path; this row needs its own address
    // unchanged.
    if (path.startsWith("http:"))
        info.setFile(path);
    info.setFileSize(bytes.size() + sizeShift);
    // Other rows download to the same name; removing it ties the content read below to this row.
    QFile::remove(UpdatesHelper::downloadFolder() + "/full.bin");
    UpdatesLoader loader(false);
    QSignalSpy loadedSpy(&loader, &UpdatesLoader::fileLoaded);
    QSignalSpy errors(&loader, &UpdatesLoader::error);
    loader.downloadUpdate(info);
    if (error.isEmpty()) {
        QVERIFY(loadedSpy.wait(30000));
        const QString name = loadedSpy.first().first().toString();
        QCOMPARE(name, UpdatesHelper::downloadFolder() + "/full.bin");
        QFile f(name);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), bytes);
        // The owner has to be able to run the package, while other users may neither read nor
        // change it.
        QVERIFY(f.permissions() & QFileDevice::ExeOwner);
        QVERIFY(!(f.permissions() & (QFileDevice::WriteOther | QFileDevice::ReadOther)));
        QCOMPARE(loadedSpy.first().at(1).value<UpdateInfo>(), info);
    } else {
        // Polls the count, as wait() would miss an error emitted before it starts, such as a
        // refusal inside downloadUpdate().
        QTRY_VERIFY_WITH_TIMEOUT(errors.count() > 0, 30000);
        QVERIFY2(errors.first().first().toString().startsWith(error), qPrintable(errors.first().first().toString()));
        QCOMPARE(loadedSpy.count(), 0);
        // Data is gathered in a part file first, and a failed download must not leave it behind.
        QVERIFY(!QFile::exists(UpdatesHelper::downloadFolder() + "/full.bin.part"));
        QVERIFY(!QFile::exists(tmp.path() + "/cache/x"));
    }
}

void TestUpdatesLoader::wrongDigestKeepsGoodFile()
{
    const QByteArray good("good package");
    writeFixture("pkg/keep.bin", good);
    UpdatesLoader loader(false);
    QSignalSpy loadedSpy(&loader, &UpdatesLoader::fileLoaded);
    loader.downloadUpdate(package("/pkg/keep.bin", good, UpdateInfo::Full));
    QVERIFY(loadedSpy.wait(20000));
    // Both texts are 12 bytes long, so the length can't give the exchange away and the digest has
    // to.
    writeFixture("pkg/keep.bin", "evil package");
    QSignalSpy errors(&loader, &UpdatesLoader::error);
    UpdateInfo info = package("/pkg/keep.bin", good, UpdateInfo::Full);
    // More than the 12 bytes served, and still the error expected is the one about the digest.
    info.setFileSize(100);
    loader.downloadUpdate(info);
    QVERIFY(errors.wait(20000));
    QCOMPARE(errors.first().first().toString(), QStringLiteral("Invalid file checksumm"));
    // The one signal belongs to the first download; the second must not add another.
    QCOMPARE(loadedSpy.count(), 1);
    QFile f(UpdatesHelper::downloadFolder() + "/keep.bin");
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), good);
}

// Two downloads of one file would share its part file: the second is
// refused while the first goes on undisturbed.
void TestUpdatesLoader::secondDownloadRefused()
{
    const QByteArray bytes(100000, 's');
    writeFixture("pkg/twice.bin", bytes);
    UpdatesLoader loader(false);
    QSignalSpy loadedSpy(&loader, &UpdatesLoader::fileLoaded);
    QSignalSpy errors(&loader, &UpdatesLoader::error);
    const UpdateInfo info = package("/slow/pkg/twice.bin", bytes, UpdateInfo::Full);
    loader.downloadUpdate(info);
    // No event loop runs between the two calls, so the first download can't have finished yet.
    loader.downloadUpdate(info);
    QCOMPARE(errors.count(), 1);
    QVERIFY(errors.first().first().toString().startsWith("File openning error"));
    QVERIFY(loadedSpy.wait(30000));
    QFile f(UpdatesHelper::downloadFolder() + "/twice.bin");
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), bytes);
}

// A result ending in .run is the file name expected in the download folder, any other is the error
// message. An entry's folder is dropped, so inner/setup2.run becomes setup2.run.
void TestUpdatesLoader::zip_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("result");
    QTest::newRow("one") << QStringList{"setup.run"} << "setup.run";
    QTest::newRow("nested") << QStringList{"inner/setup2.run"} << "setup2.run";
    QTest::newRow("two") << QStringList{"a.run", "b.run"} << "Invalid update archive";
    QTest::newRow("parent") << QStringList{"../evil.run"} << "Invalid update archive";
    QTest::newRow("absolute") << QStringList{"/tmp/evil.run"} << "Invalid update archive";
}

void TestUpdatesLoader::zip()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, result);
    QList<QPair<QString, QByteArray>> content;
    for (const QString &e : entries)
        content.append({e, "#!/bin/sh\necho " + e.toUtf8() + "\n"});
    // Named after the row, such as pkg/one.zip, so that rows don't overwrite each other's
    // archives.
    const QString name = QStringLiteral("pkg/%1.zip").arg(QTest::currentDataTag());
    const QByteArray bytes = host.putZip(name, content);
    QVERIFY(!bytes.isEmpty());
    UpdatesLoader loader(false);
    QSignalSpy loadedSpy(&loader, &UpdatesLoader::fileLoaded);
    QSignalSpy errors(&loader, &UpdatesLoader::error);
    loader.downloadUpdate(package("/" + name, bytes, UpdateInfo::FullZip));
    // Either signal ends the polling, so a wrong outcome shows at once and not after the full 20
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(loadedSpy.count() + errors.count() > 0, 20000);
    if (result.endsWith(".run")) {
        QCOMPARE(loadedSpy.count(), 1);
        QCOMPARE(loadedSpy.first().first().toString(), UpdatesHelper::downloadFolder() + "/" + result);
        QVERIFY(QFileInfo(UpdatesHelper::downloadFolder() + "/" + result).isExecutable());
    } else {
        QCOMPARE(errors.first().first().toString(), result);
        QVERIFY(!QFile::exists(tmp.path() + "/cache/morlent-win/evil.run"));
        // A file of this name may have been there before; one changed within the last 60 seconds
        // counts as unpacked by this row.
        QVERIFY(!QFile::exists("/tmp/evil.run") || QFileInfo("/tmp/evil.run").lastModified().secsTo(QDateTime::currentDateTime()) > 60);
    }
}

void TestUpdatesLoader::authenticationRefused()
{
    writeFixture("pkg/secret.bin", "x");
    UpdatesLoader loader(false);
    QSignalSpy errors(&loader, &UpdatesLoader::error);
    loader.downloadUpdate(package("/auth/pkg/secret.bin", "x", UpdateInfo::Full));
    QVERIFY(errors.wait(20000));
    QVERIFY(errors.first().first().toString().startsWith("Updates info loading error: "));
    // Proves that the request was logged, so the missing Authorization header below means that
    // none was sent.
    QVERIFY(hostLog().contains("/auth/pkg/secret.bin"));
    QVERIFY(!hostLog().contains("Authorization"));
}

// A host whose certificate no trusted CA signed: refused before any
// request reaches it.
void TestUpdatesLoader::untrustedHost()
{
    // Has its own folder, which keeps its files and its request count apart from the shared
    // host's.
    UpdateHostFixture other;
    const QString failure = other.start(tmp.path() + "/untrusted", false);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(other.put("c.txt", "text"));
    UpdatesLoader loader(false);
    QSignalSpy errors(&loader, &UpdatesLoader::error);
    QSignalSpy changelogs(&loader, &UpdatesLoader::changelogLoaded);
    loader.downloadChangeLog(QUrl(other.url("/c.txt")));
    QVERIFY(errors.wait(20000));
    QVERIFY2(errors.first().first().toString().startsWith("Updates info loading error: "),
             qPrintable(errors.first().first().toString()));
    QCOMPARE(changelogs.count(), 0);
    // The TLS handshake precedes any HTTP request, so a refused certificate leaves nothing to
    // count.
    QCOMPARE(other.requests("/c.txt"), 0);
}

// An empty name stands for a refused address. The last part is taken after decoding, so
// a%2F..%2F..%2Fx gives x; a part that is empty or .., or that holds a line break (%0A) or a
// backslash (%5C), is refused and not repaired.
void TestUpdatesLoader::packageName_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "https://h/a/b/setup.run" << "setup.run";
    QTest::newRow("encoded") << "https://h/a/set%20up.run" << "set up.run";
    QTest::newRow("encoded slash") << "https://h/a%2F..%2F..%2Fx" << "x";
    QTest::newRow("dot dot") << "https://h/a/.." << "";
    QTest::newRow("empty") << "https://h/a/" << "";
    QTest::newRow("control") << "https://h/a%0Ab" << "";
    QTest::newRow("backslash") << "https://h/a%5C..%5Cb" << "";
}

void TestUpdatesLoader::packageName()
{
    QFETCH(QString, address);
    QFETCH(QString, name);
    const QString path = UpdatesLoader::packagePath(QUrl(address, QUrl::TolerantMode));
    // A refusal is an empty path, not the bare download folder.
    QCOMPARE(path, name.isEmpty() ? QString() : UpdatesHelper::downloadFolder() + "/" + name);
}

// Creates a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestUpdatesLoader)
#include "tst_updatesloader.moc"
