/*
 * Checks the typed configuration parameters and the group that holds them: validity, conversions,
 * equality and the QVariantMap form used for storage. Most tests are table driven: Qt Test runs a
 * _data function, then its partner once per row, and QFETCH picks the columns by name. Rows carry
 * a ConfigParameterPtr, so the small helpers at the top build concrete parameters behind that
 * shared pointer. The map form is tested both ways, written with toMap and read with parseMap,
 * also after a trip through JSON text. The group tests build their own groups, and no state passes
 * from one test to another.
 */
#include "confighelper/configparametresgroup.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <limits>

using namespace brass;

// Lets QVariant carry the pointer, which addColumn and QFETCH depend on. The macro has to stand
// outside any namespace and before the first use of the type as a column.
Q_DECLARE_METATYPE(brass::ConfigParameterPtr)

namespace {

// P is named by the caller and the argument types are deduced. A bare {} can't be deduced through
// Args, so callers spell out an empty list as QList<int>{}. The returned pointer owns the new
// object.
template <typename P, typename... Args>
ConfigParameterPtr make(Args &&...args)
{
    return ConfigParameterPtr(new P(std::forward<Args>(args)...));
}

// The range is set through the concrete pointer before ownership passes to ConfigParameterPtr. A
// value outside the range is kept as given: 11 in 1 to 10 still makes a parameter, and only
// valueIsValid reports it.
ConfigParameterPtr intRange(const QString &name, int first, int second, int value)
{
    auto p = new IntConfigParameter<int>(name, {}, value);
    p->setRange(qMakePair(first, second));
    return ConfigParameterPtr(p);
}

// Changes the object behind the pointer and hands the same pointer back, so that a row can build
// and parse in one expression.
ConfigParameterPtr parsed(ConfigParameterPtr p, const QVariantMap &map)
{
    p->parseMap(map);
    return p;
}

// A key/value parameter stores the key and converts to the number behind it, so selecting "ODD"
// gives 3.
const QVariantMap parityKeys{{"EVEN", 2}, {"ODD", 3}};

// Through JSON text, as the settings are stored.
QVariantMap viaJson(const QVariantMap &map)
{
    // Numbers need not come back with the QVariant type they went in with: the int 2 under "type"
    // may return as a double. Readers that insisted on an int would fail on this copy.
    return QJsonDocument::fromJson(QJsonDocument::fromVariant(map).toJson()).toVariant().toMap();
}

} // namespace

// Qt Test finds the tests through the meta-object, so they must stay private slots. A table is
// tied to its test by name alone: rename one without the other and QFETCH finds no data.
class TestConfigParams : public QObject
{
    Q_OBJECT

private slots:
    void validity_data();
    void validity();
    void conversions_data();
    void conversions();
    void mapForm_data();
    void mapForm();
    void reading_data();
    void reading();
    void doubleEquality_data();
    void doubleEquality();
    void groupMembership();
    void groupCopiesAndSharing();
    void groupMapForm();
    void groupReadsWrongEntries();
};

// The two flags answer different questions: whether the parameter itself is usable, and whether
// its current value meets the constraints. In these rows an unusable parameter never has a valid
// value, while a usable one may hold a bad value.
void TestConfigParams::validity_data()
{
    QTest::addColumn<ConfigParameterPtr>("parameter");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("valueValid");

    QTest::newRow("int without name") << make<IntConfigParameter<int>>(QString(), QList<int>{}, 1) << false << false;
    // Bounds are inclusive: 10 passes in 1 to 10, and 11 in the next row doesn't.
    QTest::newRow("int at upper bound") << intRange("a", 1, 10, 10) << true << true;
    QTest::newRow("int above range") << intRange("a", 1, 10, 11) << true << false;
    QTest::newRow("int not allowed") << make<IntConfigParameter<int>>("a", QList<int>{1, 2, 4}, 3) << true << false;
    QTest::newRow("int allowed") << make<IntConfigParameter<int>>("a", QList<int>{1, 2, 4}, 4) << true << true;
    // 1LL << 40 is 1099511627776, far beyond 32 bits, so a value narrowed to int on the way would
    // show up in later use of this class.
    QTest::newRow("long long") << make<IntConfigParameter<long long>>("a", QList<long long>{}, 1LL << 40) << true << true;
    // The allowed list is matched without regard to case, so "com2" is accepted for "COM2".
    QTest::newRow("string any case") << make<StringConfigParameter>("port", QStringList{"COM1", "COM2"}, "com2") << true << true;
    QTest::newRow("string not allowed") << make<StringConfigParameter>("port", QStringList{"COM1", "COM2"}, "COM3") << true << false;
    QTest::newRow("string empty free") << make<StringConfigParameter>("port", QString()) << true << true;
    // parseMap takes over the type number from the map but can't change the C++ class. A string
    // parameter that ends up with type 2, the number for int, is therefore invalid as a whole.
    QTest::newRow("string read as int kind") << parsed(make<StringConfigParameter>("port", "x"), {{"type", 2}, {"val", "x"}}) << false << false;
    QTest::newRow("bytes") << make<BytesConfigParameter>("b", QByteArray()) << true << true;
    QTest::newRow("double in range") << make<DoubleConfigParameter>("d", qMakePair(0.5, 1.5), 1.5) << true << true;
    // The upper bound has no generous tolerance: 0.0000001 above 1.5 is already out of range.
    QTest::newRow("double past range") << make<DoubleConfigParameter>("d", qMakePair(0.5, 1.5), 1.5000001) << true << false;
    // With no keys there is nothing to choose from, so the parameter itself is invalid. An unknown
    // key among existing ones, two rows below, spoils just the value.
    QTest::newRow("key/value without keys") << make<KeyValConfigParameter>("parity", QVariantMap(), "ODD") << false << false;
    QTest::newRow("key/value selected") << make<KeyValConfigParameter>("parity", parityKeys, "ODD") << true << true;
    QTest::newRow("key/value unknown key") << make<KeyValConfigParameter>("parity", parityKeys, "NONE") << true << false;
    // A map without "type" reads as type 0, which makes even a named bytes parameter invalid.
    QTest::newRow("type 0 after reading {}") << parsed(make<BytesConfigParameter>("b", "x"), {}) << false << false;
    QTest::newRow("type 8") << parsed(make<IntConfigParameter<int>>("i"), {{"type", 8}}) << false << false;
    // A name isn't enough for a group; it also needs a member.
    QTest::newRow("empty group") << make<ConfigParametresGroup>("g") << false << false;
}

void TestConfigParams::validity()
{
    QFETCH(ConfigParameterPtr, parameter);
    QFETCH(bool, valid);
    QFETCH(bool, valueValid);
    QCOMPARE(parameter->isValid(), valid);
    QCOMPARE(parameter->valueIsValid(), valueValid);
    // Reading never changes the name.
    const QString name = parameter->name();
    parameter->clone()->parseMap({});
    QCOMPARE(parameter->name(), name);
}

// Each numeric conversion has two columns, the returned number and the ok flag. A failed
// conversion still returns a defined number, which the rows pin as well: 2.9 as int gives 2 with
// ok false.
void TestConfigParams::conversions_data()
{
    QTest::addColumn<ConfigParameterPtr>("parameter");
    QTest::addColumn<int>("asInt");
    QTest::addColumn<bool>("intOk");
    QTest::addColumn<qlonglong>("asLongLong");
    QTest::addColumn<bool>("longLongOk");
    QTest::addColumn<double>("asDouble");
    QTest::addColumn<bool>("doubleOk");
    QTest::addColumn<QString>("asString");
    QTest::addColumn<QVariant>("asVariant");

    QTest::newRow("int") << make<IntConfigParameter<int>>("i", QList<int>{}, -7)
                         << -7 << true << -7LL << true << -7.0 << true << "-7" << QVariant(-7);
    // Conversions don't consult the range: 9 lies outside 1 to 2 and still converts with ok true.
    QTest::newRow("int out of its range converts") << intRange("i", 1, 2, 9)
                                                   << 9 << true << 9LL << true << 9.0 << true << "9" << QVariant(9);
    // 2147483648 is one more than the largest int. toInt reports failure and returns the wrapped
    // value -2147483648, while the 64-bit and double conversions succeed.
    QTest::newRow("long long beyond int") << make<IntConfigParameter<long long>>("l", QList<long long>{}, 2147483648LL)
                                          << int(-2147483648LL) << false << 2147483648LL << true << 2147483648.0 << true
                                          << "2147483648" << QVariant(2147483648LL);
    QTest::newRow("long long small") << make<IntConfigParameter<long long>>("l", QList<long long>{}, -5LL)
                                     << -5 << true << -5LL << true << -5.0 << true << "-5" << QVariant(-5LL);
    QTest::newRow("string number") << make<StringConfigParameter>("s", "115200")
                                   << 115200 << true << 115200LL << true << 115200.0 << true << "115200" << QVariant("115200");
    QTest::newRow("string text") << make<StringConfigParameter>("s", "COM1")
                                 << 0 << false << 0LL << false << 0.0 << false << "COM1" << QVariant("COM1");
    // The string and variant forms of bytes are Base64: 0x01 0x02 becomes "AQI=". The variant
    // holds that text as a QByteArray, not the raw bytes.
    QTest::newRow("bytes") << make<BytesConfigParameter>("b", QByteArray("\x01\x02", 2))
                           << 0 << false << 0LL << false << 0.0 << false << "AQI=" << QVariant(QByteArray("AQI="));
    // Numbers are read from the raw bytes, not from the Base64 text: "42" gives 42, although its
    // string form is "NDI=".
    QTest::newRow("bytes digits") << make<BytesConfigParameter>("b", QByteArray("42"))
                                  << 42 << true << 42LL << true << 42.0 << true << "NDI=" << QVariant(QByteArray("NDI="));
    // A double going to an integer is cut toward zero and flagged as not ok, so 2.9 gives 2 and,
    // in the next row, -2.9 gives -2.
    QTest::newRow("double positive") << make<DoubleConfigParameter>("d", 2.9)
                                     << 2 << false << 2LL << false << 2.9 << true << "2.9" << QVariant(2.9);
    QTest::newRow("double negative") << make<DoubleConfigParameter>("d", -2.9)
                                     << -2 << false << -2LL << false << -2.9 << true << "-2.9" << QVariant(-2.9);
    // A double too large for the integer type gives that type's maximum instead of wrapping.
    QTest::newRow("double huge") << make<DoubleConfigParameter>("d", 1e300)
                                 << std::numeric_limits<int>::max() << false << std::numeric_limits<qlonglong>::max()
                                 << false << 1e300 << true << "1e+300" << QVariant(1e300);
    // The text form keeps six significant digits, so 1234567 becomes "1.23457e+06". The integer
    // results are exact here, yet ok stays false even for a whole double.
    QTest::newRow("double six digits") << make<DoubleConfigParameter>("d", 1234567.0)
                                       << 1234567 << false << 1234567LL << false << 1234567.0 << true << "1.23457e+06"
                                       << QVariant(1234567.0);
    QTest::newRow("key/value selected") << make<KeyValConfigParameter>("p", parityKeys, "ODD")
                                        << 3 << true << 3LL << true << 3.0 << true << "3" << QVariant(3);
    // An unknown key yields a null string and an invalid variant, not merely empty ones; the test
    // function checks the difference.
    QTest::newRow("key/value unknown key") << make<KeyValConfigParameter>("p", parityKeys, "NONE")
                                           << 0 << false << 0LL << false << 0.0 << false << QString() << QVariant();
    // An invalid parameter refuses every conversion, even though it holds the value 5.
    QTest::newRow("invalid: no name") << make<IntConfigParameter<int>>(QString(), QList<int>{}, 5)
                                      << 0 << false << 0LL << false << 0.0 << false << QString() << QVariant();
    // The typed pointer is needed for addParameter; ConfigParameterPtr takes ownership when the
    // row is written.
    ConfigParametresGroup *group = new ConfigParametresGroup("g");
    group->addParameter(make<IntConfigParameter<int>>("i", QList<int>{}, 5));
    QTest::newRow("group") << ConfigParameterPtr(group)
                           << 0 << false << 0LL << false << 0.0 << false << QString() << QVariant();
}

void TestConfigParams::conversions()
{
    QFETCH(ConfigParameterPtr, parameter);
    QFETCH(int, asInt);
    QFETCH(bool, intOk);
    QFETCH(qlonglong, asLongLong);
    QFETCH(bool, longLongOk);
    QFETCH(double, asDouble);
    QFETCH(bool, doubleOk);
    QFETCH(QString, asString);
    QFETCH(QVariant, asVariant);

    // The flag starts as the opposite of what is expected, so a conversion that never writes it
    // fails the check.
    bool ok = !intOk;
    QCOMPARE(parameter->toInt(&ok), asInt);
    QCOMPARE(ok, intOk);
    ok = !longLongOk;
    QCOMPARE(parameter->toLongLong(&ok), asLongLong);
    QCOMPARE(ok, longLongOk);
    ok = !doubleOk;
    QCOMPARE(parameter->toDouble(&ok), asDouble);
    QCOMPARE(ok, doubleOk);
    // The flag is optional, and the result must be the same without it.
    QCOMPARE(parameter->toInt(nullptr), asInt);
    QCOMPARE(parameter->toString(), asString);
    // QString compares null and empty as equal, so the line above can't tell them apart.
    QCOMPARE(parameter->toString().isNull(), asString.isNull());
    QCOMPARE(parameter->valueToVariant(), asVariant);
    // QVariant may convert between number types when comparing, so an int 5 could pass for a long
    // long 5. The type is checked on its own.
    QCOMPARE(parameter->valueToVariant().userType(), asVariant.userType());
    // Bytes are the exception: toByteArray returns the raw value there, not the Base64 text. Every
    // other class gives the UTF-8 of toString, or an empty array when that string is null.
    if (auto bytes = parameter.dynamicCast<BytesConfigParameter>())
        QCOMPARE(parameter->toByteArray(), bytes->value());
    else
        QCOMPARE(parameter->toByteArray(), asString.isNull() ? QByteArray() : asString.toUtf8());
}

// Expected maps are complete, so a row also proves what is left out: constraints that were never
// set, and empty strings or bytes.
void TestConfigParams::mapForm_data()
{
    QTest::addColumn<ConfigParameterPtr>("parameter");
    QTest::addColumn<QVariantMap>("map");

    // Integers are written as text, and 0 is still written; only doubles go out as numbers.
    QTest::newRow("int default") << make<IntConfigParameter<int>>("i") << QVariantMap{{"type", 2}, {"val", "0"}};
    auto constrained = new IntConfigParameter<int>("i", {9600, 115200}, 9600);
    constrained->setRange(qMakePair(1, 200000));
    QTest::newRow("int constrained") << ConfigParameterPtr(constrained)
                                     << QVariantMap{{"type", 2}, {"val", "9600"},
                                                    {"range", QVariantMap{{"f", "1"}, {"t", "200000"}}},
                                                    {"enum", QVariantList{"9600", "115200"}}};
    // A double can't hold this number exactly, so as a JSON number it could lose its last digits.
    // As text it survives the round trip below.
    QTest::newRow("long long full range") << make<IntConfigParameter<long long>>("l", QList<long long>{}, -9223372036854775807LL)
                                          << QVariantMap{{"type", 3}, {"val", "-9223372036854775807"}};
    // The bounds are the smallest 64-bit value and 2^32, both outside the int range, so bounds
    // need the full width just as values do.
    auto llRange = new IntConfigParameter<long long>("l", {}, 5);
    llRange->setRange(qMakePair(std::numeric_limits<long long>::min(), 4294967296LL));
    QTest::newRow("long long range") << ConfigParameterPtr(llRange)
                                     << QVariantMap{{"type", 3}, {"val", "5"},
                                                    {"range", QVariantMap{{"f", "-9223372036854775808"}, {"t", "4294967296"}}}};
    QTest::newRow("string empty") << make<StringConfigParameter>("s", QString()) << QVariantMap{{"type", 4}};
    QTest::newRow("string with list") << make<StringConfigParameter>("s", QStringList{"COM1", "COM2"}, "COM2")
                                      << QVariantMap{{"type", 4}, {"val", "COM2"}, {"enum", QVariantList{"COM1", "COM2"}}};
    QTest::newRow("bytes") << make<BytesConfigParameter>("b", QByteArray("\x01\x02", 2))
                           << QVariantMap{{"type", 5}, {"val", "AQI="}};
    QTest::newRow("bytes empty") << make<BytesConfigParameter>("b", QByteArray()) << QVariantMap{{"type", 5}};
    QTest::newRow("double default range") << make<DoubleConfigParameter>("d", 0.25) << QVariantMap{{"type", 6}, {"val", 0.25}};
    QTest::newRow("double range") << make<DoubleConfigParameter>("d", qMakePair(0.5, 1.5), 1.0)
                                  << QVariantMap{{"type", 6}, {"val", 1.0}, {"range", QVariantMap{{"f", 0.5}, {"t", 1.5}}}};
    // The chosen key is stored, not its number 3, and "enum" is a map here where the other classes
    // write a list.
    QTest::newRow("key/value") << make<KeyValConfigParameter>("p", parityKeys, "ODD")
                               << QVariantMap{{"type", 7}, {"key", "ODD"}, {"enum", parityKeys}};
}

void TestConfigParams::mapForm()
{
    QFETCH(ConfigParameterPtr, parameter);
    QFETCH(QVariantMap, map);
    QCOMPARE(parameter->toMap(), map);

    // Read back into a fresh parameter of the same class, directly and
    // through JSON text: same map form, equal parameter, same validity.
    for (const QVariantMap &stored : {map, viaJson(map)}) {
        ConfigParameterPtr back = parameter->clone();
        // Wipes the clone's validity first, so that a match afterwards must come from the stored
        // map and not from what clone copied.
        back->parseMap({{"type", 0}});
        QVERIFY(!back->isValid());
        back->parseMap(stored);
        QCOMPARE(back->toMap(), map);
        QCOMPARE(back->valueIsValid(), parameter->valueIsValid());
        QCOMPARE(back->toString(), parameter->toString());
    }
}

// "written" is the map form after reading, and "warnings" is the number of malformed entries that
// must be reported. Absent entries fall back to a default silently; unreadable ones fall back with
// a warning.
void TestConfigParams::reading_data()
{
    QTest::addColumn<ConfigParameterPtr>("parameter");
    QTest::addColumn<QVariantMap>("input");
    QTest::addColumn<QVariantMap>("written");
    QTest::addColumn<int>("warnings");

    // Value and allowed list both start with 7. No expected map below contains it, so the rows
    // also show that parseMap clears old state instead of merging into it.
    const auto intP = [] { return make<IntConfigParameter<int>>("i", QList<int>{7}, 7); };
    const auto llP = [] { return make<IntConfigParameter<long long>>("l", QList<long long>{7}, 7); };
    QTest::newRow("int from type only") << intP() << QVariantMap{{"type", 2}} << QVariantMap{{"type", 2}, {"val", "0"}} << 0;
    // Whole doubles, as JSON may deliver them, are accepted for both the type and the value.
    QTest::newRow("int from JSON number") << intP() << QVariantMap{{"type", 2.0}, {"val", 12.0}}
                                          << QVariantMap{{"type", 2}, {"val", "12"}} << 0;
    // A missing upper bound reads as 0 and counts as absent, not malformed, hence no warning.
    QTest::newRow("long long only lower bound") << llP() << QVariantMap{{"type", 3}, {"val", "5"}, {"range", QVariantMap{{"f", "1"}}}}
                                                << QVariantMap{{"type", 3}, {"val", "5"}, {"range", QVariantMap{{"f", "1"}, {"t", "0"}}}}
                                                << 0;
    // The leading digits aren't salvaged: "12abc" gives 0, not 12.
    QTest::newRow("int letters refused") << intP() << QVariantMap{{"type", 2}, {"val", "12abc"}}
                                         << QVariantMap{{"type", 2}, {"val", "0"}} << 1;
    // 4294967297 is 2^32 + 1 and would turn into 1 if it were cut to 32 bits. The expected 0 shows
    // that it is refused instead.
    QTest::newRow("int beyond 32 bits refused") << intP() << QVariantMap{{"type", 2}, {"val", "4294967297"}}
                                                << QVariantMap{{"type", 2}, {"val", "0"}} << 1;
    QTest::newRow("int fraction refused") << intP() << QVariantMap{{"type", 2}, {"val", 2.5}}
                                          << QVariantMap{{"type", 2}, {"val", "0"}} << 1;
    // Just the unreadable bound falls back to 0; the value and the other bound are kept.
    QTest::newRow("int bound beyond 32 bits") << intP() << QVariantMap{{"type", 2}, {"val", "1"}, {"range", QVariantMap{{"f", "1"}, {"t", "4294967297"}}}}
                                              << QVariantMap{{"type", 2}, {"val", "1"}, {"range", QVariantMap{{"f", "1"}, {"t", "0"}}}}
                                              << 1;
    // The bad item is dropped and the items on either side stay in the list.
    QTest::newRow("int enum item refused") << intP() << QVariantMap{{"type", 2}, {"val", "3"}, {"enum", QVariantList{"1", "x", "3"}}}
                                           << QVariantMap{{"type", 2}, {"val", "3"}, {"enum", QVariantList{"1", "3"}}} << 1;
    QTest::newRow("double text refused") << make<DoubleConfigParameter>("d", 4.0) << QVariantMap{{"type", 6}, {"val", "fast"}}
                                         << QVariantMap{{"type", 6}, {"val", 0.0}} << 1;
    QTest::newRow("double from text") << make<DoubleConfigParameter>("d", 4.0) << QVariantMap{{"type", 6}, {"val", "0.5"}}
                                      << QVariantMap{{"type", 6}, {"val", 0.5}} << 0;
    // The character * isn't in the Base64 alphabet. The whole value is refused, not decoded in
    // part, so the bytes end up empty and "val" isn't written.
    QTest::newRow("bytes bad base64 refused") << make<BytesConfigParameter>("b", QByteArray("x")) << QVariantMap{{"type", 5}, {"val", "AQ*I"}}
                                              << QVariantMap{{"type", 5}} << 1;
    // The key outlives the refused enum. Without keys the parameter is invalid, yet its own toMap
    // still writes it; skipping invalid members is left to the group.
    QTest::newRow("key/value enum not a map") << make<KeyValConfigParameter>("p", parityKeys, "ODD")
                                              << QVariantMap{{"type", 7}, {"key", "ODD"}, {"enum", "EVEN"}}
                                              << QVariantMap{{"type", 7}, {"key", "ODD"}} << 1;
    // The foreign type number is kept and written back, but the value is still read as a string,
    // so "y" draws no warning under the int type.
    QTest::newRow("string keeps class under type 2") << make<StringConfigParameter>("s", "x") << QVariantMap{{"type", 2}, {"val", "y"}}
                                                     << QVariantMap{{"type", 2}, {"val", "y"}} << 0;
}

void TestConfigParams::reading()
{
    QFETCH(ConfigParameterPtr, parameter);
    QFETCH(QVariantMap, input);
    QFETCH(QVariantMap, written);
    QFETCH(int, warnings);
    // Expectations must be set up before parseMap runs. One call covers one message, and Qt Test
    // fails the test if an expected message never arrives.
    for (int i = 0; i < warnings; ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("malformed"));
    parameter->parseMap(input);
    QCOMPARE(parameter->toMap(), written);
    QCOMPARE(parameter->name().isEmpty(), false);
}

// Equality of doubles allows a small error: a difference of 1e-13 at 1.0 is ignored, one of 1e-11
// is not. Against zero even 1e-300 counts as different.
void TestConfigParams::doubleEquality_data()
{
    QTest::addColumn<double>("a");
    QTest::addColumn<double>("b");
    QTest::addColumn<bool>("equal");
    QTest::newRow("1e-13 apart") << 1.0 << 1.0 + 1e-13 << true;
    QTest::newRow("1e-11 apart") << 1.0 << 1.0 + 1e-11 << false;
    QTest::newRow("zero and tiny") << 0.0 << 1e-300 << false;
    QTest::newRow("zeros") << 0.0 << 0.0 << true;
}

void TestConfigParams::doubleEquality()
{
    QFETCH(double, a);
    QFETCH(double, b);
    QFETCH(bool, equal);
    QCOMPARE(DoubleConfigParameter("d", a) == DoubleConfigParameter("d", b), equal);
    QCOMPARE(DoubleConfigParameter("d", a) != DoubleConfigParameter("d", b), !equal);
    // The same value under another name is not equal, so the name takes part in the comparison.
    QVERIFY(DoubleConfigParameter("d", a) != DoubleConfigParameter("e", a));
}

void TestConfigParams::groupMembership()
{
    ConfigParametresGroup group("port");
    QVERIFY(!group.addParameter(ConfigParameterPtr()));
    QVERIFY(!group.addParameter(make<StringConfigParameter>(QString(), "x")));
    // A key/value parameter without keys is invalid, and addParameter refuses it just as it
    // refuses a null pointer or a nameless parameter. A refused call leaves the group empty, as
    // the next checks show.
    QVERIFY(!group.addParameter(make<KeyValConfigParameter>("parity")));
    QVERIFY(group.parameters().isEmpty());
    QVERIFY(!group.isValid());
    QVERIFY(group.toMap().isEmpty());

    QVERIFY(group.addParameter(make<StringConfigParameter>("name", "COM1")));
    // Adding under a name already present replaces the member and still returns true.
    QVERIFY(group.addParameter(make<StringConfigParameter>("name", "COM2")));
    QCOMPARE(group.parameters().size(), 1);
    QCOMPARE(group["name"]->toString(), QStringLiteral("COM2"));
    // Looking up a missing name gives a null pointer. The contains check comes afterwards, so it
    // also shows that the lookup didn't insert an entry.
    QVERIFY(group["missing"].isNull());
    QVERIFY(!group.contains("missing"));
    QVERIFY(group.isValid());
    QVERIFY(!ConfigParametresGroup().isValid());
}

void TestConfigParams::groupCopiesAndSharing()
{
    ConfigParametresGroup source("port");
    // The concrete pointer type is kept because setValue belongs to the concrete class. The group
    // stores the same object, not a copy.
    auto baud = QSharedPointer<IntConfigParameter<int>>::create("baud", QList<int>{9600, 115200}, 9600);
    QVERIFY(source.addParameter(baud));

    // Holders share the member with the group.
    baud->setValue(115200);
    QCOMPARE(source["baud"]->toInt(), 115200);
    source.parameters().value("baud").staticCast<IntConfigParameter<int>>()->setValue(9600);
    QCOMPARE(baud->value(), 9600);

    // Copies, assignments and clones do not.
    ConfigParametresGroup copy(source);
    ConfigParametresGroup assigned;
    assigned = source;
    const ConfigParameterPtr cloned = source.clone();
    // Changed only after all three copies were taken, while the member held 9600. A copy that
    // still shared the member would now read 115200.
    baud->setValue(115200);
    QCOMPARE(copy["baud"]->toInt(), 9600);
    QCOMPARE(assigned["baud"]->toInt(), 9600);
    QCOMPARE(cloned.staticCast<ConfigParametresGroup>()->operator[]("baud")->toInt(), 9600);
    QCOMPARE(assigned.name(), QStringLiteral("port"));

    // Equality looks at type and name only.
    QVERIFY(copy == source);
    QVERIFY(ConfigParametresGroup("port") == source);
    QVERIFY(ConfigParametresGroup("other") != source);

    // Assigning a group to itself keeps its members.
    ConfigParametresGroup &self = copy;
    // An assignment that cleared the target before copying would lose the member here.
    copy = self;
    QCOMPARE(copy["baud"]->toInt(), 9600);

    ConfigParametresGroup moved(std::move(copy));
    QCOMPARE(moved["baud"]->toInt(), 9600);
    // The moved-from group must be left without a name, which also makes it invalid until it is
    // set up again.
    QVERIFY(copy.name().isEmpty());
}

void TestConfigParams::groupMapForm()
{
    ConfigParametresGroup group("port");
    group.addParameter(make<IntConfigParameter<int>>("a", QList<int>{}, 5));
    group.addParameter(make<StringConfigParameter>("b", "x"));
    // The pointer is kept so that the member can be changed after the group has accepted it.
    const ConfigParameterPtr later = make<KeyValConfigParameter>("c", parityKeys, "EVEN");
    group.addParameter(later);
    ConfigParametresGroup inner("inner");
    // The length is given because the first byte is zero; without it the array would end there and
    // be empty.
    inner.addParameter(make<BytesConfigParameter>("key", QByteArray("\x00\xff", 2)));
    inner.addParameter(make<DoubleConfigParameter>("ratio", qMakePair(0.0, 1.0), 0.5));
    // The group on the stack can't be owned by a shared pointer, so a clone goes in. Nested groups
    // are written as type 1, with their own map under "val".
    group.addParameter(inner.clone());

    QVariantMap expected{{"a", QVariantMap{{"type", 2}, {"val", "5"}}},
                         {"b", QVariantMap{{"type", 4}, {"val", "x"}}},
                         {"c", QVariantMap{{"type", 7}, {"key", "EVEN"}, {"enum", parityKeys}}},
                         {"inner", QVariantMap{{"type", 1}, {"val", inner.toMap()}}}};
    QCOMPARE(group.toMap(), expected);

    // A member made invalid after adding is left out of the map form.
    later.staticCast<KeyValConfigParameter>()->setEnumerated(QVariantMap());
    expected.remove("c");
    QCOMPARE(group.toMap(), expected);

    // Round trip through JSON text, nested group included.
    ConfigParametresGroup back("port");
    // Reading replaces the members and doesn't merge, so this one has to be gone afterwards.
    back.addParameter(make<StringConfigParameter>("stale", "gone"));
    back.parseMap(viaJson(group.toMap()));
    QVERIFY(!back.contains("stale"));
    QCOMPARE(back.toMap(), expected);
    // The group picks the class of each new member from its type number: 2 gives the int
    // parameter, 4 the string and 1 a nested group.
    QVERIFY(back["a"].dynamicCast<IntConfigParameter<int>>());
    QVERIFY(back["b"].dynamicCast<StringConfigParameter>());
    const auto innerBack = back["inner"].dynamicCast<ConfigParametresGroup>();
    QVERIFY(innerBack);
    // A group's map doesn't contain its own name. The nested group gets it from the key it was
    // stored under.
    QCOMPARE(innerBack->name(), QStringLiteral("inner"));
    QCOMPARE(innerBack->operator[]("key")->toByteArray(), QByteArray("\x00\xff", 2));
    QCOMPARE(innerBack->operator[]("ratio").staticCast<DoubleConfigParameter>()->range(), qMakePair(0.0, 1.0));
}

void TestConfigParams::groupReadsWrongEntries()
{
    ConfigParametresGroup group("port");
    // The dot must match line breaks too, since the message may spread the entry over several
    // lines before it reaches "type".
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^WRONG CONFIG PARAMETER .*\"type\": 9", QRegularExpression::DotMatchesEverythingOption));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^WRONG CONFIG PARAMETER "));
    group.parseMap({{"a", QVariantMap{{"type", 2}, {"val", "7"}}},
                    {"b", QVariantMap{{"type", 9}}},
                    {"c", "not a map"},
                    {"d", QVariantMap{{"type", 7}, {"key", "X"}}}});
    // Unknown type 9 and the entry that isn't a map are dropped, one warning each. "d" has a known
    // type but no keys; reading keeps such an invalid member, whereas addParameter would refuse
    // it.
    QCOMPARE(group.parameters().keys(), (QStringList{"a", "d"}));
    QCOMPARE(group["a"]->toInt(), 7);
    // Invalid members are kept but not written.
    QVERIFY(!group["d"]->isValid());
    QCOMPARE(group.toMap().keys(), QStringList{"a"});
    QCOMPARE(group.name(), QStringLiteral("port"));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include has to follow
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestConfigParams)
#include "tst_configparams.moc"
