/*
 * Checks how update documents are parsed, stored, compared with what is installed and turned into
 * download lists and plans. Small builders make the JSON in memory; an UpdatesHelper then parses
 * or saves it, and the tests look at its answers, its warnings and the files it leaves. The files
 * live in one temporary folder shared by the tests, which keep apart by using their own subfolders
 * and application names. Installed versions are registered and saved through AppVersionManager
 * before the helper that reads them is asked anything.
 */
#include "logcapture.h"
#include "updates/updateshelper.h"
#include "versions/appversionmanager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace brass;

namespace {

// The build installed in the comparison tests, and the one package() gives by default;
// needUpdate_data() picks a moment on the day before and one on the day after around it.
const char *const kBuild = "2020-05-17T14:03:00";

// Digest and size are both computed from the content, so a file written with those same bytes
// counts as complete: "abc" gives a fileSize of 3 and the SHA-1 of these three bytes.
QJsonObject package(const QString &url, const QByteArray &content,
                    const QString &build = QString::fromLatin1(kBuild))
{
    return {{"build", build},
            {"fileUrl", url},
            {"sha1", QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex())},
            {"fileSize", content.size()},
            {"name", "package"}};
}

// The document calls the address "changelog", while a stored record holds it as "changeLogUrl";
// records() checks the second spelling.
QJsonObject update(const QString &version, const QJsonArray &packages)
{
    return {{"version", version}, {"description", "fixes"}, {"changelog", "http://h/log"},
            {"packages", packages}};
}

QByteArray document(const QJsonObject &members)
{
    return QJsonDocument(members).toJson();
}

// Uses lstat, so a symbolic link would be reported itself and not its target. The mask drops the
// file type and leaves the permission, set-id and sticky bits, to compare with values such as
// 0600.
mode_t modeOf(const QString &path)
{
    struct stat st;
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

} // namespace

class TestUpdates : public QObject
{
    Q_OBJECT
private:
    // Removed with its contents when the test object goes.
    QTemporaryDir tmp_;

    // Replaces what the file held and creates missing folders first, since needUpdate() writes
    // packages before any record has made their folder. A failed QVERIFY in here leaves only this
    // helper: the failure is recorded, but the calling test goes on.
    static void writeFile(const QString &path, const QByteArray &data)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(data);
    }

private slots:
    // Qt Test runs this first and skips the tests if it fails, so none runs without its folder.
    void initTestCase() { QVERIFY(tmp_.isValid()); }

    // Local paths come from the document: only a single safe segment each.
    void segments_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("sha1");
        QTest::addColumn<bool>("valid");
        // Left empty where the row says nothing about the name; segments() then skips that
        // comparison.
        QTest::addColumn<QString>("fileName");
        const QString sha = QString(40, 'a');
        // The name is the last segment of the URL's path, decoded and without the query:
        // "setup%20full.zip?x=1" becomes "setup full.zip".
        QTest::newRow("encoded blank") << "1.2.0" << "http://h/u/setup%20full.zip?x=1" << sha << true << "F/1.2.0/setup full.zip";
        QTest::newRow("upper-case digest") << "1.2.0" << "https://h/a.zip" << QString(40, 'F') << true << "F/1.2.0/a.zip";
        // Decoding comes after the split at slashes: the last segment "%2F..%2Fx" turns into
        // "/../x", which would climb out of the version's folder. The name is still reported, but
        // the package is invalid.
        QTest::newRow("encoded slashes") << "1.2.0" << "http://h/u/%2F..%2Fx" << sha << false << "F/1.2.0//../x";
        QTest::newRow("encoded backslash") << "1.2.0" << "http://h/u/a%5Cb.zip" << sha << false << "F/1.2.0/a\\b.zip";
        QTest::newRow("dot dot") << "1.2.0" << "http://h/u/.." << sha << false << QString();
        QTest::newRow("empty segment") << "1.2.0" << "http://h/u/" << sha << false << "F/1.2.0/";
        QTest::newRow("encoded NUL") << "1.2.0" << "http://h/u/a%00b" << sha << false << QString();
        QTest::newRow("encoded line end") << "1.2.0" << "http://h/u/a%0Ab" << sha << false << QString();
        QTest::newRow("version with slash") << "1.2.3a/x" << "http://h/a.zip" << sha << false << QString();
        QTest::newRow("version dot dot") << "1.2.3a..b" << "http://h/a.zip" << sha << false << QString();
        // One digit too few, then one too many; the row after them has the full 40 characters, so
        // that only its "g" can be the reason for refusal.
        QTest::newRow("digest 39 digits") << "1.2.0" << "http://h/a.zip" << QString(39, 'a') << false << QString();
        QTest::newRow("digest 41 digits") << "1.2.0" << "http://h/a.zip" << QString(41, 'a') << false << QString();
        QTest::newRow("digest not hex") << "1.2.0" << "http://h/a.zip" << QString(39, 'a') + "g" << false << QString();
    }
    void segments()
    {
        QFETCH(QString, version);
        QFETCH(QString, url);
        QFETCH(QString, sha1);
        QFETCH(bool, valid);
        QFETCH(QString, fileName);
        QJsonObject p = package(url, "x");
        // Only the form of the digest counts here: it does not belong to the content "x", and no
        // file is read.
        p["sha1"] = sha1;
        p["fileSize"] = 10;
        const UpdateInfo info(update(version, {p}), UpdatePkgConfig("F"));
        // A refused package stays in the list and is marked invalid; being the only one, it makes
        // the whole update invalid too.
        QCOMPARE(info.packages().size(), 1);
        QCOMPARE(info.packages().first().isValid(), valid);
        QCOMPARE(info.isValid(), valid);
        if (!fileName.isEmpty())
            QCOMPARE(info.packages().first().fileName(), fileName);
        // 40 hex digits decode to 20 raw bytes.
        if (valid)
            QCOMPARE(info.packages().first().sha1().size(), 20);
    }

    void parseDocument()
    {
        UpdatesHelper h(UpdatePkgConfig(tmp_.filePath("parse")), tmp_.path(), "app");
        const QJsonArray good{update("1.2.0RC1", {package("http://h/a.zip", "abc")})};
        // Invalid in two ways: a build that is no date, and an update without packages.
        const QJsonArray invalid{update("1.3.0", {package("http://h/b.zip", "abc", "not a date")}),
                                 update("1.4.0", {})};
        {
            LogCapture log(QtWarningMsg);
            // The invalid list stands under another system's key, so it must neither fail the
            // parsing nor cause a warning.
            QVERIFY(h.parseUpdateInfo(document({{"Q_OS_LINUX", good}, {"Q_OS_WIN32", invalid}})));
            QVERIFY(log.messages().isEmpty());
        }
        QCOMPARE(h.updates().size(), 1);
        const UpdateInfo u = h.updates().first();
        // The version is stored in lower case, and the package takes it over from its update.
        QCOMPARE(u.version(), QString("1.2.0rc1"));
        QCOMPARE(u.packages().first().version(), QString("1.2.0rc1"));
        QCOMPARE(u.changeLogUrl(), QString("http://h/log"));

        // The cases run in order on the same helper, which still holds the one update parsed
        // above. Unreadable data or a missing, empty or mistyped list leaves it there (1); a list
        // with only invalid updates empties it (0), so that case has to come last.
        struct Case { QByteArray doc; QString warning; int listAfter; };
        const QList<Case> cases{
            {"{\"Q_OS_LINUX\": [", "Invalid data format: [", 1},
            {document({{"Q_OS_WIN32", good}}), "There are not updates for your operating system", 1},
            {document({{"Q_OS_LINUX", QJsonArray()}}), "There are not updates for your operating system", 1},
            {document({{"Q_OS_LINUX", "text"}}), "There are not updates for your operating system", 1},
            {document({{"Q_OS_LINUX", invalid}}), "There are not valid updates for your operating system", 0},
        };
        for (const Case &c : cases) {
            LogCapture log(QtWarningMsg);
            QVERIFY(!h.parseUpdateInfo(c.doc));
            QVERIFY2(log.contains(c.warning), qPrintable(log.messages().join('|')));
            QCOMPARE(h.updates().size(), c.listAfter);
        }
    }

    // Stored records: indented, sorted, read back by another JSON reader; a
    // failed write keeps the old record.
    void records()
    {
        const QString F = tmp_.filePath("records");
        UpdatesHelper h(UpdatePkgConfig(F), tmp_.path(), "app");
        const QJsonArray list{update("1.2.0RC1", {package("http://h/a%20b.zip", "abc"),
                                                  package("http://h/c.zip", "defg")})};
        // Saving from a document also fills updates(), which is read further down.
        QVERIFY(h.saveUpdateInfo(document({{"Q_OS_LINUX", list}})));
        const QString record = F + "/1.2.0rc1/info.json";
        QCOMPARE(modeOf(record), mode_t(0600));

        // Needs python3 on the path. After "-c" the record's path arrives as argv[1]. Writing the
        // parsed object out again with sorted keys and an indent of 4 must give the same text,
        // apart from blanks at the ends.
        QProcess py;
        py.start("python3", {"-c",
            "import json,sys\n"
            "t=open(sys.argv[1],encoding='utf-8').read()\n"
            "o=json.loads(t)\n"
            "assert t.strip()==json.dumps(o,indent=4,sort_keys=True,ensure_ascii=False), 'layout'\n"
            "assert o['version']=='1.2.0rc1' and o['changeLogUrl']=='http://h/log'\n"
            "assert [p['fileSize'] for p in o['packages']]==[3,4]\n"
            "assert o['packages'][0]['sha1']=='a9993e364706816aba3e25717850c26c9cd0d89d'\n",
            record});
        QVERIFY(py.waitForFinished(30000));
        QVERIFY2(py.exitCode() == 0, py.readAllStandardError().constData());

        UpdateInfo loaded;
        QVERIFY(h.loadUpdateInfo("1.2.0rc1", loaded));
        // The file holds the change log address, as checked above, but the loaded copy is expected
        // without it, so it is cleared before comparing.
        UpdateInfo expected = h.updates().first();
        expected.setChangeLogUrl(QString());
        QCOMPARE(loaded, expected);
        // This path leads to the very record just loaded, so the refusal comes from the form of
        // the version and not from a missing file.
        QVERIFY(!h.loadUpdateInfo("../records/1.2.0rc1", loaded));

        // A write that cannot complete keeps the old record.
        const QByteArray before = [&] { QFile f(record); f.open(QIODevice::ReadOnly); return f.readAll(); }();
        ::chmod(QFile::encodeName(F + "/1.2.0rc1").constData(), 0500);
        // The folder's mode 0500 does not hold root back, whose write would succeed, so the check
        // is made for other users only.
        if (::geteuid() != 0) {
            QVERIFY(!h.saveUpdateInfo(expected));
            QFile f(record);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), before);
        }
        ::chmod(QFile::encodeName(F + "/1.2.0rc1").constData(), 0700);

        writeFile(record, "{ broken");
        QVERIFY(!h.loadUpdateInfo("1.2.0rc1", loaded));
        QVERIFY(!h.updatesAreLoaded("1.2.0rc1"));
        // An entry put in beforehand shows that a failed call leaves the caller's list alone.
        QList<QPair<QString, int>> pairs{{"keep", 1}};
        QVERIFY(!h.getDownloadedsList("1.2.0rc1", pairs, 0));
        QCOMPARE(pairs.size(), 1);
    }

    void needUpdate_data()
    {
        // The rows spell out the rule: for the installed version, only a later build is needed;
        // for a different version, older or newer, the build does not matter. In both cases a
        // complete package file already on disk ends the need, and without a versions file nothing
        // is needed.
        QTest::addColumn<QString>("installed");       // empty: no versions file
        QTest::addColumn<QString>("installedBuild");
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("offeredBuild");
        QTest::addColumn<QString>("file");            // missing, complete, short, other
        QTest::addColumn<bool>("needed");
        const QString b = kBuild, later = "2020-05-18T10:00:00", earlier = "2020-05-16T10:00:00";
        QTest::newRow("same build") << "1.2.0" << b << "1.2.0" << b << "missing" << false;
        QTest::newRow("later build, missing") << "1.2.0" << b << "1.2.0" << later << "missing" << true;
        QTest::newRow("later build, complete") << "1.2.0" << b << "1.2.0" << later << "complete" << false;
        QTest::newRow("earlier build") << "1.2.0" << b << "1.2.0" << earlier << "missing" << false;
        QTest::newRow("newer version, missing") << "1.2.0" << b << "1.3.0" << b << "missing" << true;
        QTest::newRow("older version, missing") << "1.3.0" << b << "1.2.0" << b << "missing" << true;
        // "short" writes 5 of the 15 bytes, so the size gives it away; "other" writes 15 wrong
        // bytes, which only the digest can tell.
        QTest::newRow("older version, size differs") << "1.3.0" << b << "1.2.0" << b << "short" << true;
        QTest::newRow("older version, digest differs") << "1.3.0" << b << "1.2.0" << b << "other" << true;
        QTest::newRow("older version, complete") << "1.3.0" << b << "1.2.0" << b << "complete" << false;
        QTest::newRow("modifier differs") << "1.2.0" << b << "1.2.0rc1" << b << "missing" << true;
        QTest::newRow("no versions file") << "" << b << "1.3.0" << b << "missing" << false;
    }
    void needUpdate()
    {
        QFETCH(QString, installed);
        QFETCH(QString, installedBuild);
        QFETCH(QString, offered);
        QFETCH(QString, offeredBuild);
        QFETCH(QString, file);
        QFETCH(bool, needed);
        // A name of its own for each row keeps its versions file and download folder apart from
        // those of other rows: "later build, missing" gives "applaterbuildmissing".
        const QString app = QString("app%1").arg(QTest::currentDataTag()).remove(' ').remove(',');
        const QString versions = tmp_.filePath("versions");
        QDir().mkpath(versions);
        if (!installed.isEmpty()) {
            AppVersionManager::addVersion(app, AppVersion(installed, installedBuild));
            AppVersionManager::saveCurrentVersions(versions, app);
            QVERIFY(QFile::exists(versions + "/" + app + ".ver"));
        }
        const QByteArray content = "package content";
        const QString F = tmp_.filePath("need-" + app);
        UpdatesHelper h(UpdatePkgConfig(F), versions, app);
        // The package takes the update's version (as a stored record reads it back).
        const UpdateInfo info(update(offered, {package("http://h/pkg.bin", content, offeredBuild)}),
                              UpdatePkgConfig(F));
        QVERIFY(info.isValid());
        const UpdatePackageInfo pkg = info.packages().first();
        if (file == "complete")
            writeFile(pkg.fileName(), content);
        else if (file == "short")
            writeFile(pkg.fileName(), content.left(5));
        else if (file == "other")
            writeFile(pkg.fileName(), QByteArray(content.size(), 'x'));
        QCOMPARE(h.needUpdate(pkg), needed);

        // The two calls below look the update up by version, so its record has to be stored first.
        // They must agree with needUpdate(): a needed package means not loaded and one entry in
        // the list; otherwise loaded and an empty list, even where no file was ever written.
        QVERIFY(h.saveUpdateInfo(info));
        QCOMPARE(h.updatesAreLoaded(offered), !needed);
        QList<QPair<QString, int>> list;
        QVERIFY(h.getDownloadedsList(offered, list, 0));
        QCOMPARE(list.size(), needed ? 1 : 0);
    }

    void downloadList()
    {
        const QString versions = tmp_.filePath("versions");
        AppVersionManager::addVersion("listapp", AppVersion("1.0.0", kBuild));
        AppVersionManager::saveCurrentVersions(versions, "listapp");
        const QString F = tmp_.filePath("list");
        UpdatesHelper h(UpdatePkgConfig(F), versions, "listapp");
        const UpdateInfo info(update("2.0.0", {package("http://h/a", "aaaa"), package("http://h/b", "bbbb"),
                                               package("http://h/c", "cccc")}),
                              UpdatePkgConfig(F));
        QVERIFY(h.saveUpdateInfo(info));
        writeFile(F + "/2.0.0/a", "aaaa");      // complete
        writeFile(F + "/2.0.0/b.part", "bb");   // half-way
        QList<QPair<QString, int>> list;
        QVERIFY(h.getDownloadedsList("2.0.0", list, 0));
        // The number is where to resume: "b.part" holds 2 bytes, so b goes on from 2, while c
        // starts at 0. The complete a is left out.
        QCOMPARE(list, (QList<QPair<QString, int>>{{"http://h/b", 2}, {"http://h/c", 0}}));
        // The last argument limits the entries: 1 keeps only the first, while 0 and -1 give both.
        // The list still holds the previous result and is replaced, not added to.
        QVERIFY(h.getDownloadedsList("2.0.0", list, 1));
        QCOMPARE(list, (QList<QPair<QString, int>>{{"http://h/b", 2}}));
        QList<UpdatePackageInfo> packages;
        QVERIFY(h.getDownloadedsList(info, packages, -1));
        QCOMPARE(packages.size(), 2);
        // A version without a stored record is a failure, not an empty list.
        QVERIFY(!h.getDownloadedsList("7.7.7", list, 0));
    }

    void plan()
    {
        const QString F = tmp_.filePath("plan");
        UpdatesHelper h(UpdatePkgConfig(F), tmp_.path(), "app");
        QString version = "old", command = "old";
        QVERIFY(!h.loadUpdatePlan(version, command));
        QVERIFY(h.saveUpdatePlan("1.2.0", "install --quiet \"x y\""));
        QCOMPARE(modeOf(F + "/plan"), mode_t(0600));
        QVERIFY(h.loadUpdatePlan(version, command));
        QCOMPARE(version, QString("1.2.0"));
        QCOMPARE(command, QString("install --quiet \"x y\""));
        {
            QFile f(F + "/plan");
            QVERIFY(f.open(QIODevice::ReadOnly));
            // Keys are sorted, so "externalCommand" comes before "version".
            QVERIFY(f.readAll().startsWith("{\n    \"externalCommand\""));
        }

        // The command may be missing: loading succeeds and clears the command left from the
        // previous load.
        writeFile(F + "/plan", "{\"version\": \"2.0.0\"}");
        QVERIFY(h.loadUpdatePlan(version, command));
        QCOMPARE(version, QString("2.0.0"));
        QCOMPARE(command, QString());

        // The version may not be missing: loading fails and the caller's version stays as it was.
        writeFile(F + "/plan", "{\"externalCommand\": \"x\"}");
        QVERIFY(!h.loadUpdatePlan(version, command));
        QCOMPARE(version, QString("2.0.0"));

        // A plan others could have written names a command nobody vouches for.
        QVERIFY(h.saveUpdatePlan("3.0.0", "evil"));
        ::chmod(QFile::encodeName(F + "/plan").constData(), 0620);
        // Mode 0620 lets the group write, which is enough for refusal although the content is well
        // formed. The capture has to exist before the load to see its warning.
        LogCapture log(QtWarningMsg);
        QVERIFY(!h.loadUpdatePlan(version, command));
        QVERIFY(log.contains("writable by group or others"));
        QCOMPARE(version, QString("2.0.0"));

        QVERIFY(h.removeUpdatePlan());
        // Nothing is left to remove the second time, which is reported as false.
        QVERIFY(!h.removeUpdatePlan());
    }
};

// The guiless main creates a QCoreApplication, so no display is needed. The moc file is included
// below because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestUpdates)
#include "tst_updates.moc"
