// The older settings value: compact and readable maps, copies, moves, clones.
#include "rs232portsettings.h"

#include <QtTest>

using brass::deprecated::Rs232PortSettings;

// Takes the older settings value through its two map forms and through copies, moves and clones.
// The compact map carries numbers under short keys and reads back unchanged; the readable map
// writes names for parity, stop bits and flow control, leaves out what has no name and accepts
// names loosely on reading. compactMap() and readableMapRead() start from a filled value, so that
// anything left over from before shows.
Q_DECLARE_METATYPE(Rs232PortSettings)

namespace {
Rs232PortSettings make(const QString &name, int baud, int data, int parity, int stop, int flow)
{
    // No range check happens here, which lets rows ask for parity 1, stop bits 0 or flow control
    // 3, none of which has a readable name.
    return Rs232PortSettings(name, baud, static_cast<QSerialPort::DataBits>(data),
                             static_cast<QSerialPort::Parity>(parity), static_cast<QSerialPort::StopBits>(stop),
                             static_cast<QSerialPort::FlowControl>(flow));
}
} // namespace

class TestRs232PortSettings : public QObject
{
    Q_OBJECT

private slots:
    void defaultsAndEmptyMaps()
    {
        QCOMPARE(Rs232PortSettings(), make(QString(), 115200, 8, 0, 1, 0));
        QVERIFY(!Rs232PortSettings().isValid());
        // The compact map's own default rate is 9600; the readable map's is 115200.
        QCOMPARE(Rs232PortSettings(QVariantMap()), make(QString(), 9600, 8, 0, 1, 0));
        Rs232PortSettings beauty = make(QStringLiteral("ttyS0"), 300, 5, 2, 2, 1);
        beauty.setBeautyMap(QVariantMap());
        QCOMPARE(beauty, Rs232PortSettings());
    }

    void compactMap_data()
    {
        QTest::addColumn<QVariantMap>("map");
        QTest::addColumn<Rs232PortSettings>("expected");
        QTest::newRow("only br empties the name") << QVariantMap{{"br", 4800}} << make(QString(), 4800, 8, 0, 1, 0);
        QTest::newRow("every key") << QVariantMap{{"pn", "ttyS1"}, {"br", 19200}, {"db", 7}, {"par", 2}, {"sb", 2}, {"fc", 1}}
                                   << make(QStringLiteral("ttyS1"), 19200, 7, 2, 2, 1);
        // Text that is no number is stored as 0, so db becomes 0 and not the default 8; missing sb
        // and fc do get their defaults 1 and 0. The name keeps its blanks and the extra key is
        // ignored.
        QTest::newRow("numbers as text, garbage as 0")
            << QVariantMap{{"pn", " a "}, {"br", "57600"}, {"db", "x"}, {"par", "3"}, {"extra", 1}}
            << make(QStringLiteral(" a "), 57600, 0, 3, 1, 0);
    }

    void compactMap()
    {
        QFETCH(QVariantMap, map);
        QFETCH(Rs232PortSettings, expected);
        Rs232PortSettings value = make(QStringLiteral("before"), 1200, 6, 4, 3, 2);
        value.setMap(map);
        QCOMPARE(value, expected);
        // The compact form loses nothing, not even the data bits of 0 from the garbage row,
        // because the settings go out as numbers, not names.
        QCOMPARE(Rs232PortSettings(value.toMap()), value);
        QCOMPARE(value.toMap().value("pn").userType(), int(QMetaType::QString));
        QCOMPARE(value.toMap().value("sb").userType(), int(QMetaType::Int));
    }

    void readableMapWrite_data()
    {
        QTest::addColumn<Rs232PortSettings>("value");
        QTest::addColumn<QVariantMap>("expected");
        // A name with nothing but blanks suppresses the whole map, including the usable rate and
        // parity.
        QTest::newRow("blank name writes nothing") << make(QStringLiteral("   "), 9600, 8, 2, 1, 0) << QVariantMap();
        QTest::newRow("trimmed name and names")
            << make(QStringLiteral(" ttyS0 "), 9600, 7, 5, 3, 2)
            << QVariantMap{{"portName", "ttyS0"}, {"baudrate", 9600}, {"dataBits", 7}, {"parity", "MARK"},
                           {"stopBits", "STOP_15"}, {"flowControl", "SOFTWARE"}};
        // Leaving a key out, instead of writing a number, lets a later read fall back to that
        // field's default.
        QTest::newRow("unnamed numbers leave keys out")
            << make(QStringLiteral("ttyS0"), 9600, 8, 1, 0, 3) << QVariantMap{{"portName", "ttyS0"}, {"baudrate", 9600}, {"dataBits", 8}};
    }

    void readableMapWrite()
    {
        QFETCH(Rs232PortSettings, value);
        QFETCH(QVariantMap, expected);
        QCOMPARE(value.toBeautyMap(), expected);
    }

    void readableMapRead_data()
    {
        QTest::addColumn<QVariantMap>("map");
        QTest::addColumn<Rs232PortSettings>("expected");
        // Choice names are trimmed and matched regardless of case, but the port name is taken as
        // it is: its blanks are removed on writing only.
        QTest::newRow("lower case with blanks")
            << QVariantMap{{"portName", " p "}, {"parity", " even "}, {"stopBits", "stop_15"}, {"flowControl", "software"}}
            << make(QStringLiteral(" p "), 115200, 8, 2, 3, 2);
        QTest::newRow("Mark, STOP_2, hardware") << QVariantMap{{"parity", "Mark"}, {"stopBits", "STOP_2"}, {"flowControl", "Hardware"}}
                                                << make(QString(), 115200, 8, 5, 2, 1);
        QTest::newRow("NONE, STOP_1, NO") << QVariantMap{{"parity", "NONE"}, {"stopBits", "STOP_1"}, {"flowControl", "NO"}}
                                          << Rs232PortSettings();
        QTest::newRow("unknown names give defaults")
            << QVariantMap{{"parity", "odd-ish"}, {"stopBits", "two"}, {"flowControl", "XON"}} << Rs232PortSettings();
        QTest::newRow("singular stopBit ignored") << QVariantMap{{"stopBit", "STOP_2"}} << Rs232PortSettings();
        // Numbers and names fail differently: seven turns into 0 data bits, while an unknown name
        // such as XON gives the field's default.
        QTest::newRow("numbers as text, garbage as 0")
            << QVariantMap{{"baudrate", "2400"}, {"dataBits", "seven"}} << make(QString(), 2400, 0, 0, 1, 0);
    }

    void readableMapRead()
    {
        QFETCH(QVariantMap, map);
        QFETCH(Rs232PortSettings, expected);
        Rs232PortSettings value = make(QStringLiteral("before"), 1200, 6, 4, 3, 2);
        value.setBeautyMap(map);
        QCOMPARE(value, expected);
    }

    void readableRoundTrip_data()
    {
        QTest::addColumn<Rs232PortSettings>("value");
        QTest::addColumn<Rs232PortSettings>("back");
        QTest::newRow("named") << make(QStringLiteral("ttyS0"), 38400, 7, 3, 2, 1) << make(QStringLiteral("ttyS0"), 38400, 7, 3, 2, 1);
        QTest::newRow("space") << make(QStringLiteral("ttyS0"), 9600, 6, 4, 3, 2) << make(QStringLiteral("ttyS0"), 9600, 6, 4, 3, 2);
        // Parity 1 and flow control 3 are dropped on writing, so reading finds no key and gives 0
        // for both.
        QTest::newRow("unnamed parity and flow give 0")
            << make(QStringLiteral("ttyS0"), 9600, 8, 1, 1, 3) << make(QStringLiteral("ttyS0"), 9600, 8, 0, 1, 0);
        // An empty name writes an empty map, so the rate of 9600, the 7 data bits and the rest are
        // lost as well.
        QTest::newRow("empty name gives defaults") << make(QString(), 9600, 7, 2, 2, 1) << Rs232PortSettings();
    }

    void readableRoundTrip()
    {
        QFETCH(Rs232PortSettings, value);
        QFETCH(Rs232PortSettings, back);
        Rs232PortSettings read;
        read.setBeautyMap(value.toBeautyMap());
        QCOMPARE(read, back);
    }

    void copyMoveClone()
    {
        const Rs232PortSettings source = make(QStringLiteral("ttyS4"), 2400, 7, 2, 2, 1);
        Rs232PortSettings copy = source;
        QCOMPARE(copy, source);

        Rs232PortSettings moved(std::move(copy));
        QCOMPARE(moved, source);
        QVERIFY(copy.portName().isEmpty());
        QCOMPARE(copy.baudRate(), 2400);

        Rs232PortSettings target = make(QStringLiteral("other"), 300, 5, 0, 1, 0);
        Rs232PortSettings from = source;
        target = std::move(from);
        QCOMPARE(target, source);
        // Names are exchanged and numbers copied, so the source ends with the target's old name
        // and its own 7 data bits, not the target's 5.
        QCOMPARE(from.portName(), QStringLiteral("other"));
        QCOMPARE(from.dataBits(), QSerialPort::Data7);

        const QSharedPointer<Rs232PortSettings> clone = source.clone();
        QVERIFY(clone.data() != &source);
        QCOMPARE(*clone, source);
        // Changing a number and the name of the clone shows that it shares neither with its
        // source.
        clone->setBaudRate(110);
        clone->setPortName(QStringLiteral("changed"));
        QCOMPARE(source.baudRate(), 2400);
        QCOMPARE(source.portName(), QStringLiteral("ttyS4"));
        QVERIFY(*clone != source);
    }
};

QTEST_GUILESS_MAIN(TestRs232PortSettings)
#include "tst_rs232portsettings.moc"
