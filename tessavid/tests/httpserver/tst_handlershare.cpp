// What the handlers and the listener count per client address: the key an
// address is counted under, and the room request bodies take.

#include "httpserver/httphandlershare.h"

#include <QtTest>

class TestHandlerShare : public QObject
{
    Q_OBJECT

private slots:
    void addressKey_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("key");
        QTest::newRow("IPv4 as it is") << "192.168.1.20" << "192.168.1.20";
        QTest::newRow("IPv4 written as IPv6") << "::ffff:192.168.1.20" << "192.168.1.20";
        QTest::newRow("IPv6 by its /64") << "2001:db8:1:2:aaaa:bbbb:cccc:dddd" << "2001:db8:1:2::";
        QTest::newRow("another host of the same /64") << "2001:db8:1:2::99" << "2001:db8:1:2::";
        QTest::newRow("the next /64") << "2001:db8:1:3::99" << "2001:db8:1:3::";
        QTest::newRow("link-local") << "fe80::1:2:3:4" << "fe80::";
    }

    void addressKey()
    {
        QFETCH(QString, address);
        QFETCH(QString, key);
        QCOMPARE(HttpHandlerShare::addressKey(QHostAddress(address)), QHostAddress(key));
    }

    // Addresses of one /64 share one count, so that a host cannot multiply
    // its share by picking addresses.
    void oneCountPerPrefix()
    {
        HttpHandlerShare share;
        const auto a = share.addressUse(QHostAddress("2001:db8::1"));
        const auto b = share.addressUse(QHostAddress("2001:db8::ffff:2"));
        const auto c = share.addressUse(QHostAddress("2001:db8:0:1::1"));
        QCOMPARE(a.get(), b.get());
        QVERIFY(a.get() != c.get());
    }

    // Larger bodies never take the receipts' reserve; receipt-sized ones
    // find room beside them, each address within its own share.
    void receiptsKeepTheirReserve()
    {
        HttpHandlerShare share;
        share.maxBodyBytes = 64 << 20;
        share.receiptReserve = 16 << 20;
        share.maxBodyBytesPerAddress = 16 << 20;
        std::vector<std::shared_ptr<HttpAddressUse>> large;
        for (int i = 0; i < 4; ++i)
            large.push_back(share.addressUse(QHostAddress(QStringLiteral("127.0.1.%1").arg(i))));
        for (int i = 0; i < 3; ++i)
            QVERIFY(share.reserveBody(large[i].get(), 16 << 20));
        QVERIFY(!share.reserveBody(large[3].get(), 1));
        QVERIFY(!share.reserveBody(large[0].get(), 1));
        const auto till = share.addressUse(QHostAddress("127.0.0.1"));
        QVERIFY(share.reserveReceipt(till.get(), HttpHandlerShare::kReceiptBodyBytes));
        // An address's receipt-sized bodies are bounded on their own.
        QVERIFY(share.reserveReceipt(till.get(), HttpHandlerShare::kReceiptBytesPerAddress
                                                     - HttpHandlerShare::kReceiptBodyBytes));
        QVERIFY(!share.reserveReceipt(till.get(), 1));
        const auto other = share.addressUse(QHostAddress("127.0.0.2"));
        QVERIFY(share.reserveReceipt(other.get(), 1000));
        share.releaseReceipt(till.get(), HttpHandlerShare::kReceiptBytesPerAddress);
        share.releaseReceipt(other.get(), 1000);
        share.releaseBody(large[0].get(), 16 << 20);
        QVERIFY(share.reserveBody(large[3].get(), 16 << 20));
        QCOMPARE(share.bodyBytes.load(), qint64(48) << 20);
    }
};

QTEST_GUILESS_MAIN(TestHandlerShare)
#include "tst_handlershare.moc"
