/*
 * Feeds UpdatesModel through two files, the saved update list and the version file of the
 * installed program, and reads rows, roles and errors back through the model interface. The tests
 * write both files themselves, into folders steered by environment variables. init() removes both
 * beforehand, so a test that writes neither sees the case of missing files. The model takes in
 * changes on reload().
 */
#include "glimsteadsettings.h"
#include "models/updatesmodel.h"
#include "updates/updateshelper.h"
#include "versions/appversionmanager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QtTest>

namespace {

// The version also goes into the changelog address, so 1.1.9 yields a file named 1.1.9.txt and a
// test can tell which row an address came from.
QJsonObject record(const QString &version, const QString &type, const QString &description)
{
    return QJsonObject{{"version", version},
                       {"minimumVersion", "any"},
                       {"build", "2026-03-01T10:00:00"},
                       {"resourceType", type},
                       {"description", description},
                       {"changelog", "https://h/" + version + ".txt"},
                       {"file", "https://h/p.bin"},
                       {"sha1", "00112233445566778899aabbccddeeff00112233"},
                       {"fileSize", 4096}};
}

} // namespace

class TestUpdatesModel : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void beforeReload();
    void withoutVersionFile_data();
    void withoutVersionFile();
    void rowsAndRoles();

private:
    void writeDocument(const QJsonArray &records);
    void writeInstalled(const QString &version);
    QTemporaryDir tmp;
};

// Qt Test calls this before each test function and again before each data row.
void TestUpdatesModel::init()
{
    QVERIFY(tmp.isValid());
    // Set before the paths below are asked for, so that folders derived from these variables lie
    // in the temporary folder.
    qputenv("XDG_CACHE_HOME", tmp.path().toUtf8() + "/cache");
    qputenv("ALLUSERSPROFILE", tmp.path().toUtf8() + "/all");
    qputenv("HOME", tmp.path().toUtf8() + "/home");
    QFile::remove(UpdatesHelper::localCopyPath());
    QFile::remove(GlimsteadSettings().versionsPath() + "/tessavid.ver");
}

// An empty list writes nothing, which leaves the local copy missing instead of present without
// updates.
void TestUpdatesModel::writeDocument(const QJsonArray &records)
{
    UpdatesHelper helper;
    const QByteArray data = QJsonDocument(QJsonObject{{UpdatesHelper::systemKey(), records}}).toJson();
    if (!records.isEmpty())
        QVERIFY2(helper.saveUpdateInfo(data), qPrintable(helper.errorString()));
}

void TestUpdatesModel::writeInstalled(const QString &version)
{
    const QString folder = GlimsteadSettings().versionsPath();
    QVERIFY(QDir().mkpath(folder));
    // Has to come before the save, which is given a folder and a program name but no version.
    brass::AppVersionManager::addVersion("tessavid", brass::AppVersion(version, "2026-01-01T00:00:00"));
    brass::AppVersionManager::saveCurrentVersions(folder, "tessavid");
    QVERIFY(QFile::exists(folder + "/tessavid.ver"));
}

// The list is already on disk, yet the model must stay empty until reload() is called. Column
// headers work without rows.
void TestUpdatesModel::beforeReload()
{
    writeDocument({record("1.2.0", "full", "a")});
    UpdatesModel model;
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.columnCount(), 5);
    QVERIFY(model.isEmpty());
    QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Version"));
    QCOMPARE(model.headerData(3, Qt::Horizontal).toString(), QStringLiteral("File size, bytes"));
    QCOMPARE(model.headerData(4, Qt::Horizontal).toString(), QStringLiteral("Description"));
    // Row headers count from 1, so section 2 reads 3.
    QCOMPARE(model.headerData(2, Qt::Vertical).toInt(), 3);
}

// With no installed version to compare with, even a list holding 1.2.0 gives no rows. The message
// tells this case from that of a missing list.
void TestUpdatesModel::withoutVersionFile_data()
{
    QTest::addColumn<bool>("withRecords");
    QTest::addColumn<QString>("error");
    QTest::newRow("records") << true << "You hav the last version of Vivede dar";
    QTest::newRow("no copy") << false << "There are not updates for your operating system";
}

void TestUpdatesModel::withoutVersionFile()
{
    QFETCH(bool, withRecords);
    QFETCH(QString, error);
    if (withRecords)
        writeDocument({record("1.2.0", "full", "a")});
    UpdatesModel model;
    model.reload();
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.errorString(), error);
}

void TestUpdatesModel::rowsAndRoles()
{
    // With 1.1.8 installed, 1.1.7 is dropped as older, and the other three come newest first
    // whatever their order in the document.
    writeInstalled("1.1.8");
    writeDocument({record("1.3.0", "full-zip", "third"), record("1.1.7", "full", "old"),
                   record("1.2.0", "incremental", "second"), record("1.1.9", "full", "first")});
    UpdatesModel model;
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    model.reload();
    // Views rebuild on this signal, so a reload must send it once and not once per row.
    QCOMPARE(reset.count(), 1);
    QVERIFY(model.errorString().isEmpty());
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.data(model.index(0, 0)).toString(), QStringLiteral("1.3.0"));
    QCOMPARE(model.data(model.index(1, 0)).toString(), QStringLiteral("1.2.0"));
    QCOMPARE(model.data(model.index(2, 0)).toString(), QStringLiteral("1.1.9"));
    QCOMPARE(model.data(model.index(0, 1)).toDateTime(), QDateTime::fromString("2026-03-01T10:00:00", Qt::ISODate));
    QCOMPARE(model.data(model.index(0, 2)).toString(), QStringLiteral("Full zip"));
    QCOMPARE(model.data(model.index(1, 2)).toString(), QStringLiteral("Incremental"));
    QCOMPARE(model.data(model.index(0, 3)).toInt(), 4096);
    QCOMPARE(model.data(model.index(2, 4)).toString(), QStringLiteral("first"));
    QVERIFY(!model.data(model.index(0, 0), Qt::EditRole).isValid());
    QVERIFY(!model.data(model.index(0, 0), Qt::ToolTipRole).isValid());
    // The columns are 0 to 4, so index() returns an invalid index here and data() must answer it
    // with no value.
    QVERIFY(!model.data(model.index(0, 5)).isValid());
    QCOMPARE(model.flags(model.index(0, 0)), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    UpdateInfo info;
    // The index points at column 3, but the row decides: row 1 is 1.2.0, the incremental one.
    QVERIFY(model.updateInfo(model.index(1, 3), info));
    QCOMPARE(info.resourceType(), UpdateInfo::Incremental);
    // An invalid index must leave info as it was, which the next line checks by the type found
    // before.
    QVERIFY(!model.updateInfo(QModelIndex(), info));
    QCOMPARE(info.resourceType(), UpdateInfo::Incremental);
    QUrl url;
    QVERIFY(model.changelogUrl(model.index(2, 0), url));
    QCOMPARE(url, QUrl("https://h/1.1.9.txt"));
    // A broken copy later keeps the filtered list.
    QFile copy(UpdatesHelper::localCopyPath());
    // WriteOnly truncates the file, so nothing of the good list remains; close() flushes the
    // broken text before the reload reads it.
    QVERIFY(copy.open(QIODevice::WriteOnly));
    copy.write("{broken");
    copy.close();
    model.reload();
    QCOMPARE(model.rowCount(), 3);
}

QTEST_MAIN(TestUpdatesModel)
#include "tst_updatesmodel.moc"
