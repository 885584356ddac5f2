/*
 * Checks how OperationTotals turns amounts and counters into fixed-size records and back. The kind
 * set with setType decides the record length, the slot and the meaning of count(), so each test
 * sets it before using the rest. Kinds below 7 use the 91-byte receipt form; those from 7 up use
 * the 69-byte correction form, which leaves out some fields. The tests need no device and share no
 * state.
 */
#include "wrappers/operationtotals.h"

#include <QtTest>

namespace {

// Takes the amount in hundredths: raw 123456 with multiplier 100 is 1234.56.
brass::FixNumber money(qint64 raw)
{
    return brass::FixNumber(100, raw);
}

} // namespace

class TestOperationTotals : public QObject
{
    Q_OBJECT
private slots:
    // An amount takes five bytes, high byte first: 123456 is 1E240h and is stored as 00 01 E2 40
    // with a leading zero byte. The top value is 2^40 - 2 because five FF bytes are read as an
    // erased amount.
    void amountBytes_data()
    {
        QTest::addColumn<qint64>("raw");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("1234.56") << qint64(123456) << QByteArray::fromHex("000001E240");
        QTest::newRow("zero") << qint64(0) << QByteArray::fromHex("0000000000");
        QTest::newRow("largest kept") << ((qint64(1) << 40) - 2) << QByteArray::fromHex("FFFFFFFFFE");
    }
    void amountBytes()
    {
        QFETCH(qint64, raw);
        QFETCH(QByteArray, bytes);
        QCOMPARE(OperationTotals::amountToBinary(money(raw)), bytes);
        const brass::FixNumber back = OperationTotals::amountFromBinary(bytes);
        QCOMPARE(back.value(), raw);
        QCOMPARE(back.realMultiplier(), quint32(100));
    }

    void erasedAndMalformedAmounts()
    {
        QCOMPARE(OperationTotals::amountFromBinary(QByteArray(5, char(0xFF))).value(), qint64(0));
        // Two bytes are not a whole amount, so the result is 0 and not the 1 they would spell.
        QCOMPARE(OperationTotals::amountFromBinary(QByteArray::fromHex("0001")).value(), qint64(0));
    }

    // Slots are numbered from 0 in each form separately, so kinds 1 and 7 both have slot 0 and the
    // index means nothing without the kind. Unknown kinds get slot -1 but still a size, chosen by
    // the same split at 7.
    void slotTable_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("slot");
        QTest::addColumn<int>("size");
        QTest::newRow("income") << 1 << 0 << 91;
        QTest::newRow("income return") << 2 << 1 << 91;
        QTest::newRow("expense") << 4 << 2 << 91;
        QTest::newRow("expense return") << 5 << 3 << 91;
        QTest::newRow("income correction") << 7 << 0 << 69;
        QTest::newRow("expense correction") << 9 << 1 << 69;
        QTest::newRow("kind 3") << 3 << -1 << 91;
        QTest::newRow("kind 8") << 8 << -1 << 69;
        QTest::newRow("kind 0") << 0 << -1 << 91;
        QTest::newRow("kind 10") << 10 << -1 << 69;
    }
    void slotTable()
    {
        QFETCH(int, kind);
        QFETCH(int, slot);
        QFETCH(int, size);
        OperationTotals t;
        t.setType(quint8(kind));
        QCOMPARE(t.slotIndex(), slot);
        QCOMPARE(t.recordSize(), size);
    }

    void roundTrip_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("receipt kind") << 1;
        QTest::newRow("correction kind") << 9;
    }
    void roundTrip()
    {
        QFETCH(int, kind);
        OperationTotals t;
        t.setType(quint8(kind));
        // Each amount gets its own value, so two fields swapped in the record would show up.
        for (int i = 0; i < OperationTotals::AmountCount; ++i)
            t.setAmount(OperationTotals::Amount(i), money(1000 + i));
        t.setSelfCorrectionsCount(3);
        t.setOrderCorrectionsCount(4);
        t.setChecksCount(5);
        const QByteArray bytes = t.toBinary();
        QCOMPARE(bytes.size(), t.recordSize());

        OperationTotals back;
        // The kind is not stored in the record; the reader has to set it first, or fromBinary
        // cannot know which length and layout to expect.
        back.setType(quint8(kind));
        QVERIFY(back.fromBinary(bytes));
        if (kind < 7) {
            QCOMPARE(back, t);
            // The three counters close the record as 16-bit big-endian numbers. They take 6 of the
            // 91 bytes, which leaves 85 for 17 amounts of five bytes.
            QCOMPARE(bytes.right(6), QByteArray::fromHex("000300040005"));
            QCOMPARE(back.count(), quint16(5));
        } else {
            // Corrections keep neither amounts 1, 8, 9, 10 nor a receipt count.
            QCOMPARE(bytes.right(4), QByteArray::fromHex("00030004"));
            // For corrections the count is the sum of the two correction counters, 3 + 4. Four
            // amounts fewer and two counters give 13 * 5 + 4 = 69 bytes.
            QCOMPARE(back.count(), quint16(7));
            QCOMPARE(back.checksCount(), quint16(0));
            for (auto a : { OperationTotals::Sum1, OperationTotals::DiscountsSum, OperationTotals::IncreasesSum,
                            OperationTotals::Sum10 })
                QCOMPARE(back.amount(a).value(), qint64(0));
            QCOMPARE(back.grossTotal().value(), qint64(1000 + OperationTotals::GrossTotal));
            QCOMPARE(back.noVatTurnover().value(), qint64(1000 + OperationTotals::NoVatTurnover));
            QCOMPARE(bytes.left(5), OperationTotals::amountToBinary(money(1000)));
        }
    }

    void erasedRecordIsZero()
    {
        OperationTotals t;
        t.setType(2);
        // The FF bytes cover the counters as well, so these too must read as 0 and not as 65535.
        QVERIFY(t.fromBinary(QByteArray(91, char(0xFF))));
        OperationTotals zero;
        zero.setType(2);
        QCOMPARE(t, zero);
    }

    void wrongLengthLeavesRecord()
    {
        OperationTotals t;
        t.setType(1);
        t.setChecksCount(9);
        // A length that belongs to the other form is refused before anything is changed, so the
        // count of 9 survives.
        QVERIFY(!t.fromBinary(QByteArray(69, '\0')));
        QCOMPARE(t.checksCount(), quint16(9));
        t.setType(7);
        QVERIFY(!t.fromBinary(QByteArray(91, '\0')));
    }

    void countPerKind()
    {
        OperationTotals t;
        t.setType(7);
        // On a correction kind setCount must not reach the receipt counter; count() follows from
        // the two correction counters, here 1 + 2.
        t.setCount(5);
        QCOMPARE(t.checksCount(), quint16(0));
        t.setSelfCorrectionsCount(1);
        t.setOrderCorrectionsCount(2);
        QCOMPARE(t.count(), quint16(3));
    }
};

QTEST_GUILESS_MAIN(TestOperationTotals)
#include "tst_operationtotals.moc"
