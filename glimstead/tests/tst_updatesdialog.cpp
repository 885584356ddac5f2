/*
 * Drives the updates dialog, the hand-over check and the main window's update action through their
 * real widgets, and checks boxes, files, settings and request counts afterwards. initTestCase()
 * starts the host, registers 1.1.8 as the installed version and stores the packages; init() then
 * republishes the default update list before each test and data row, so a test may overwrite it
 * with publish(). A typical test opens a dialog, waits for its rows, selects one, waits for the
 * changelog and then clicks. The host's request counters run on across tests, which is why most
 * counts are compared with a value taken beforehand.
 */
#include "fakehttpserver.h"
#include "boxrecorder.h"
#include "fakeservicecontrol.h"
#include "glimsteadroot.h"
#include "pictures.h"
#include "models/updatesmodel.h"
#include "updatehostfixture.h"
#include "updates/updatehandover.h"
#include "updates/updatesdialog.h"
#include "updates/updateshelper.h"
#include "updates/updatesloader.h"
#include "versions/appversionmanager.h"
#include "widgets/cfgmainwindow.h"

#include <QAction>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTextBrowser>
#include <QTranslator>
#include <QtTest>

// The updates dialog and the update hand-over driven through their widgets
// against the HTTPS update host stand-in; message boxes are recorded and
// answered. Under Xvfb the pictures go to <build>/artefacts/glimstead/.
class TestUpdatesDialog : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs the private slots in the order declared here and feeds each test from the _data
    // slot of the same name. The order matters: listAndChangelogs() expects absolute request
    // counts for the 1.1.9 changelog, so it has to come before other tests that fetch it.
    void initTestCase();
    void init();
    void listAndChangelogs();
    void secondCheckAfterAMinute();
    void incrementalRefused();
    void download_data();
    void download();
    void loadErrors_data();
    void loadErrors();
    void downloadError();
    void closeDuringDownload_data();
    void closeDuringDownload();
    void verifyHandOver_data();
    void verifyHandOver();
    void handOver_data();
    void handOver();
    void russian();

private:
    QJsonObject record(const QString &version, const QString &type, const QString &minimum, const QString &file,
                       const QByteArray &bytes, const QString &changelog) const;
    void publish(const QJsonArray &records);
    void publishDefault();
    void waitForRows(UpdatesDialog &dialog, int rows);
    void selectRow(UpdatesDialog &dialog, int row);
    void save(QWidget *widget, const QString &name);
    // These lookups go by object name and findChild() gives null for an unknown one, so the names
    // must match those set in the dialog.
    static QTableView *table(UpdatesDialog &dialog) { return dialog.findChild<QTableView *>("tvUpdates"); }
    static QTextBrowser *changelog(UpdatesDialog &dialog) { return dialog.findChild<QTextBrowser *>("tbChangelog"); }
    static QPushButton *button(UpdatesDialog &dialog, const char *name) { return dialog.findChild<QPushButton *>(name); }
    QString markerPath() const { return tmp.path() + "/marker"; }

    // Declared before the host because members are destroyed in reverse order: the folder the host
    // was started on outlives the host.
    QTemporaryDir tmp;
    UpdateHostFixture host;
    // The fake service control holds a pointer to this object, so tests assign a new state into it
    // and read the calls back from it.
    FakeServiceState service;
    QString artefacts;
    QByteArray script;
    QByteArray zipBytes;
};

// Waits until the dialog lists rows and is enabled; ends the test otherwise.
#define WAIT_FOR_ROWS(dialog, rows)                                                                                   \
    do {                                                                                                              \
        waitForRows(dialog, rows);                                                                                    \
        if (QTest::currentTestFailed())                                                                               \
            return;                                                                                                   \
    } while (false)

namespace {

// The Cyrillic text shows that changelogs are decoded as UTF-8. The trailing newline is part of
// the comparison with the browser's plain text.
const QString kNotes119 = QStringLiteral("1.1.9: чеки коррекции\n");
const QString kNotes121 = QStringLiteral("1.2.1: zip installer\n");

// Native separators, because the result is also compared with the path the settings store.
QString downloaded(const QString &name)
{
    return QDir::toNativeSeparators(UpdatesHelper::downloadFolder() + "/" + name);
}

// Gives the raw 20-byte digest, the form compared with the settings and with UpdateInfo::sha1();
// record() turns it into hex for the JSON.
QByteArray sha1(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1);
}

// A missing file reads as empty, so a caller can poll for a file that another process has yet to
// write.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Builds one entry of the update list. Checksum and size come from the bytes passed in, so a
// download passes its check if the host serves those same bytes under the given path. The paths
// start with a slash here because host.url() makes addresses of them, whereas host.put() takes
// them without one.
QJsonObject TestUpdatesDialog::record(const QString &version, const QString &type, const QString &minimum,
                                      const QString &file, const QByteArray &bytes, const QString &notes) const
{
    return QJsonObject{{"version", version},
                       {"minimumVersion", minimum},
                       {"build", "2026-06-01T12:00:00"},
                       {"resourceType", type},
                       {"description", "Version " + version},
                       {"changelog", host.url(notes)},
                       {"file", host.url(file)},
                       {"sha1", QString::fromLatin1(sha1(bytes).toHex())},
                       {"fileSize", bytes.size()}};
}

// Writes a list document whose single key is this platform's systemKey(), the one place where the
// dialog finds its records.
void TestUpdatesDialog::publish(const QJsonArray &records)
{
    QVERIFY(host.put("morlent-win/updates/morlent-update-info.json",
                     QJsonDocument(QJsonObject{{UpdatesHelper::systemKey(), records}}).toJson()));
}

// Installed 1.1.8: offered are the full 1.1.9, the incremental 1.2.0 (from
// 1.1.8 on) and the zip 1.2.1 (from any); not the older 1.1.7 nor the
// incremental 1.2.2 that needs 1.1.9.
void TestUpdatesDialog::publishDefault()
{
    // The tests address the offered records by table row: 0 is 1.1.9, 1 is 1.2.0 and 2 is 1.2.1.
    // Adding or reordering records moves these rows. "FULL-ZIP" and "ANY" are in capitals to show
    // that letter case makes no difference.
    publish({record("1.1.7", "full", "any", "/pkg/old.run", "old", "/notes/old.txt"),
             record("1.1.9", "full", "any", "/pkg/setup.run", script, "/notes/1.1.9.txt"),
             record("1.2.0", "incremental", "1.1.8", "/pkg/inc.bin", "inc", "/notes/1.2.0.txt"),
             record("1.2.1", "FULL-ZIP", "ANY", "/pkg/setup.zip", zipBytes, "/gz/notes/1.2.1.txt"),
             record("1.2.2", "incremental", "1.1.9", "/pkg/inc2.bin", "inc2", "/notes/1.2.2.txt")});
}

// Prepares what all tests share. A failed check here keeps Qt Test from running the tests at all.
void TestUpdatesDialog::initTestCase()
{
    QVERIFY(tmp.isValid());
    const QString failure = host.start(tmp.path());
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // Set before an installer is started, since a child process inherits the environment as it is
    // at its start.
    qputenv("UPDATE_MARKER", markerPath().toUtf8());
    brass::InitConfig::setAppWorkDir("nalvex");
    FakeServiceControl::install(&service);
    // The main window's status requests find no server.
    QVERIFY(FakeHttpServer::pointAtNoServer());
    GlimsteadRoot::loadThemeResources();
    // Icons come from the built-in resources, so the pictures don't depend on the desktop's icon
    // theme.
    QIcon::setThemeSearchPaths({":/themes"});
    QIcon::setThemeName("default");
    artefacts = qEnvironmentVariable("NALVEX_BUILD_DIR") + "/artefacts/glimstead";
    // Without GLIMSTEAD_SCREENSHOTS the pictures go to the temporary folder and vanish with it;
    // the widgets are still grabbed and their size checked.
    if (!qEnvironmentVariableIsSet("GLIMSTEAD_SCREENSHOTS"))
        artefacts = tmp.path() + "/artefacts";
    QDir().mkpath(artefacts);

    const QString versions = GlimsteadSettings().versionsPath();
    QVERIFY(QDir().mkpath(versions));
    // 1.1.8 is the version the published records are measured against. It is saved to the versions
    // folder so that the code under test finds it as installed.
    brass::AppVersionManager::addVersion("tessavid", brass::AppVersion("1.1.8", "2026-01-01T00:00:00"));
    brass::AppVersionManager::saveCurrentVersions(versions, "tessavid");

    // The installers write the folder they run in.
    script = "#!/bin/sh\npwd > \"$UPDATE_MARKER\"\n";
    QVERIFY(host.put("pkg/setup.run", script));
    // The entry is called setup2.run and not setup.run, so a test can tell the unpacked installer
    // from the plain one.
    zipBytes = host.putZip("pkg/setup.zip", {{"setup2.run", script}});
    QVERIFY(!zipBytes.isEmpty());
    for (const char *name : {"old", "inc", "inc2"})
        QVERIFY(host.put(QStringLiteral("pkg/%1").arg(name), name));
    QVERIFY(host.put("notes/1.1.9.txt", kNotes119.toUtf8()));
    QVERIFY(host.put("notes/1.2.0.txt", "1.2.0\n"));
    QVERIFY(host.put("notes/1.2.1.txt", kNotes121.toUtf8()));
}

// Undoes what an earlier test or row left behind. Without it a value stored by download() would
// break the check for an empty file name in closeDuringDownload(), and an old marker would look
// like an installer run in handOver().
void TestUpdatesDialog::init()
{
    QFile::remove(UpdatesHelper::localCopyPath());
    QFile::remove(markerPath());
    QSettings(GlimsteadSettings::localConfigPath(), QSettings::IniFormat).remove("UPDATES");
    publishDefault();
}

// Waits for both conditions because the dialog is disabled while it loads, and a disabled widget
// ignores the clicks that follow. A failed QTRY check returns from this helper alone, which is why
// tests go through WAIT_FOR_ROWS.
void TestUpdatesDialog::waitForRows(UpdatesDialog &dialog, int rows)
{
    QAbstractItemModel *model = table(dialog)->model();
    QTRY_VERIFY_WITH_TIMEOUT(model->rowCount() == rows && dialog.isEnabled(), 20000);
}

// Clicks the row's first cell as a user would, so selection and changelog loading run by their
// normal path. visualRect() is in viewport coordinates, hence the click goes to the viewport; the
// final check catches a click that missed.
void TestUpdatesDialog::selectRow(UpdatesDialog &dialog, int row)
{
    QTableView *view = table(dialog);
    const QRect cell = view->visualRect(view->model()->index(row, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QCOMPARE(view->currentIndex().row(), row);
}

// The short wait lets pending layout and paint events run before the grab. The size limits reject
// a picture of a window that never got laid out.
void TestUpdatesDialog::save(QWidget *widget, const QString &name)
{
    QTest::qWait(50);
    const QImage image = widget->grab().toImage();
    QVERIFY(image.width() >= 300 && image.height() >= 200);
    QVERIFY(image.save(artefacts + "/" + name));
}

// Follows one dialog through list, changelogs, context menu and refresh, then opens a second one
// to show that changelogs kept in memory belong to a single dialog.
void TestUpdatesDialog::listAndChangelogs()
{
    const QString info = UpdatesHelper::UPDATE_INFO_PATH;
    const int checksBefore = host.requests(info);
    {
        UpdatesDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Updates"));
        // Disabled from construction on, before the event loop has run, so nothing can be clicked
        // until the list is in.
        QVERIFY(!dialog.isEnabled());
        dialog.show();
        WAIT_FOR_ROWS(dialog, 3);
        // The first check goes out at once, the loader's own a minute later.
        QCOMPARE(host.requests(info), checksBefore + 1);
        QAbstractItemModel *model = table(dialog)->model();
        QStringList versions;
        for (int row = 0; row < model->rowCount(); ++row)
            versions << model->index(row, 0).data().toString();
        QCOMPARE(versions, QStringList({"1.1.9", "1.2.0", "1.2.1"}));
        QCOMPARE(model->index(2, 2).data().toString(), QStringLiteral("Full zip"));
        // The size column carries the plain byte count as its data.
        QCOMPARE(model->index(0, 3).data().toInt(), script.size());
        // Nothing is selected yet, so there is nothing to download.
        QVERIFY(!button(dialog, "downloadButton")->isEnabled());
        QCOMPARE(button(dialog, "downloadButton")->text(), QStringLiteral("Download and update"));
        QCOMPARE(button(dialog, "updateInfoButton")->text(), QStringLiteral("Update info"));
        QVERIFY(table(dialog)->horizontalHeader()->stretchLastSection());

        selectRow(dialog, 0);
        // The changelog arrives asynchronously, so both its text and the re-enabled dialog are
        // polled for.
        QTRY_COMPARE_WITH_TIMEOUT(changelog(dialog)->toPlainText(), kNotes119, 20000);
        QTRY_VERIFY(dialog.isEnabled());
        QVERIFY(button(dialog, "downloadButton")->isEnabled());
        const QString cache = UpdatesDialog::changelogCachePath(QUrl(host.url("/notes/1.1.9.txt")));
        QCOMPARE(QString::fromUtf8(readAll(cache)), kNotes119);
        // The cached copy must not be readable by the group or by others.
        QVERIFY(!(QFile::permissions(cache) & (QFileDevice::ReadGroup | QFileDevice::ReadOther)));

        // A gzip changelog; then the first one again, from memory.
        selectRow(dialog, 2);
        QTRY_COMPARE_WITH_TIMEOUT(changelog(dialog)->toPlainText(), kNotes121, 20000);
        QTRY_VERIFY(dialog.isEnabled());
        selectRow(dialog, 0);
        // Compared without waiting: a changelog already in memory has to be shown by the time the
        // click returns, with the dialog still enabled. The request count below stays at 1 for the
        // same reason.
        QCOMPARE(changelog(dialog)->toPlainText(), kNotes119);
        QVERIFY(dialog.isEnabled());
        QCOMPARE(host.requests("/notes/1.1.9.txt"), 1);

        // The context menu's action follows the selection.
        auto *menu = dialog.findChild<QMenu *>();
        auto *action = dialog.findChild<QAction *>("actionDownloadAndInstall");
        // Emitting the signal stands in for a right click. The action is brought up to date when
        // the menu is requested, so the request is repeated after the selection is cleared.
        emit table(dialog)->customContextMenuRequested(QPoint(5, 5));
        QTRY_VERIFY(menu->isVisible());
        QVERIFY(action->isEnabled());
        QCOMPARE(action->text(), QStringLiteral("Download and install"));
        menu->hide();
        table(dialog)->clearSelection();
        emit table(dialog)->customContextMenuRequested(QPoint(5, 5));
        QVERIFY(!action->isEnabled());
        menu->hide();
        selectRow(dialog, 0);
        save(&dialog, "updates.png");

        // "Update info" asks again whenever the dialog is enabled.
        QTest::mouseClick(button(dialog, "updateInfoButton"), Qt::LeftButton);
        // The request count is awaited first. The old list still has three rows, so WAIT_FOR_ROWS
        // on its own could succeed before the refresh had begun.
        QTRY_COMPARE_WITH_TIMEOUT(host.requests(info), checksBefore + 2, 20000);
        WAIT_FOR_ROWS(dialog, 3);
    }
    // A new dialog fetches the changelog anew.
    UpdatesDialog dialog;
    dialog.show();
    WAIT_FOR_ROWS(dialog, 3);
    selectRow(dialog, 0);
    QTRY_COMPARE_WITH_TIMEOUT(changelog(dialog)->toPlainText(), kNotes119, 20000);
    QCOMPARE(host.requests("/notes/1.1.9.txt"), 2);
}

// The dialog asks at once; its loader asks again a minute after it started.
void TestUpdatesDialog::secondCheckAfterAMinute()
{
    if (qEnvironmentVariableIsSet("GLIMSTEAD_SCREENSHOTS"))
        QSKIP("a minute of waiting: the offscreen run covers it");
    const QString info = UpdatesHelper::UPDATE_INFO_PATH;
    const int before = host.requests(info);
    // Started before the dialog is built, so the measured time cannot come out shorter than the
    // loader's own wait. The check below accepts 59 seconds, one short of the full minute, and the
    // polling gives up after 90.
    QElapsedTimer open;
    open.start();
    UpdatesDialog dialog;
    dialog.show();
    WAIT_FOR_ROWS(dialog, 3);
    QCOMPARE(host.requests(info), before + 1);
    QTRY_COMPARE_WITH_TIMEOUT(host.requests(info), before + 2, 90000);
    QVERIFY2(open.elapsed() >= 59000, qPrintable(QString::number(open.elapsed())));
    WAIT_FOR_ROWS(dialog, 3);
}

// An incremental update is listed but can't be installed from here. Both ways in, the button and
// the menu action, must end in the same warning without a request for the package.
void TestUpdatesDialog::incrementalRefused()
{
    UpdatesDialog dialog;
    dialog.show();
    WAIT_FOR_ROWS(dialog, 3);
    selectRow(dialog, 1);
    // The dialog is disabled while the changelog loads, so the click has to wait for it.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isEnabled() && !changelog(dialog)->toPlainText().isEmpty(), 20000);
    BoxRecorder boxes;
    QTest::mouseClick(button(dialog, "downloadButton"), Qt::LeftButton);
    // A disabled QAction ignores trigger(), so the second box also shows that selecting the row
    // enabled the action without the menu being opened.
    dialog.findChild<QAction *>("actionDownloadAndInstall")->trigger();
    QTRY_COMPARE(boxes.boxes.size(), 2);
    for (const RecordedBox &box : qAsConst(boxes.boxes)) {
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.title, QStringLiteral("Updates"));
        QCOMPARE(box.text, QStringLiteral("Unsupported update file type!"));
    }
    QVERIFY(dialog.isEnabled());
    QCOMPARE(host.requests("/pkg/inc.bin"), 0);
}

// The file column names what is left to run in the download folder: for the zip that is the
// unpacked entry, not the archive.
void TestUpdatesDialog::download_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("zip");
    QTest::newRow("full") << 0 << "setup.run" << false;
    QTest::newRow("full zip") << 2 << "setup2.run" << true;
}

// Downloads a package up to the dialog's accept. For the zip row the stored name is that of the
// unpacked installer while the stored checksum is that of the archive; the hand-over needs this
// pair to check both.
void TestUpdatesDialog::download()
{
    QFETCH(int, row);
    QFETCH(QString, file);
    QFETCH(bool, zip);
    const QByteArray package = zip ? zipBytes : script;
    UpdatesDialog dialog;
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.show();
    WAIT_FOR_ROWS(dialog, 3);
    selectRow(dialog, row);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isEnabled() && !changelog(dialog)->toPlainText().isEmpty(), 20000);
    QTest::mouseClick(button(dialog, "downloadButton"), Qt::LeftButton);
    // wait() counts only signals that arrive while it runs, so this relies on the download
    // finishing after the click has returned.
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.first().first().toInt(), int(QDialog::Accepted));
    GlimsteadSettings settings;
    QCOMPARE(settings.lastUpdateFileName(), downloaded(file));
    QCOMPARE(settings.lastUpdateChecksumm(), sha1(package));
    // Both rows end with the same script on disk, one fetched directly and one unpacked.
    QCOMPARE(readAll(downloaded(file)), script);
    QVERIFY(QFileInfo(downloaded(file)).isExecutable());
    auto *progress = dialog.findChild<QProgressBar *>("progressBar");
    // The bar counts bytes of the package as transferred, so for the zip row it ends at the
    // archive's size and not at that of the unpacked file.
    QCOMPARE(progress->maximum(), package.size());
    QCOMPARE(progress->value(), package.size());
    QCOMPARE(dialog.loadedUpdate().sha1(), sha1(package));
    // The loader's thread is gone with the accept.
    QVERIFY(dialog.findChildren<QThread *>().isEmpty());
}

// An empty document means that no file is on the host. The text column is the start of the
// expected message, since some messages go on with details. The enabled column tells whether the
// dialog can be used again afterwards: yes after an error, no when there is nothing newer.
void TestUpdatesDialog::loadErrors_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    // Titles and texts are compared letter for letter, so the dialog's wording and these strings
    // have to change together.
    const QString error = "Dowload error";
    QTest::newRow("missing") << QByteArray() << int(QMessageBox::Warning) << error << "Updates info loading error: "
                             << true;
    QTest::newRow("truncated") << QByteArray("{\"Q_OS_LINUX\": [{\"version\"") << int(QMessageBox::Warning) << error
                               << "Invalid data format: [" << true;
    QTest::newRow("not an object") << QByteArray("[1, 2]") << int(QMessageBox::Warning) << error
                                   << "There are not updates for your operating system" << true;
    // The record is well formed, but 1.1.7 is older than the installed 1.1.8. Nothing is left to
    // offer, so the box is an information and not a warning.
    QTest::newRow("newest installed")
        << QJsonDocument(QJsonObject{{UpdatesHelper::systemKey(),
                                      QJsonArray{QJsonObject{{"version", "1.1.7"}, {"minimumVersion", "any"},
                                                             {"build", "2026-06-01T12:00:00"},
                                                             {"resourceType", "full"}, {"changelog", "https://h/c"},
                                                             {"file", "https://h/f"},
                                                             {"sha1", "00112233445566778899aabbccddeeff00112233"},
                                                             {"fileSize", 10}}}}})
               .toJson()
        << int(QMessageBox::Information) << "Updates" << "You hav the last version of Vivede dar" << false;
}

void TestUpdatesDialog::loadErrors()
{
    QFETCH(QByteArray, document);
    QFETCH(int, icon);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    const QString path = host.rootPath("morlent-win/updates/morlent-update-info.json");
    // init() has just published the default list; unless a document is put in its place, the
    // request must find nothing.
    QFile::remove(path);
    if (!document.isEmpty())
        QVERIFY(host.put("morlent-win/updates/morlent-update-info.json", document));
    // Created before the dialog, because the first check goes out as soon as the dialog opens and
    // its box must be caught.
    BoxRecorder boxes;
    UpdatesDialog dialog;
    dialog.show();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), 1, 20000);
    QCOMPARE(int(boxes.boxes.first().icon), icon);
    QCOMPARE(boxes.boxes.first().title, title);
    QVERIFY2(boxes.boxes.first().text.startsWith(text), qPrintable(boxes.boxes.first().text));
    QTRY_COMPARE(dialog.isEnabled(), enabled);
    QCOMPARE(table(dialog)->model()->rowCount(), 0);
}

// The record already carries the checksum and size of the bytes "absent". Once those bytes are put
// on the host, the same row can be downloaded without publishing anew.
void TestUpdatesDialog::downloadError()
{
    // The package is not on the host: the download fails. The dialog says so
    // in its progress bar, which stops, and keeps its list.
    publish({record("1.3.0", "full", "any", "/pkg/absent.bin", "absent", "/notes/1.2.0.txt")});
    BoxRecorder boxes;
    UpdatesDialog dialog;
    dialog.show();
    WAIT_FOR_ROWS(dialog, 1);
    selectRow(dialog, 0);
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isEnabled() && !changelog(dialog)->toPlainText().isEmpty(), 20000);
    QTest::mouseClick(button(dialog, "downloadButton"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(boxes.boxes.size(), 1, 20000);
    QCOMPARE(boxes.boxes.first().title, QStringLiteral("Dowload error"));
    // The message ends with the reason phrase of the HTTP 404 status.
    QVERIFY2(boxes.boxes.first().text.endsWith("Not Found"), qPrintable(boxes.boxes.first().text));
    QTRY_VERIFY(dialog.isEnabled());
    auto *progress = dialog.findChild<QProgressBar *>("progressBar");
    QVERIFY(progress->maximum() > progress->minimum()); // not the busy bar
    QCOMPARE(progress->value(), progress->minimum());
    // The bar joins the box's title and text, which can take several lines. The check below
    // measures the text wrapped at the bar's width in a rectangle of practically unlimited height
    // and compares the result with the height the bar really has; it polls because the layout may
    // follow later.
    QCOMPARE(progress->text(), QStringLiteral("Dowload error: ") + boxes.boxes.first().text);
    // All its lines in sight.
    QTRY_VERIFY(progress->fontMetrics()
                    .boundingRect(QRect(0, 0, progress->width(), 100000), Qt::TextWordWrap, progress->text())
                    .height()
                <= progress->height());
    QCOMPARE(table(dialog)->model()->rowCount(), 1);
    save(&dialog, "updates_error.png");
    // The next download shows its progress again.
    QVERIFY(host.put("pkg/absent.bin", "absent"));
    QSignalSpy finished(&dialog, &QDialog::finished);
    QTest::mouseClick(button(dialog, "downloadButton"), Qt::LeftButton);
    QVERIFY(finished.wait(20000));
    // The error text has to give way to the percentage, or a successful retry would still look
    // like a failure.
    QCOMPARE(progress->text(), QStringLiteral("100%"));
}

void TestUpdatesDialog::closeDuringDownload_data()
{
    QTest::addColumn<bool>("destroy");
    QTest::newRow("close control") << false;
    QTest::newRow("destroyed") << true;
}

// Ends the dialog in the middle of a transfer, once through close() and once by deleting it, and
// expects the same leftovers in both cases: none.
void TestUpdatesDialog::closeDuringDownload()
{
    QFETCH(bool, destroy);
    // Sent in small pieces with pauses: seconds for the whole file.
    const QByteArray big(400000, 'b');
    QVERIFY(host.put("pkg/big.bin", big));
    // The file is stored as pkg/big.bin but published under /slow/, the address at which the host
    // sends it with pauses. The local name is still big.bin.
    publish({record("1.3.0", "full", "any", "/slow/pkg/big.bin", big, "/notes/1.2.0.txt")});
    QFile::remove(downloaded("big.bin"));
    // On the heap, so that the second row can delete it while the loader is at work.
    QScopedPointer<UpdatesDialog> dialog(new UpdatesDialog);
    QSignalSpy finished(dialog.data(), &QDialog::finished);
    dialog->show();
    WAIT_FOR_ROWS(*dialog, 1);
    selectRow(*dialog, 0);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->isEnabled() && !changelog(*dialog)->toPlainText().isEmpty(), 20000);
    QTest::mouseClick(button(*dialog, "downloadButton"), Qt::LeftButton);
    auto *progress = dialog->findChild<QProgressBar *>("progressBar");
    // Changelogs report progress too: this is the package's.
    QTRY_VERIFY_WITH_TIMEOUT(progress->maximum() == big.size() && progress->value() > 0, 20000);
    // Shows that the transfer is really under way: fewer than the 400000 bytes have arrived and
    // they are still in the .part file. Otherwise the checks at the end would prove nothing about
    // an interrupted download.
    QVERIFY(progress->value() < big.size());
    QVERIFY(!dialog->isEnabled());
    QVERIFY(QFile::exists(downloaded("big.bin.part")));
    if (!destroy)
        save(dialog.data(), "updates_download.png");
    if (destroy) {
        dialog.reset();
    } else {
        // close() must have finished the job by the time it returns: rejected exactly once, with
        // no loader thread left among the children.
        dialog->close();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toInt(), int(QDialog::Rejected));
        QVERIFY(dialog->findChildren<QThread *>().isEmpty());
        dialog.reset();
    }
    // The loader ended with the dialog: no part file, no package, no
    // setting, and the process goes on.
    QVERIFY(!QFile::exists(downloaded("big.bin.part")));
    QVERIFY(!QFile::exists(downloaded("big.bin")));
    // The file name is stored for a completed download, so an interrupted one must leave nothing
    // for a later hand-over to pick up.
    QVERIFY(GlimsteadSettings().lastUpdateFileName().isEmpty());
}

// The change column names the one thing altered after the files were laid out; an empty value
// leaves them as they are.
void TestUpdatesDialog::verifyHandOver_data()
{
    QTest::addColumn<bool>("zip");
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("valid");
    QTest::newRow("full") << false << "" << true;
    QTest::newRow("full changed") << false << "file" << false;
    QTest::newRow("full not executable") << false << "mode" << false;
    QTest::newRow("full through a link") << false << "link" << false;
    QTest::newRow("no checksum stored") << false << "checksum" << false;
    QTest::newRow("zip") << true << "" << true;
    QTest::newRow("zip unpacked file changed") << true << "file" << false;
    QTest::newRow("zip archive changed") << true << "archive" << false;
}

// Calls the check before the hand-over directly, without a dialog. For a full package the checksum
// covers the installer itself. For a zip it covers the archive, so the unpacked file has to be
// compared with the archive's entry; that is what the row with a changed unpacked file shows.
void TestUpdatesDialog::verifyHandOver()
{
    QFETCH(bool, zip);
    QFETCH(QString, change);
    QFETCH(bool, valid);
    QVERIFY(QDir().mkpath(UpdatesHelper::downloadFolder()));
    // A zip package leaves its archive and the unpacked "setup2.run" (the
    // archive's entry) side by side.
    const QString archive = downloaded("handover.zip");
    QString path = downloaded(zip ? "setup2.run" : "handover.run");
    // Leftovers from an earlier row must go first: QFile::copy() and QFile::link() fail when the
    // target exists.
    for (const QString &name : {archive, path, path + ".link"})
        QFile::remove(name);
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(script);
    out.close();
    // A newly written file is not executable. The "mode" row later takes just this right away
    // again.
    QVERIFY(out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    UpdateInfo info;
    info.setResourceType(zip ? UpdateInfo::FullZip : UpdateInfo::Full);
    // verify() is given no path for the archive. The file name in this address is the one under
    // which the archive lies in the download folder.
    info.setFile("https://h/pkg/handover.zip");
    // Taken before any change below is made, so an altered file no longer matches it.
    QByteArray checksum = sha1(zip ? zipBytes : script);
    if (zip)
        QVERIFY(QFile::copy(host.rootPath("pkg/setup.zip"), archive));
    if (change == "file") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::Append));
        f.write("rm -rf \"$HOME\"\n");
    } else if (change == "mode") {
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    } else if (change == "link") {
        QVERIFY(QFile::link(path, path + ".link"));
        // The link leads to an unchanged installer, yet the path is refused because it is a link.
        path += ".link";
    } else if (change == "checksum") {
        checksum.clear();
    } else if (change == "archive") {
        QFile f(archive);
        QVERIFY(f.open(QIODevice::Append));
        f.write("x");
    }
    QString reason;
    QCOMPARE(UpdateHandOver::verify(path, checksum, info, &reason), valid);
    // A reason is given exactly when the check fails.
    QCOMPARE(reason.isEmpty(), valid);
}

// The quits column tells whether the application ends itself after starting the installer. The
// calls column lists what the service control is asked to do, and the boxes column the beginnings
// of the expected messages; both are in order.
void TestUpdatesDialog::handOver_data()
{
    QTest::addColumn<QByteArray>("installer");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<bool>("running");
    QTest::addColumn<bool>("quits");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("boxes");
    const QString stopped = "Service was stopped successfully!";
    const QString started = "Service was started successfully!";
    QTest::newRow("service running") << script << false << true << true << QStringList{"stop"}
                                     << QStringList{stopped};
    QTest::newRow("service stopped") << script << false << false << true << QStringList() << QStringList();
    // The interpreter doesn't exist, so the system can't start the script. By then the service has
    // been stopped, so it must be started again and the application stays open.
    QTest::newRow("start fails") << QByteArray("#!/nonexistent/interpreter\n") << false << true << false
                                 << QStringList{"stop", "start"}
                                 << QStringList{stopped, "The update can't be started: ", started};
    QTest::newRow("dialog closed") << script << true << true << false << QStringList() << QStringList();
}

// Runs the whole way from the menu action to the started installer in a real event loop, with
// timers acting as the operator. The loop's exit code tells the outcome: 0 when the application
// quits by itself, 7 when it rightly stays open and 9 when time runs out.
void TestUpdatesDialog::handOver()
{
    QFETCH(QByteArray, installer);
    QFETCH(bool, closed);
    QFETCH(bool, running);
    QFETCH(bool, quits);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, boxes);
    QVERIFY(host.put("pkg/installer.run", installer));
    publish({record("1.3.0", "full", "any", "/pkg/installer.run", installer, "/notes/1.2.0.txt")});
    // Assigned into the existing object, which the fake control points to; this also drops the
    // calls recorded by earlier rows.
    service = FakeServiceState();
    service.installed = true;
    service.running = running;

    CfgMainWindow window;
    window.show();
    QAction *update = window.findChild<QAction *>("actionUpdate");
    QVERIFY(update->isEnabled());
    BoxRecorder recorder;
    // The operator: picks the update once its changelog is in, then
    // downloads it.
    int stage = 0;
    // Polls in stages: 0 waits for the list, 1 for the changelog, and 2 means the operator is
    // done. Timers go on firing in nested event loops, so this also works while a modal dialog is
    // open.
    QTimer operatorSteps;
    operatorSteps.setInterval(50);
    connect(&operatorSteps, &QTimer::timeout, this, [&] {
        // Looked up on each tick, since the dialog exists only after the action has been
        // triggered.
        auto *dialog = window.findChild<UpdatesDialog *>();
        if (!dialog || !dialog->isVisible() || !dialog->isEnabled())
            return;
        if (stage == 0 && closed && table(*dialog)->model()->rowCount() == 1) {
            dialog->reject();
            stage = 2;
        } else if (stage == 0 && table(*dialog)->model()->rowCount() == 1) {
            table(*dialog)->selectRow(0);
            stage = 1;
        } else if (stage == 1 && !changelog(*dialog)->toPlainText().isEmpty()) {
            // The stage moves on at once, so later ticks can't start a second download.
            button(*dialog, "downloadButton")->click();
            stage = 2;
        }
    });
    operatorSteps.start();
    // Ends the event loop with 7 once everything the hand-over shows is
    // answered and the configurator is still there.
    QTimer watch;
    watch.setInterval(50);
    connect(&watch, &QTimer::timeout, this, [&] {
        // Rows that quit are left out, or this timer could end the loop before the application
        // does. The wait for the last modal widget to go keeps the loop from ending while a box is
        // still open.
        if (stage == 2 && !quits && recorder.boxes.size() == boxes.size() && !QApplication::activeModalWidget())
            QCoreApplication::exit(7);
    });
    watch.start();
    // The code 9 matches neither expected result, so a hand-over that hangs fails the comparison
    // below and doesn't block the run.
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, this, [] { QCoreApplication::exit(9); });
    limit.start(30000);
    // Triggered from inside the event loop, because an exit() called before exec() has started
    // would have no effect on it.
    QTimer::singleShot(0, update, &QAction::trigger);
    const int result = QApplication::exec();
    QCOMPARE(result, quits ? 0 : 7);
    QCOMPARE(service.calls, calls);
    // After quitting the service stays stopped. Otherwise it must be as it was before: in the
    // "start fails" row it was stopped and started again, so it runs.
    QCOMPARE(service.running, !quits && running);
    QStringList texts;
    for (const RecordedBox &box : qAsConst(recorder.boxes))
        texts << box.text;
    // Compared before the loop, which uses the same index for both lists.
    QCOMPARE(texts.size(), boxes.size());
    for (int i = 0; i < boxes.size(); ++i)
        QVERIFY2(texts.at(i).startsWith(boxes.at(i)), qPrintable(texts.at(i)));
    // The installer is a separate process and may write its marker after the event loop has ended,
    // so the file is polled for. trimmed() removes the newline that pwd adds.
    if (quits) {
        // The installer ran from its own folder.
        QTRY_COMPARE_WITH_TIMEOUT(readAll(markerPath()).trimmed(), UpdatesHelper::downloadFolder().toUtf8(), 10000);
    } else {
        QVERIFY(window.isVisible());
        QVERIFY(!QFile::exists(markerPath()));
    }
    // Only the "start fails" row expects more than one box; the error stands between the stop and
    // start messages.
    if (boxes.size() > 1) {
        QCOMPARE(recorder.boxes.at(1).icon, QMessageBox::Critical);
        QCOMPARE(recorder.boxes.at(1).title, QStringLiteral("Update error"));
    }
}

void TestUpdatesDialog::russian()
{
    const QString qm = qEnvironmentVariable("NALVEX_BUILD_DIR") + "/translations/glimstead_ru.qm";
    if (!QFile::exists(qm))
        QSKIP("translations not built");
    // As a shop's desktop has it: the Russian texts are there before the
    // dialog opens.
    QTranslator translator;
    QVERIFY(translator.load(qm));
    QCoreApplication::installTranslator(&translator);
    // QLocale() is the current default, kept so that it can be put back at the end.
    const QLocale locale = QLocale();
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    {
        // The block destroys the dialog before the translator is removed and the locale restored.
        UpdatesDialog dialog;
        dialog.show();
        WAIT_FOR_ROWS(dialog, 3);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Обновления"));
        QCOMPARE(dialog.findChild<QGroupBox *>("gbChangeLog")->title(), QStringLiteral("Список изменений"));
        QCOMPARE(button(dialog, "downloadButton")->text(), QStringLiteral("Скачать и обновить"));
        QCOMPARE(table(dialog)->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Версия"));
        selectRow(dialog, 0);
        QTRY_COMPARE_WITH_TIMEOUT(changelog(dialog)->toPlainText(), kNotes119, 20000);
        QTRY_VERIFY(dialog.isEnabled());
        // Every column header and row whole, as the dialog first shows, on
        // a screen of 800 pixels (the offscreen platform's): long titles
        // take two lines instead.
        const QStringList cut = cutTexts(table(dialog));
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join('\n')));
        // frameGeometry() includes the window frame, so the whole window has to fit the screen and
        // not just its contents.
        QVERIFY2(dialog.frameGeometry().width() <= 800, qPrintable(QString::number(dialog.frameGeometry().width())));
        // The three rows in sight, below titles that may take two lines.
        QVERIFY(table(dialog)->visualRect(table(dialog)->model()->index(2, 0)).bottom()
                <= table(dialog)->viewport()->height());
        save(&dialog, "updates_ru.png");
    }
    QLocale::setDefault(locale);
    QCoreApplication::removeTranslator(&translator);
}

// Creates the QApplication that widgets need and runs the slots. The .moc include has to follow
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestUpdatesDialog)
#include "tst_updatesdialog.moc"
