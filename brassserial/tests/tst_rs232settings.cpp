// The settings section and its rows.
#include "rs232settings.h"

#include <QtTest>

using brass::deprecated::Rs232PortSettings;
using brass::deprecated::RS232Settings;

// Checks a settings section that reads and writes its port settings as a list of rows, each a map
// of group, key and value. setValue() takes one row and reports whether its group and key matched;
// setList() applies the rows meant for the section and passes over others. toList() produces the
// rows, so two sections with the same group name can hand settings across. The names used in rows
// are not those of the readable map: flow control off is OFF here.
Q_DECLARE_METATYPE(Rs232PortSettings)

namespace {
QVariantMap row(const QString &group, const QString &key, const QVariant &value)
{
    return {{"group", group}, {"key", key}, {"value", value}};
}

Rs232PortSettings make(const QString &name, int baud, int data, int parity, int stop, int flow)
{
    return Rs232PortSettings(name, baud, static_cast<QSerialPort::DataBits>(data),
                             static_cast<QSerialPort::Parity>(parity), static_cast<QSerialPort::StopBits>(stop),
                             static_cast<QSerialPort::FlowControl>(flow));
}

// Each field differs from its default, so a rejected row, a changed field and a reset to defaults
// can be told apart. The tests only read it.
const Rs232PortSettings kStart = make(QStringLiteral("start"), 1200, 6, 4, 2, 1);
} // namespace

class TestRs232Settings : public QObject
{
    Q_OBJECT

private slots:
    void defaultRows()
    {
        const RS232Settings section(QStringLiteral("S"));
        // The list is compared in order, so the order of the rows counts. Parity and flow control
        // are written as names, stop bits as a bare number.
        QCOMPARE(section.toList(), (QVariantList{row("S", "portName", QString()), row("S", "baudrate", 115200),
                                                 row("S", "flowControl", "OFF"), row("S", "parity", "NONE"),
                                                 row("S", "dataBits", 8), row("S", "stopBit", 1)}));
        QCOMPARE(section.toList().at(1).toMap().value("value").userType(), int(QMetaType::Int));
        QCOMPARE(RS232Settings::PORT_STOPBIT, QStringLiteral("stopBit"));
    }

    void setValue_data()
    {
        QTest::addColumn<QVariantMap>("input");
        QTest::addColumn<bool>("applied");
        QTest::addColumn<Rs232PortSettings>("expected");
        const QString s = QStringLiteral("COM");
        QTest::newRow("flow xon/xoff lower case") << row(s, "flowControl", "xon/xoff") << true << make("start", 1200, 6, 4, 2, 2);
        QTest::newRow("flow XONXOFF") << row(s, "flowControl", "XONXOFF") << true << make("start", 1200, 6, 4, 2, 2);
        // The expected 1 shows that the name was recognised: an unknown one would have turned the
        // start value's 1 into 0, as the untrimmed row below does.
        QTest::newRow("flow dtr/str") << row(s, "flowControl", "dtr/str") << true << make("start", 1200, 6, 4, 2, 1);
        QTest::newRow("flow OFF") << row(s, "flowControl", "OFF") << true << make("start", 1200, 6, 4, 2, 0);
        QTest::newRow("flow untrimmed") << row(s, "flowControl", " HARDWARE") << true << make("start", 1200, 6, 4, 2, 0);
        QTest::newRow("parity odd") << row(s, "parity", "odd") << true << make("start", 1200, 6, 3, 2, 1);
        // MARK has no name in the row form, so it ends as no parity, yet the row counts as
        // applied.
        QTest::newRow("parity MARK reads NONE") << row(s, "parity", "MARK") << true << make("start", 1200, 6, 0, 2, 1);
        // Only the two lowest bits count: 4 is binary 100 and leaves 0, 5 is 101 and leaves 1, and
        // 3 stays 3.
        QTest::newRow("stopBit 4 keeps low bits") << row(s, "stopBit", 4) << true << make("start", 1200, 6, 4, 0, 1);
        QTest::newRow("stopBit 5") << row(s, "stopBit", "5") << true << make("start", 1200, 6, 4, 1, 1);
        QTest::newRow("stopBit 3") << row(s, "stopBit", 3) << true << make("start", 1200, 6, 4, 3, 1);
        QTest::newRow("baudrate int") << row(s, "baudrate", 9600) << true << make("start", 9600, 6, 4, 2, 1);
        QTest::newRow("baudrate text") << row(s, "baudrate", "9600") << true << make("start", 9600, 6, 4, 2, 1);
        QTest::newRow("baudrate garbage") << row(s, "baudrate", "fast") << true << make("start", 0, 6, 4, 2, 1);
        QTest::newRow("dataBits") << row(s, "dataBits", "7") << true << make("start", 1200, 7, 4, 2, 1);
        QTest::newRow("name untrimmed") << row(s, "portName", " ttyS0 ") << true << make(" ttyS0 ", 1200, 6, 4, 2, 1);
        QTest::newRow("name without value") << QVariantMap{{"group", s}, {"key", "portName"}} << true << make("", 1200, 6, 4, 2, 1);
        QTest::newRow("group in other case") << row("com", "baudrate", 9600) << false << kStart;
        QTest::newRow("no group") << QVariantMap{{"key", "baudrate"}, {"value", 9600}} << false << kStart;
        QTest::newRow("plural stopBits") << row(s, "stopBits", 2) << false << kStart;
        QTest::newRow("unknown key") << row(s, "speed", 2) << false << kStart;
    }

    void setValue()
    {
        QFETCH(QVariantMap, input);
        QFETCH(bool, applied);
        QFETCH(Rs232PortSettings, expected);
        RS232Settings section(QStringLiteral("COM"));
        section.setPortSettings(kStart);
        // True says that group and key matched, not that the value was understood; the row with
        // the garbage rate returns true as well.
        QCOMPARE(section.setValue(input), applied);
        QCOMPARE(section.portSettings(), expected);
    }

    void listRoundTrip_data()
    {
        QTest::addColumn<Rs232PortSettings>("value");
        QTest::addColumn<Rs232PortSettings>("back");
        QTest::newRow("named") << make("ttyS0", 19200, 7, 3, 2, 2) << make("ttyS0", 19200, 7, 3, 2, 2);
        QTest::newRow("space, hardware, 1.5") << make(" p ", 2400, 5, 4, 3, 1) << make(" p ", 2400, 5, 4, 3, 1);
        // Mark parity and flow control 3 do not survive the row form and come back as 0.
        QTest::newRow("mark and unnamed numbers give 0") << make("p", 9600, 8, 5, 1, 3) << make("p", 9600, 8, 0, 1, 0);
    }

    void listRoundTrip()
    {
        QFETCH(Rs232PortSettings, value);
        QFETCH(Rs232PortSettings, back);
        RS232Settings source(QStringLiteral("A"));
        source.setPortSettings(value);
        // The group must equal the source's, or setList() would skip all the rows.
        RS232Settings target(QStringLiteral("A"));
        target.setList(source.toList());
        QCOMPARE(target.portSettings(), back);
    }

    void listOfSeveralSections()
    {
        RS232Settings a(QStringLiteral("A"));
        a.setPortName(QStringLiteral("ttyS0"));
        a.setBaudrate(QSerialPort::Baud4800);
        RS232Settings b(QStringLiteral("B"));
        b.setParityType(QSerialPort::EvenParity);

        // Elements that are not maps are skipped; nothing is reset first.
        QVariantList rows = a.toList();
        // The two strays go in right after the name and rate rows, so that the first four elements
        // hold them and both usable rows.
        rows.insert(2, QVariant(42));
        rows.insert(3, QVariant(QStringLiteral("row")));
        rows << b.toList();
        RS232Settings target(QStringLiteral("A"));
        target.setDataBitsType(QSerialPort::Data5);
        target.setList(rows.mid(0, 4)); // name, rate and the two non-map elements
        QCOMPARE(target.portName(), QStringLiteral("ttyS0"));
        QCOMPARE(target.baudrate(), 4800);
        QCOMPARE(target.dataBits(), QSerialPort::Data5);
        // Now the dataBits row is included and turns 5 into 8, while B's rows, with their even
        // parity, must not touch this section.
        target.setList(rows);
        QCOMPARE(target.portSettings(), a.portSettings());

        RS232Settings other(QStringLiteral("B"));
        other.setList(rows);
        QCOMPARE(other.portSettings(), b.portSettings());
        other.setSection(QStringLiteral("A"));
        QCOMPARE(other.section(), QStringLiteral("A"));
    }

    void forwardingAccessors()
    {
        RS232Settings s(QStringLiteral("X"));
        s.setFlowControl(QSerialPort::SoftwareControl);
        s.setStopBits(QSerialPort::TwoStop);
        // Setters and getters work on the same inner value, so a change shows through
        // portSettings(), and parity, which was not set, keeps its default.
        QCOMPARE(s.portSettings().flowControl(), QSerialPort::SoftwareControl);
        QCOMPARE(s.stopBits(), QSerialPort::TwoStop);
        QCOMPARE(s.parityType(), QSerialPort::NoParity);
        QCOMPARE(s.flowControl(), QSerialPort::SoftwareControl);
    }
};

QTEST_GUILESS_MAIN(TestRs232Settings)
#include "tst_rs232settings.moc"
