/*
 * Builds the status dialog from hand-made maps and checks the rows, the title and the window state
 * that come out. The dialog is never shown: its constructor fills the model, and the tests read it
 * straight afterwards. rowsOf() turns the two columns into "name=value" lines, so expectations are
 * plain text and must match the dialog's wording letter for letter. fsStatus() supplies a complete
 * storage status in which a test changes single keys.
 */
#include "widgets/cbstatusviewdialog.h"

#include <QStandardItemModel>
#include <QtTest>

// The register status dialog: the rows each fixture shows.
class TestStatusDialog : public QObject
{
    Q_OBJECT
private slots:
    void rows_data();
    void rows();
    void registrationBlock();
    void titleAndFallbacks();
};

namespace {

// Every row needs an item in both columns, because item() returns null for an empty cell and the
// result is used at once. Headings have an item with empty text and come out as, for example, "Fs
// data=".
QStringList rowsOf(const CbStatusViewDialog &dialog)
{
    QStringList rows;
    QStandardItemModel *model = dialog.model();
    for (int r = 0; r < model->rowCount(); ++r)
        rows << model->item(r, 0)->text() + "=" + model->item(r, 1)->text();
    return rows;
}

// Keys in extra win over the defaults, since insert() replaces: passing warnings 0x8F overrides
// the 0 and leaves the other four keys alone.
QVariantMap fsStatus(const QVariantMap &extra = {})
{
    QVariantMap map {{"fsNumber", "9999078900001234"}, {"phase", 3}, {"fsVersion", "fn v1"}, {"warnings", 0},
                     {"lastDocNumber", 7}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

} // namespace

void TestStatusDialog::rows_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<QStringList>("mustHave");
    QTest::addColumn<QStringList>("mustLack");
    // A count of -1 means that the number of rows is not checked.
    QTest::addColumn<int>("count");
    // Four rows appear however little the map holds. Version and date are missing here and still
    // give "Cashbox version= v." and "Dt=".
    QTest::newRow("model and serial only")
        << QVariantMap {{"modelstr", "EmuBox"}, {"serial", 555}}
        << QStringList {"Model=EmuBox", "Serial number=555", "Cashbox version= v.", "Dt="} << QStringList {} << 4;
    // Shop name and INN are present but regNumber is not, and without it the whole registration
    // block stays away.
    QTest::newRow("not fiscalised, registration keys present")
        << QVariantMap {{"modelstr", "M"}, {"userName", "Shop"}, {"userInn", "7700000000"}}
        << QStringList {"Model=M"} << QStringList {"Cashbox reg data="} << 4;
    // A phase alone does not bring up the storage block; its number is missing.
    QTest::newRow("fs status without fsNumber")
        << QVariantMap {{"fsStatus", QVariantMap {{"phase", 3}}}} << QStringList {} << QStringList {"Fs data="} << 4;
    // Ten rows are the usual four plus the shift's heading, number, state, opening time, last
    // check and cash. Cash is kept in hundredths, so 12345 goes through a FixNumber of scale 100.
    QTest::newRow("open shift")
        << QVariantMap {{"cycleNumber", 3}, {"cycleOpened", "Sat, 12 Dec 2026 10:00:00 +0300"}, {"lastCheckNumber", 9},
                        {"cash", 12345}}
        << QStringList {"Cycle data=", "Cycle number=3", "Cycle Closed=Opened", "Last check=9",
                        "Cash=" + brass::FixNumber(100, qint64(12345)).toString()}
        << QStringList {} << 10;
    // The other fixtures write dates in the mail style, "Sat, 12 Dec 2026 ...". An ISO date leaves
    // the value empty, but its row remains, so the count is still 10.
    QTest::newRow("ISO dates read as invalid")
        << QVariantMap {{"dt", "2026-12-12T10:00:00"}, {"cycleNumber", 1}, {"cycleOpened", "2026-12-12T10:00:00"}}
        << QStringList {"Dt=", "Cycle Opened="} << QStringList {} << 10;
    // 0x8F has five bits set (0x80, 0x08, 0x04, 0x02, 0x01), and five texts are expected. The
    // offline count is not in the map and reads as 0, in which case there is no row for a first
    // offline document.
    QTest::newRow("warnings 0x8F, offline 0")
        << QVariantMap {{"fsStatus", fsStatus({{"warnings", 0x8F}})}}
        << QStringList {"Fs data=", "Warnings=Critical eeror, 30 days, 3 days, Ofd timeout, Overflow",
                        "Offline docs count=0"}
        << QStringList {"First offline doc="} << -1;
    QTest::newRow("no warnings")
        << QVariantMap {{"fsStatus", fsStatus()}} << QStringList {"Fs number=9999078900001234", "Fs version=fn v1"}
        << QStringList {"Warnings="} << -1;
}

void TestStatusDialog::rows()
{
    QFETCH(QVariantMap, map);
    QFETCH(QStringList, mustHave);
    QFETCH(QStringList, mustLack);
    QFETCH(int, count);
    CbStatusViewDialog dialog(map);
    const QStringList rows = rowsOf(dialog);
    for (const QString &row : mustHave)
        QVERIFY2(rows.contains(row), qPrintable(row + " missing in " + rows.join(" | ")));
    // Unlike mustHave, which names whole rows, these are beginnings of rows, so a row is caught
    // whatever its value.
    for (const QString &row : mustLack) {
        for (const QString &have : rows)
            QVERIFY2(!have.startsWith(row), qPrintable(row));
    }
    if (count >= 0)
        QCOMPARE(rows.size(), count);
}

void TestStatusDialog::registrationBlock()
{
    QVariantMap map {{"modelstr", "M"}, {"regNumber", "0000000001012345"}, {"userName", "Shop"},
                     {"fsStatus", fsStatus()}};
    const QStringList flags {"useEncryption", "offlineMode", "automatMode", "allowServices", "makeBso",
                             "internetOnly", "externPrinter", "excisableGoods", "allowGames", "allowLotteries"};
    // With every flag off the flags row is still there, but its value is empty, which is what the
    // exact match below relies on.
    for (const QString &flag : flags)
        map.insert(flag, false);
    {
        CbStatusViewDialog dialog(map);
        const QStringList rows = rowsOf(dialog);
        QVERIFY(rows.contains("Cashbox reg data="));
        QVERIFY(rows.contains("Reg number=0000000001012345"));
        QVERIFY(rows.contains("User name=Shop"));
        QVERIFY(rows.contains("Cashbox reg flags="));
        // No FS number in the registration: the storage's own.
        QVERIFY(rows.contains("Registered with fs=9999078900001234"));
    }
    for (const QString &flag : flags)
        map.insert(flag, true);
    CbStatusViewDialog dialog(map);
    const QStringList rows = rowsOf(dialog);
    const auto it = std::find_if(rows.begin(), rows.end(), [](const QString &r) { return r.startsWith("Cashbox reg flags="); });
    QVERIFY(it != rows.end());
    // Ten flags must give ten names. The count holds only as long as no name contains a comma
    // followed by a space.
    QCOMPARE(it->mid(QString("Cashbox reg flags=").size()).split(", ").size(), 10);
}

void TestStatusDialog::titleAndFallbacks()
{
    // fsStatus is a string here instead of a map; the dialog must still be built and take its
    // title from the other keys.
    CbStatusViewDialog dialog(QVariantMap {{"modelstr", "EmuBox"}, {"serial", 555}, {"fsStatus", "garbage"}});
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Cashbox EmuBox #555"));
    // The constructor itself sets the maximised state, as nothing here calls show().
    QVERIFY(dialog.windowState() & Qt::WindowMaximized);
    QCOMPARE(dialog.model()->horizontalHeaderItem(0)->text(), QStringLiteral("Name"));
    QCOMPARE(dialog.model()->horizontalHeaderItem(1)->text(), QStringLiteral("Value"));
}

QTEST_MAIN(TestStatusDialog)
#include "tst_statusdialog.moc"
