// Value records shared by the server's layers: the cashier, the request
// login data and the cabinet records with their map forms.

#include "records/cashboxdata.h"
#include "records/cashier.h"
#include "records/logindata.h"
#include "records/ofddata.h"
#include "records/timezonedata.h"

#include <QtTest>
#include <QCryptographicHash>
#include <QJsonDocument>

// Checks the value records through their public calls: what their defaults are, which map keys
// they read and write, how texts are trimmed or cut, and which fields count in a comparison. Most
// slots are fed by a _data slot whose columns they fetch by name, so a new case is usually one
// more row. cabinetMaps() sends a map through the record class chosen by its `kind` column and
// compares what comes out. No state is shared between slots; each builds its own records.
class TestRecords : public QObject
{
    Q_OBJECT

private slots:
    // A default cashier and one made from a map differ: the first has the INN of twelve zeros and
    // is not valid, the second has just what the map gave.
    void cashierDefaultsAndMaps()
    {
        const Cashier none;
        QVERIFY(!none.isValid());
        QCOMPARE(none.inn(), QStringLiteral("000000000000"));
        QCOMPARE(none.toMap(), (QVariantMap{{"inn", "000000000000"}}));

        // A name alone makes a cashier valid. The absent INN stays empty instead of becoming
        // zeros, and toMap() leaves it out again.
        const Cashier automat(QVariantMap{{"nm", "AUTOMAT"}});
        QVERIFY(automat.isValid());
        QCOMPARE(automat.inn(), QString());
        QCOMPARE(automat.toMap(), (QVariantMap{{"nm", "AUTOMAT"}}));
        // The braces matter: with round brackets this line would declare a function.
        const Cashier empty{QVariantMap()};
        QCOMPARE(empty.name(), QString());
        QCOMPARE(empty.inn(), QString());

        // Same name, another INN: another cashier.
        QVERIFY(Cashier("Ivanova", Cashier::NO_INN) != Cashier("Ivanova", "771234567890"));

        // The second element, 5, is not a map. It is not skipped but gives a cashier with empty
        // fields, so the list keeps its length and positions.
        const QVariantMap list{{"cashiers", QVariantList{QVariantMap{{"nm", "A"}, {"inn", "1"}}, 5}}};
        const QList<Cashier> cashiers = cashiersFromMap(list);
        QCOMPARE(cashiers.size(), 2);
        QCOMPARE(cashiers.at(0), Cashier("A", "1"));
        QCOMPARE(cashiers.at(1), Cashier(QString(), QString()));
        QVERIFY(cashiersFromMap(QVariantMap()).isEmpty());
    }

    // A cabinet of -1 means that the cashier has none; the same -1 comes out as text when the
    // parameter gives nothing either.
    void loginCabinet_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<qint64>("cashierCabinet");
        QTest::addColumn<QString>("expected");
        QTest::newRow("cashier's cabinet without parameter") << QString() << qint64(4711) << "4711";
        QTest::newRow("no cashier record") << QString() << qint64(-1) << "-1";
        QTest::newRow("empty parameter counts as absent") << "" << qint64(-1) << "-1";
        QTest::newRow("parameter without cashier cabinet") << "12" << qint64(-1) << "12";
        // An authenticated cashier cannot name another cabinet.
        QTest::newRow("cashier's cabinet wins") << "99" << qint64(4711) << "4711";
    }

    // cabinetId() is worked out from two sources: the cashier's cabinet if it has one, else the
    // parameter unless empty, else "-1". So "12" with -1 gives "12", while "99" with 4711 gives
    // "4711".
    void loginCabinet()
    {
        QFETCH(QString, given);
        QFETCH(qint64, cashierCabinet);
        QFETCH(QString, expected);
        LoginData login;
        login.setCabinetId(given);
        CashierData cashier;
        cashier.setIdCabinet(cashierCabinet);
        login.setCashierData(cashier);
        QCOMPARE(login.cabinetId(), expected);
    }

    // Covers the trimming setters, then comparison, move and swap. `brief` starts as true and
    // serves below to tell the two objects apart.
    void loginValue()
    {
        LoginData login;
        QVERIFY(login.brief());
        login.setInn("  7701234567 ");
        QCOMPARE(login.inn(), QStringLiteral("7701234567"));
        login.setClientId(" c1 ");
        QCOMPARE(login.clientId(), QStringLiteral("c1"));

        LoginData other = login;
        QVERIFY(other == login);
        // Only `brief` is changed, so the comparison after it fails if operator== passes over that
        // field.
        other.setBrief(false);
        QVERIFY(other != login);

        LoginData moved(std::move(other));
        QCOMPARE(moved.clientId(), QStringLiteral("c1"));
        // Reading a moved-from object is intended here: the record promises a null client id after
        // a move, which is more than the language does.
        QVERIFY(other.clientId().isNull());
        // `moved` has brief false from `other` and `login` still has true, so the two checks below
        // hold only if the values really changed places.
        moved.swap(login);
        QVERIFY(moved.brief());
        QVERIFY(!login.brief());
    }

    void terminalSpellings_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("control");
        QTest::newRow("plain") << "demo-terminal" << "demo-terminal" << false;
        QTest::newRow("trailing blank") << "demo-terminal " << "demo-terminal" << false;
        QTest::newRow("leading blank") << " demo-terminal" << "demo-terminal" << false;
        QTest::newRow("tab") << "demo-terminal\t" << "demo-terminal" << false;
        QTest::newRow("line ends") << "\r\ndemo-terminal\n" << "demo-terminal" << false;
        // The literal is split because a hex escape takes every hex digit after it: unsplit, the
        // "de" of "demo" would become part of \x01. Below, "\x01terminal" needs no split, as "t"
        // is no hex digit.
        QTest::newRow("controls around") << QString::fromLatin1("\x01" "demo-terminal\x7f") << "demo-terminal" << false;
        QTest::newRow("no-break space") << QString::fromUtf8("\u00a0demo-terminal") << "demo-terminal" << false;
        QTest::newRow("blank inside stays") << "demo terminal" << "demo terminal" << false;
        QTest::newRow("control inside") << QString::fromLatin1("demo\x01terminal") << "demo\x01terminal" << true;
        // Nothing is left after trimming; the tab was on the outside, so an empty id without a
        // control character is expected.
        QTest::newRow("only blanks") << " \t " << "" << false;
    }

    // One terminal, one identity: whatever surrounds the id is not part of
    // it, in the client id and the cabinet id alike; what stays inside is
    // told (a control character there is refused by the terminal check).
    void terminalSpellings()
    {
        QFETCH(QString, given);
        QFETCH(QString, id);
        QFETCH(bool, control);
        LoginData login;
        login.setClientId(given);
        login.setCabinetId(given);
        QCOMPARE(login.clientId(), id);
        // Looks at the parameter itself; cabinetId() would bring the cashier's cabinet into the
        // answer.
        QCOMPARE(login.requestedCabinetId(), id);
        // Asked about the id as stored, so control characters that stood around it no longer count
        // and only one inside gives true.
        QCOMPARE(LoginData::hasControlCharacter(login.clientId()), control);
    }

    // Map in, record, map out: one row per kind and case.
    void cabinetMaps_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QVariantMap>("in");
        QTest::addColumn<QVariantMap>("out");
        // An absent id is not written at all, while "deleted" and "name" are written even with
        // their default values.
        QTest::newRow("defaults") << "cabinet" << QVariantMap() << QVariantMap{{"deleted", false}, {"name", ""}};
        // Texts and numbers are converted: "12" becomes the number 12, and both "true" and 1
        // become true. A chId of 0 is written, unlike an id of 0 in the next case.
        QTest::newRow("common fields") << "cabinet"
                                       << QVariantMap{{"id", "12"}, {"name", "A"}, {"deleted", "true"}, {"blocked", 1},
                                                      {"chId", 0}}
                                       << QVariantMap{{"id", 12}, {"name", "A"}, {"deleted", true}, {"blocked", true},
                                                      {"chId", 0}};
        // "FALSE" in capitals and "0" are read as false. A false "blocked" is then left out,
        // although a false "deleted" is written.
        QTest::newRow("false texts, id 0 left out") << "cabinet"
                                                    << QVariantMap{{"id", 0}, {"deleted", "FALSE"}, {"blocked", "0"}}
                                                    << QVariantMap{{"deleted", false}, {"name", ""}};
        QTest::newRow("legal entity") << "juristic" << QVariantMap{{"id", 3}, {"idCabinet", 1}, {"inn", "77"}}
                                      << QVariantMap{{"id", 3}, {"deleted", false}, {"name", ""}, {"idCabinet", 1},
                                                     {"idKind", -1}, {"inn", "77"}, {"phone", ""}, {"email", ""}};
        // The model comes out as a text, "67", and not as the number 67.
        QTest::newRow("hardware, model as text") << "hardware" << QVariantMap{{"officialModel", "67"}}
                                                 << QVariantMap{{"deleted", false}, {"name", ""}, {"idHardwareType", -1},
                                                                {"officialModel", "67"}, {"officialName", ""},
                                                                {"officialVersion", ""}};
        QTest::newRow("terminal: serialNo wins over name") << "terminal"
                                                           << QVariantMap{{"name", "N"}, {"serialNo", "T1"}}
                                                           << QVariantMap{{"deleted", false}, {"idCabinet", -1},
                                                                          {"idHardware", -1}, {"guidHardware", ""},
                                                                          {"serialNo", "T1"}};
        QTest::newRow("terminal: name alone is no serial") << "terminal" << QVariantMap{{"name", "N"}}
                                                           << QVariantMap{{"deleted", false}, {"idCabinet", -1},
                                                                          {"idHardware", -1}, {"guidHardware", ""},
                                                                          {"serialNo", ""}};
        // The password hash goes through as given; setPassword(), tested in recordValues(), is
        // what computes one.
        QTest::newRow("cashier") << "cashier" << QVariantMap{{"id", 5}, {"phone", "100"}, {"pwd_hashMD5", "ab"}}
                                 << QVariantMap{{"id", 5}, {"deleted", false}, {"name", ""}, {"idCabinet", -1},
                                                {"inn", ""}, {"job", ""}, {"phone", "100"}, {"pwd_hashMD5", "ab"}};
        // The id inside "hardware" wins over "idHardware": 7, not 5. An INN of blanks and the name
        // are left out, and "0905" is hours and minutes without a separator. Here a false
        // "blocked" is written, unlike in the cabinet record.
        QTest::newRow("register") << "cashbox"
                                  << QVariantMap{{"idHardware", 5}, {"hardware", QVariantMap{{"id", 7}}},
                                                 {"autoCloseCicleAt", "0905"}, {"inn", "  "}, {"name", "ignored"},
                                                 {"idTimezone", 4}, {"lastRegDt", "2026-02-03"}, {"idCabinet", 2}}
                                  << QVariantMap{{"deleted", false}, {"blocked", false}, {"serialNo", ""},
                                                 {"idCabinet", 2}, {"idHardware", 7}, {"idTimezone", 4},
                                                 {"autoCloseCicleAt", "0905"}, {"lastRegDt", "2026-02-03"}};
        // The nested map wins even when it is empty, so the hardware id is -1 and not 5. "2x" is
        // no time and is left out, as is the absent cabinet, while the INN is written trimmed.
        QTest::newRow("register, nested hardware without id") << "cashbox"
                                  << QVariantMap{{"idHardware", 5}, {"hardware", QVariantMap{}}, {"inn", " 77 "},
                                                 {"autoCloseCicleAt", "2x"}}
                                  << QVariantMap{{"deleted", false}, {"blocked", false}, {"serialNo", ""},
                                                 {"idHardware", -1}, {"inn", "77"}};
        // The port is held to 16 bits: 65537 - 65536 = 1. The INN keeps its blanks here, unlike
        // the register's, and a map without checksUrl gives an empty one.
        QTest::newRow("operator, no checksUrl, port cut") << "ofd" << QVariantMap{{"inn", " 77 "}, {"port", 65537}}
                                  << QVariantMap{{"deleted", false}, {"name", ""}, {"inn", " 77 "}, {"shortName", ""},
                                                 {"host", ""}, {"port", 1}, {"checksUrl", ""}};
        // The absent deltaMsk is written as a null value instead of being left out, and chId is
        // not written.
        QTest::newRow("time zone") << "timezone" << QVariantMap{{"id", 2}, {"deltaUtc", 180}, {"chId", 4}}
                                   << QVariantMap{{"id", 2}, {"name", ""}, {"deltaUtc", 180}, {"deltaMsk", QVariant()}};
    }

    // A kind not named in the chain ends up as a TimezoneData, so a new kind needs its own branch
    // before the last one.
    void cabinetMaps()
    {
        QFETCH(QString, kind);
        QFETCH(QVariantMap, in);
        QFETCH(QVariantMap, out);
        QVariantMap got;
        if (kind == "cabinet")
            got = CabinetData(in).toMap();
        else if (kind == "juristic")
            got = JuristicData(in).toMap();
        else if (kind == "hardware")
            got = CbHwData(in).toMap();
        else if (kind == "terminal")
            got = ClientsData(in).toMap();
        else if (kind == "cashier")
            got = CashierData(in).toMap();
        else if (kind == "cashbox")
            got = CashboxData(in).toMap();
        else if (kind == "ofd")
            got = OfdData(in).toMap();
        else
            got = TimezoneData(in).toMap();
        // Compared as JSON text, which keeps the number 12 apart from the text "12" and shows a
        // null value as such. Map keys are sorted, so the order in which a row lists them does not
        // matter.
        QCOMPARE(QJsonDocument::fromVariant(got).toJson(QJsonDocument::Compact),
                 QJsonDocument::fromVariant(out).toJson(QJsonDocument::Compact));
    }

    void recordValues()
    {
        // setMap starts over: absent keys go back to their defaults.
        CashboxData box(QVariantMap{{"serialNo", "S"}, {"deleted", true}, {"autoCloseCicleAt", "2330"}});
        // The four digits are read as hours and minutes: "2330" is 23:30.
        QCOMPARE(box.autoCloseCicleAt(), QTime(23, 30));
        box.setMap(QVariantMap{{"serialNo", "S"}});
        QVERIFY(!box.isDeleted());
        QVERIFY(!box.autoCloseCicleAt().isValid());
        CashboxData other = box;
        QVERIFY(other == box);
        // Changing the copy must leave `box` as it was; the inequality also shows that the closing
        // time counts in the comparison.
        other.setAutoCloseCicleAt(QTime(1, 0));
        QVERIFY(other != box);
        box = other;
        QCOMPARE(box.autoCloseCicleAt(), QTime(1, 0));
        // Setting the id alone brings no model with it: the hardware's model stays at -1.
        box.setHardwareId(9);
        QCOMPARE(box.hardware().officialModel(), -1);
        // A default operator record has a checksUrl of its own, while one made from an empty map
        // has an empty one, so the two are not equal.
        QVERIFY(OfdData() != OfdData(QVariantMap()));
        QVERIFY(!OfdData().checksUrl().isEmpty());
        CabinetData flags;
        flags.setFlags(4);
        QVERIFY(flags != CabinetData());
        CashierData cashier;
        // The hash is the MD5 of the UTF-8 bytes, in hex. The password is Cyrillic on purpose of
        // the check: another encoding would give other bytes and another hash.
        cashier.setPassword(QStringLiteral("пароль"));
        QCOMPARE(cashier.passwordHash(), QString::fromLatin1(QCryptographicHash::hash(QStringLiteral("пароль").toUtf8(),
                                                                                        QCryptographicHash::Md5).toHex()));
    }

    void toCashier_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("job");
        QTest::addColumn<QString>("inn");
        QTest::addColumn<QString>("expectedName");
        QTest::addColumn<QString>("expectedInn");
        // The limit of 64 counts characters, not bytes: these 50 Cyrillic letters take 100 bytes
        // in UTF-8 and still fit.
        const QString n50 = QString(50, QChar(u'Н'));
        const QString n58 = QString(58, QChar(u'Ф'));
        const QString n70 = QString(70, QChar('x'));
        // An INN with any text is passed on untrimmed; only an empty or blank one, as in the next
        // row, is replaced by the zeros.
        QTest::newRow("INN with blanks kept") << "Ivanova" << "" << " 7701 " << "Ivanova" << " 7701 ";
        QTest::newRow("blank INN") << "Ivanova" << "" << "   " << "Ivanova" << "000000000000";
        QTest::newRow("cashier word left out") << " Ivanova " << "Кассир" << "" << "Ivanova" << "000000000000";
        // The word is recognised in any case of letters, and only when it is the whole job:
        // "Старший кассир" below is kept.
        QTest::newRow("capitals") << "Ivanova" << "КАССИР" << "" << "Ivanova" << "000000000000";
        QTest::newRow("other wording kept") << " Ivanova " << " Старший кассир " << "" << "Старший кассир Ivanova"
                                            << "000000000000";
        // A job of blanks counts as none, and then the name is passed on with its blanks; with a
        // real job both parts are trimmed.
        QTest::newRow("job of blanks: name as stored") << " Ivanova " << "  " << "" << " Ivanova " << "000000000000";
        QTest::newRow("70 characters, no job") << n70 << "" << "" << n70.left(64) << "000000000000";
        // The name has priority: cut to 64 characters it leaves no room, so the job is dropped
        // whole.
        QTest::newRow("70 characters, short job") << n70 << "Engineer" << "" << n70.left(64) << "000000000000";
        // The job gets what the name and the joining blank leave: 64 - 50 - 1 = 13 of its 20
        // characters.
        QTest::newRow("50 and 20") << n50 << QString(20, QChar('j')) << "" << QString(13, QChar('j')) + " " + n50
                                   << "000000000000";
        // 64 - 58 - 1 = 5, so the six-letter word loses its last letter. The shortened word stays
        // in front of the name, although the full word is left out for a short name.
        QTest::newRow("58 and the cashier word") << n58 << "Кассир" << "" << "Касси " + n58 << "000000000000";
    }

    void toCashier()
    {
        QFETCH(QString, name);
        QFETCH(QString, job);
        QFETCH(QString, inn);
        QFETCH(QString, expectedName);
        QFETCH(QString, expectedInn);
        CashierData data;
        data.setName(name);
        data.setJob(job);
        data.setInn(inn);
        const Cashier cashier = data.toCashier();
        QCOMPARE(cashier.name(), expectedName);
        QCOMPARE(cashier.inn(), expectedInn);
        // Holds for each row whatever its expected name, so a new row with a wrong expectation
        // cannot let a longer name through.
        QVERIFY(cashier.name().size() <= 64);
    }

    // A zone counts as set only with an id other than 1 and both offsets given. An offset of 0 is
    // a value: id 7 with deltaMsk 0 is not null, while id 7 without deltaMsk is.
    void timezoneNull_data()
    {
        QTest::addColumn<QVariantMap>("map");
        QTest::addColumn<bool>("isNull");
        QTest::newRow("default") << QVariantMap() << true;
        QTest::newRow("id 1") << QVariantMap{{"id", 1}, {"deltaUtc", 180}, {"deltaMsk", 0}} << true;
        QTest::newRow("id 7 both offsets") << QVariantMap{{"id", 7}, {"deltaUtc", 180}, {"deltaMsk", 0}} << false;
        QTest::newRow("id 7 no deltaMsk") << QVariantMap{{"id", 7}, {"deltaUtc", 180}} << true;
    }

    void timezoneNull()
    {
        QFETCH(QVariantMap, map);
        QFETCH(bool, isNull);
        QCOMPARE(TimezoneData(map).isNull(), isNull);
    }
};

// No application object is created, so the records tested here have to work without one.
QTEST_APPLESS_MAIN(TestRecords)
#include "tst_records.moc"
