// Register state registry and register time zones.

#include "processing/frstate.h"
#include "processing/frtimezone.h"

#include <QtTest>

// FrState::current hands out a copy of what is kept for a key, and the setters take the key to
// write their change back. That store and the time zones outlive a slot, so the slots use
// different keys to keep one's leftovers out of another.
class TestFrState : public QObject
{
    Q_OBJECT

private slots:
    void freshState()
    {
        // Nothing writes to this key, so the checks see the defaults.
        const FrState s = FrState::current("never##1");
        QCOMPARE(s.modeByte(), quint8(0));
        QCOMPARE(s.key(), QStringLiteral("never##1"));
        QCOMPARE(s.activeCashier(), Cashier());
        QCOMPARE(s.shortFlags(), quint32(3));
        // No stored storage status: only the always-set bit.
        QCOMPARE(s.flags(), quint32(0x08));
    }

    void writeThrough()
    {
        FrState s = FrState::current("wt##1");
        s.setMode(FrState::FsMode, "wt##1");
        QCOMPARE(FrState::current("wt##1").modeByte(), quint8(0x60));
        // Changing the mode leaves the cashier at its default.
        QCOMPARE(FrState::current("wt##1").activeCashier(), Cashier());

        // A second copy, taken while s is still held, sets the cashier behind its back.
        FrState again = FrState::current("wt##1");
        again.setCashier(Cashier("Petrova", Cashier::NO_INN), "wt##1");
        // The older copy writes only its own member back.
        s.setModeByte(0x10, "wt##1");
        // Had s stored itself whole, its default cashier would have replaced Petrova.
        const FrState now = FrState::current("wt##1");
        QCOMPARE(now.modeByte(), quint8(0x10));
        QCOMPARE(now.activeCashier().name(), QStringLiteral("Petrova"));

        FrState flags = FrState::current("wt##1");
        flags.setShortFlags(0xFFFFFFFF, "wt##1");
        // Bits 3 and 4 (0x18) do not stay in the short flags: all ones come back as 0xFFFFFFE7.
        QCOMPARE(FrState::current("wt##1").shortFlags(), quint32(0xFFFFFFE7));
    }

    void activeCashier_data()
    {
        QTest::addColumn<int>("byte");
        QTest::addColumn<bool>("active");
        // The high digit alone does not decide: 0x32 shows the cashier, 0x31 below does not.
        for (int b : {0x10, 0x20, 0x30, 0x32})
            QTest::addRow("%02x", b) << b << true;
        for (int b : {0x00, 0x31, 0x60, 0x62, 0x63})
            QTest::addRow("%02x", b) << b << false;
    }

    void activeCashier()
    {
        QFETCH(int, byte);
        QFETCH(bool, active);
        // The byte goes into the key in decimal (0x10 gives "ac##16"), so no row sees the state of
        // another.
        const QString key = QStringLiteral("ac##%1").arg(byte);
        FrState s = FrState::current(key);
        const Cashier c("Sidorov", "771234567890");
        // The cashier is stored in every row; for an inactive mode activeCashier must hold it
        // back.
        s.setCashier(c, key);
        s.setModeByte(quint8(byte), key);
        QCOMPARE(FrState::current(key).activeCashier() == c, active);
    }

    void timezoneOffsets_data()
    {
        QTest::addColumn<QVariantMap>("zone");
        QTest::addColumn<int>("offsetSeconds");
        // Dividing and multiplying by 60 drops odd seconds, as the offset is expected in whole
        // minutes.
        const int machine = QDateTime::currentDateTime().offsetFromUtc() / 60 * 60;
        QTest::newRow("none") << QVariantMap() << machine;
        // Id 1 counts as no zone, so its deltaUtc is ignored and the machine's offset applies.
        QTest::newRow("id 1 is null") << QVariantMap{{"id", 1}, {"deltaUtc", 180}, {"deltaMsk", 0}} << machine;
        QTest::newRow("plus three") << QVariantMap{{"id", 7}, {"deltaUtc", 180}, {"deltaMsk", 0}} << 10800;
        // deltaUtc is in minutes: -300 * 60 = -18000 seconds.
        QTest::newRow("minus five") << QVariantMap{{"id", 7}, {"deltaUtc", -300}, {"deltaMsk", -480}} << -18000;
        // A zone without deltaMsk is not used either, although deltaUtc is there.
        QTest::newRow("no deltaMsk") << QVariantMap{{"id", 7}, {"deltaUtc", 180}} << machine;
    }

    void timezoneOffsets()
    {
        QFETCH(QVariantMap, zone);
        QFETCH(int, offsetSeconds);
        const QString key = QStringLiteral("tz##%1").arg(QTest::currentDataTag());
        if (!zone.isEmpty())
            setFrTimezone(key, TimezoneData(zone));
        // The two UTC readings bracket the call; QDateTime compares instants, so the differing
        // offsets do not matter.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const QDateTime local = FrState::current(key).currentDateTime();
        const QDateTime after = QDateTime::currentDateTimeUtc();
        QCOMPARE(local.offsetFromUtc(), offsetSeconds);
        QVERIFY(local >= before.addMSecs(-1) && local <= after.addMSecs(1));
        // Reads the wall clock as if it were UTC and takes the offset off again: 12:00 at +3 hours
        // must come back as 09:00 UTC. This catches an offset attached without shifting the time.
        const QDateTime fields(local.date(), local.time(), Qt::UTC);
        QCOMPARE(fields.addSecs(-offsetSeconds).toMSecsSinceEpoch(), local.toMSecsSinceEpoch());
    }

    void timezoneLoad()
    {
        // A register with no zone set answers with id -1.
        QCOMPARE(frTimezone("tzl##1").id(), qint64(-1));
        TimezoneData own(QVariantMap{{"id", 9}, {"deltaUtc", 60}, {"deltaMsk", -120}});
        setFrTimezone("5##123", own);
        // Without a profile reader nothing changes.
        QTest::ignoreMessage(QtWarningMsg, "time zones not loaded: no profiles database");
        loadFrTimezones();
        QCOMPARE(frTimezone("5##123"), own);

        setFrTimezoneLoader([](QList<FrTimezoneEntry>& out) {
            FrTimezoneEntry e;
            // Model 5 and serial "123" make up the key "5##123", so this entry replaces the zone
            // set above.
            e.officialModel = 5;
            e.serialNo = "123";
            e.timezone = TimezoneData(QVariantMap{{"id", 8}, {"deltaUtc", 180}, {"deltaMsk", 0}});
            out << e;
            return true;
        });
        loadFrTimezones();
        QCOMPARE(frTimezone("5##123").id(), qint64(8));
        // The loader stays set beyond this slot, so it is taken out again.
        setFrTimezoneLoader(nullptr);
    }

    void isoText()
    {
        // Seven milliseconds show that the fraction is padded to three digits, ".007".
        const QDateTime utc(QDate(2021, 1, 26), QTime(9, 20, 46, 7), Qt::UTC);
        QCOMPARE(isoDateTimeWithMs(utc), QStringLiteral("2021-01-26T09:20:46.007Z"));
        // The same instant at +3 hours: 09:20 becomes 12:20, and the offset is written out in
        // place of "Z".
        QCOMPARE(isoDateTimeWithMs(utc.toOffsetFromUtc(10800)), QStringLiteral("2021-01-26T12:20:46.007+03:00"));
        // An invalid time gives an empty text.
        QCOMPARE(isoDateTimeWithMs(QDateTime()), QString());
        QVERIFY(currentTimeZone().isValid());
    }
};

QTEST_GUILESS_MAIN(TestFrState)
#include "tst_frstate.moc"
