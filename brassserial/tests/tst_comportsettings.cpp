// The current serial-port settings value and its group form, read back
// through the core library's parameter conversions.
#include "comportsettings.h"
#include "confighelper/configparametresgroup.h"

#include <QSerialPortInfo>
#include <QtTest>

using brass::ComPortSettings;
using brass::ConfigParametresGroup;

// Builds serial-port settings from plain numbers, turns them into a parameter group, parses the
// group back and compares the result with a whole expected value. Each table row pairs an input
// with the value it must read back as, and the matching slot does the conversion. Settings and
// shared parameter pointers travel through QVariant as test columns, so both types need a metatype
// declaration. The slots share no state.
Q_DECLARE_METATYPE(ComPortSettings)
Q_DECLARE_METATYPE(QSharedPointer<brass::AbstractConfigParameter>)

namespace {
// Casts the numbers unchecked, so a test can ask for values that have no named choice, such as
// parity 1 or flow control 3. The stop argument is the enum's number, not a count of bits: 2 is
// two stop bits and 3 is one and a half.
ComPortSettings make(const QString &name, int baud, int data, int parity, int stop, int flow)
{
    return ComPortSettings(name, baud, static_cast<QSerialPort::DataBits>(data),
                           static_cast<QSerialPort::Parity>(parity), static_cast<QSerialPort::StopBits>(stop),
                           static_cast<QSerialPort::FlowControl>(flow));
}

} // namespace

class TestComPortSettings : public QObject
{
    Q_OBJECT

private slots:
    void defaults()
    {
        const ComPortSettings s;
        // Validity hangs on the port name: the default value has none, while a name of two blanks
        // still counts as one, because it is not trimmed here.
        QVERIFY(!s.isValid());
        QCOMPARE(s, make(QString(), 115200, 8, 0, 1, 0));
        QVERIFY(make(QStringLiteral("  "), 9600, 8, 0, 1, 0).isValid());
        ComPortSettings changed = make(QStringLiteral("ttyS0"), 9600, 7, 2, 2, 1);
        changed.clean();
        QCOMPARE(changed, ComPortSettings());
    }

    void copyAndMove()
    {
        // No field holds its default, so a field that a copy forgot would show up as 115200, 8, 0,
        // 1 or 0.
        const ComPortSettings source = make(QStringLiteral("ttyS1"), 19200, 7, 3, 2, 2);
        ComPortSettings copy(source);
        QCOMPARE(copy, source);
        ComPortSettings assigned;
        assigned = source;
        QCOMPARE(assigned, source);
        QVERIFY(!(assigned != source));

        ComPortSettings moved(std::move(copy));
        QCOMPARE(moved, source);
        QVERIFY(copy.portName().isEmpty()); // NOLINT: moved-from state is part of the contract
        QCOMPARE(copy.baudRate(), 19200);
        QCOMPARE(int(copy.parity()), 3);

        // Move assignment exchanges the names and copies the numbers.
        ComPortSettings target = make(QStringLiteral("ttyUSB0"), 1200, 5, 0, 1, 0);
        ComPortSettings from = make(QStringLiteral("ttyS2"), 57600, 6, 4, 3, 1);
        target = std::move(from);
        QCOMPARE(target, make(QStringLiteral("ttyS2"), 57600, 6, 4, 3, 1));
        // The source now holds the target's former name but keeps its own rate, 57600 instead of
        // 1200; a full exchange of the two values would fail here.
        QCOMPARE(from.portName(), QStringLiteral("ttyUSB0"));
        QCOMPARE(from.baudRate(), 57600);
    }

    void groupRoundTrip_data()
    {
        QTest::addColumn<ComPortSettings>("value");
        QTest::addColumn<ComPortSettings>("back");
        QTest::newRow("named choices") << make(QStringLiteral("ttyS0"), 9600, 7, 2, 3, 1)
                                       << make(QStringLiteral("ttyS0"), 9600, 7, 2, 3, 1);
        QTest::newRow("mark space software") << make(QStringLiteral("ttyS3"), 4800, 5, 5, 2, 2)
                                             << make(QStringLiteral("ttyS3"), 4800, 5, 5, 2, 2);
        // Nine is outside the 5 to 8 data bits offered for selection, yet it survives, since the
        // offered list does not limit the value.
        QTest::newRow("blanks trimmed, odd rate and 9 data bits kept")
            << make(QStringLiteral("  ttyUSB1 "), 12345, 9, 4, 1, 0) << make(QStringLiteral("ttyUSB1"), 12345, 9, 4, 1, 0);
        // Parity 1, stop bits 0 and flow control 3 match no named choice, so they return as the
        // defaults 0, 1 and 0.
        QTest::newRow("unnamed numbers fall back") << make(QStringLiteral("COM1"), 115200, 8, 1, 0, 3)
                                                   << make(QStringLiteral("COM1"), 115200, 8, 0, 1, 0);
        QTest::newRow("blank name reads empty") << make(QStringLiteral("   "), 115200, 8, 0, 1, 0) << ComPortSettings();
    }

    void groupRoundTrip()
    {
        QFETCH(ComPortSettings, value);
        QFETCH(ComPortSettings, back);
        const ConfigParametresGroup group = value.toGroup();
        QVERIFY(group.name().isEmpty());
        QCOMPARE(group.parameters().keys(),
                 (QStringList{"baudrate", "dataBits", "flowControl", "parity", "portName", "stopBit"}));
        ComPortSettings read = make(QStringLiteral("earlier"), 300, 6, 3, 2, 2);
        read.parseGroup(group);
        QCOMPARE(read, back);
    }

    void groupContents()
    {
        const ConfigParametresGroup group = make(QStringLiteral("absentPort"), 7, 8, 5, 3, 2).toGroup();

        auto name = group[QStringLiteral("portName")].dynamicCast<brass::StringConfigParameter>();
        QVERIFY(name);
        QCOMPARE(name->value(), QStringLiteral("absentPort"));
        QStringList ports;
        // The offered names are worked out again from the system, so the comparison holds only
        // while no port appears or vanishes between toGroup() and this loop.
        for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
            if (!info.isNull())
                ports << info.portName();
        }
        QCOMPARE(name->enumerated(), ports);

        auto baud = group[QStringLiteral("baudrate")].dynamicCast<brass::IntConfigParameter<int>>();
        QVERIFY(baud);
        QCOMPARE(baud->value(), 7);
        QCOMPARE(baud->enumerated(), QSerialPortInfo::standardBaudRates());
        auto data = group[QStringLiteral("dataBits")].dynamicCast<brass::IntConfigParameter<int>>();
        QVERIFY(data);
        QCOMPARE(data->enumerated(), (QList<int>{5, 6, 7, 8}));

        struct Choice {
            const char *key;
            QVariantMap choices;
            const char *selected;
            int number;
        };
        // The selected names follow from the 5, 3 and 2 passed to make() above. STOP_15 has number
        // 3 and STOP_2 has 2, so the numbers do not rise with the length of the stop.
        const Choice expected[] = {
            {"parity", {{"NONE", 0}, {"EVEN", 2}, {"ODD", 3}, {"SPACE", 4}, {"MARK", 5}}, "MARK", 5},
            {"stopBit", {{"STOP_1", 1}, {"STOP_15", 3}, {"STOP_2", 2}}, "STOP_15", 3},
            {"flowControl", {{"NO", 0}, {"HARDWARE", 1}, {"SOFTWARE", 2}}, "SOFTWARE", 2},
        };
        for (const Choice &c : expected) {
            auto p = group[QLatin1String(c.key)].dynamicCast<brass::KeyValConfigParameter>();
            QVERIFY2(p, c.key);
            QCOMPARE(p->enumerated(), c.choices);
            QCOMPARE(p->key(), QLatin1String(c.selected));
            // The core library's conversions read a parameter made here.
            QCOMPARE(p->toInt(), c.number);
            QCOMPARE(p->toMap().value(QStringLiteral("type")).toInt(), int(brass::AbstractConfigParameter::TypeKeyVal));
        }
        QCOMPARE(group[QStringLiteral("baudrate")]->toInt(), 7);
        QCOMPARE(group[QStringLiteral("portName")]->toString(), QStringLiteral("absentPort"));
    }

    void singleKeys_data()
    {
        QTest::addColumn<QSharedPointer<brass::AbstractConfigParameter>>("parameter");
        QTest::addColumn<ComPortSettings>("expected");
        // A choice parameter needs its name-to-number map, so one is taken from a default group
        // and cloned; only the selected name is then changed, which makes it read as 2.
        auto software = ComPortSettings().toGroup()[QStringLiteral("flowControl")]->clone();
        software.staticCast<brass::KeyValConfigParameter>()->setKey(QStringLiteral("SOFTWARE"));
        QTest::newRow("only flowControl SOFTWARE") << software << make(QString(), 115200, 8, 0, 1, 2);
        QTest::newRow("string parity digit 3")
            << QSharedPointer<brass::AbstractConfigParameter>(
                   new brass::StringConfigParameter(QStringLiteral("parity"), QStringLiteral("3")))
            << make(QString(), 115200, 8, 3, 1, 0);
        // A plain string parameter does not look names up. Its text goes through number
        // conversion, so ODD ends as 0 and not as 3, whereas the digit 3 above works.
        QTest::newRow("string parity ODD reads 0")
            << QSharedPointer<brass::AbstractConfigParameter>(
                   new brass::StringConfigParameter(QStringLiteral("parity"), QStringLiteral("ODD")))
            << make(QString(), 115200, 8, 0, 1, 0);
        QTest::newRow("int stopBit 2")
            << QSharedPointer<brass::AbstractConfigParameter>(
                   new brass::IntConfigParameter<int>(QStringLiteral("stopBit"), {}, 2))
            << make(QString(), 115200, 8, 0, 2, 0);
        // The parser looks for the singular stopBit, so the 2 under the plural key is passed over
        // and stop bits stay at 1.
        QTest::newRow("plural stopBits ignored")
            << QSharedPointer<brass::AbstractConfigParameter>(
                   new brass::IntConfigParameter<int>(QStringLiteral("stopBits"), {}, 2))
            << ComPortSettings();
    }

    void singleKeys()
    {
        QFETCH(QSharedPointer<brass::AbstractConfigParameter>, parameter);
        QFETCH(ComPortSettings, expected);
        ConfigParametresGroup group;
        QVERIFY(group.addParameter(parameter));
        // Every field starts away from its default, so the expected values also prove that keys
        // missing from the group reset their fields rather than leave them.
        ComPortSettings read = make(QStringLiteral("ttyS9"), 300, 5, 4, 2, 1);
        read.parseGroup(group);
        QCOMPARE(read, expected);
    }

    void emptyAndNullGroups()
    {
        ComPortSettings read = make(QStringLiteral("ttyS9"), 300, 5, 4, 2, 1);
        read.parseGroup(ConfigParametresGroup());
        QCOMPARE(read, ComPortSettings());

        // A null member counts as missing.
        ConfigParametresGroup group;
        brass::ConfigParametresGroup::Parameters members;
        // The null pointer goes in through the whole map. The rate must then fall back to 115200,
        // while the 6 data bits beside it are still read.
        members.insert(QStringLiteral("baudrate"), QSharedPointer<brass::AbstractConfigParameter>());
        members.insert(QStringLiteral("dataBits"), QSharedPointer<brass::AbstractConfigParameter>(
                                                       new brass::IntConfigParameter<int>(QStringLiteral("dataBits"), {}, 6)));
        group.setParameters(members);
        read.parseGroup(group);
        QCOMPARE(read, make(QString(), 115200, 6, 0, 1, 0));
    }
};

QTEST_GUILESS_MAIN(TestComPortSettings)
#include "tst_comportsettings.moc"
