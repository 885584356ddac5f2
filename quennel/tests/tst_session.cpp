/*
 * Checks AppSession as a plain value: loading it from a map and writing it back, the header maps
 * built from it, the predicates on its state, comparison, and the hardware hash. These tests work
 * on local sessions and need no network. One test uses the process-wide current session from many
 * threads and puts an empty one back at the end. The last test looks at what was registered before
 * any test code ran.
 */
#include "network/appsession.h"

#include "versions/appversionmanager.h"

#include "nalvexversion.h"

#include <QtConcurrent>
#include <QtTest>

using mgrapi::AppSession;

// Lets the flags type be stored in a QVariant, which addColumn and QFETCH need. It has to stand at
// global scope and before the first use.
Q_DECLARE_METATYPE(AppSession::SessionFlags)

class TestSession : public QObject
{
    Q_OBJECT
private slots:
    void setMap_data();
    void setMap();
    void toMapWritesOnlyWhatIsSet_data();
    void toMapWritesOnlyWhatIsSet();
    void mapRoundTrip();
    void headers();
    void predicates_data();
    void predicates();
    void equality();
    void hardwareHash_data();
    void hardwareHash();
    void currentSessionIsSharedAcrossThreads();
    void metatypeAndVersionRegisteredAtLoad();
};

void TestSession::setMap_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<qint64>("dealerId");
    QTest::addColumn<qint64>("userId");
    QTest::addColumn<AppSession::SessionFlags>("flags");

    const AppSession::SessionFlags none;
    // Ids that are missing become -1, the value for not set.
    QTest::newRow("empty") << QVariantMap() << qint64(-1) << qint64(-1) << none;
    QTest::newRow("ids as numbers") << QVariantMap{{"idDealer", 42}, {"idUser", 7.0}} << qint64(42) << qint64(7) << none;
    // This is one below the largest qint64. A conversion through double would round it to
    // 9223372036854775808, so the text has to be read as an integer directly.
    QTest::newRow("ids as text") << QVariantMap{{"idDealer", "9223372036854775806"}, {"idUser", "7"}}
                                 << qint64(9223372036854775806LL) << qint64(7) << none;
    // A key that is present but unreadable gives 0, while a missing key gives -1.
    QTest::newRow("id not a number") << QVariantMap{{"idDealer", "abc"}} << qint64(0) << qint64(-1) << none;
    QTest::newRow("both blocked") << QVariantMap{{"blockedDealer", true}, {"blockedUser", true}} << qint64(-1)
                                  << qint64(-1) << AppSession::SessionFlags(AppSession::BlockedDealer | AppSession::BlockedUser);
    // Neither the text nor the number 1 counts as a block; only a boolean true does.
    QTest::newRow("block as text is none") << QVariantMap{{"blockedDealer", "true"}, {"blockedUser", 1}}
                                           << qint64(-1) << qint64(-1) << none;
    // When the flags key is present it decides alone, so 0 removes the block set by the other key.
    QTest::newRow("flags replace blocks") << QVariantMap{{"blockedDealer", true}, {"flags", 0}} << qint64(-1)
                                          << qint64(-1) << none;
    // 0x12 is 0x10 plus 0x02, the bit of BlockedUser. The 0x10 bit has no name in these tests and
    // must still survive.
    QTest::newRow("other flag bits kept") << QVariantMap{{"flags", 0x12}} << qint64(-1) << qint64(-1)
                                          << AppSession::SessionFlags(0x12);
}

void TestSession::setMap()
{
    QFETCH(QVariantMap, map);
    QFETCH(qint64, dealerId);
    QFETCH(qint64, userId);
    QFETCH(AppSession::SessionFlags, flags);

    // Whatever the session held before is cleared, keys missing included.
    AppSession session;
    // Fills fields that the rows' maps do not mention, so a setMap that only overwrote the keys it
    // finds would fail below.
    session.setPassword("old secret");
    session.setDealerName("old dealer");
    session.setFlags(AppSession::BlockedUser);
    session.setCookies({QNetworkCookie("a", "b")});
    session.setMap(map);
    QCOMPARE(session.dealerId(), dealerId);
    QCOMPARE(session.userId(), userId);
    QCOMPARE(session.flags(), flags);
    QVERIFY(session.password().isEmpty());
    QVERIFY(session.dealerName().isEmpty());
    QVERIFY(session.cookies().isEmpty());
    // Building a session from the map must equal loading the map into a used one.
    QCOMPARE(AppSession(map), session);
}

void TestSession::toMapWritesOnlyWhatIsSet_data()
{
    QTest::addColumn<qint64>("dealerId");
    QTest::addColumn<QVariantMap>("expected");
    QTest::newRow("default") << qint64(-1) << QVariantMap();
    // Both -1 and 0 count as not set when writing, so a dealer id of 0 does not survive a round
    // trip and is read back as -1.
    QTest::newRow("dealer 0 left out") << qint64(0) << QVariantMap();
    // Ids are written as text, a form that setMap also reads.
    QTest::newRow("dealer as text") << qint64(42) << QVariantMap{{"idDealer", "42"}};
}

void TestSession::toMapWritesOnlyWhatIsSet()
{
    QFETCH(qint64, dealerId);
    QFETCH(QVariantMap, expected);
    AppSession session;
    session.setDealerId(dealerId);
    // Set in all rows and absent from all expected maps, since the dealer name is left out even
    // next to a valid id.
    session.setDealerName("never written");
    QCOMPARE(session.toMap(), expected);
}

void TestSession::mapRoundTrip()
{
    AppSession first;
    first.setLogin("u");
    first.setUserName("User Name");
    first.setPassword("p");
    first.setSessionId("0f8e9d2c-1111-2222-3333-444455556666");
    first.setAccessKindId("3");
    first.setDealerId(42);
    first.setDealerName("Dealer");
    first.setFlags(AppSession::BlockedUser);
    first.setUserId(7);
    first.setOwnSerial(1001);
    first.setHardwareHash(QString(64, 'a'));
    first.setCookies({QNetworkCookie("sid", "1")});

    const QVariantMap map = first.toMap();
    QCOMPARE(map.value("idUser"), QVariant("7"));
    QCOMPARE(map.value("serialNo"), QVariant("1001"));
    // Unlike the ids, the flags are written as a number; 2 is BlockedUser.
    QCOMPARE(map.value("flags"), QVariant(2));
    QVERIFY(!map.contains("nameDealer"));

    // Everything comes back but the dealer name and the cookies.
    AppSession second(map);
    // The sessions differ at first only in the dealer name and the cookies. Clearing those two in
    // the original makes them equal, which shows that the other fields came through the map.
    QVERIFY(second != first);
    first.setDealerName(QString());
    first.setCookies({});
    QCOMPARE(second, first);
}

void TestSession::headers()
{
    AppSession session;
    // Headers write ids that are not set as the text -1, where toMap leaves them out.
    QCOMPARE(session.sessionHeader(),
             (QVariantMap{{"idSession", ""}, {"idDealer", "-1"}, {"idUser", "-1"}}));
    const QVariantMap device = session.deviceHeader();
    QCOMPARE(device, (QVariantMap{{"serialNo", "-1"}, {"guidHardware", ""}, {"idHardSoft", 6}}));
    // Checked separately because QVariant comparison in Qt 5 converts between types, so the text 6
    // could pass as equal to the number 6.
    QCOMPARE(device.value("idHardSoft").userType(), int(QMetaType::Int));

    session.setDealerId(0);
    session.setUserId(7);
    session.setSessionId("s");
    session.setOwnSerial(1001);
    session.setHardwareHash("h");
    // A dealer id of 0 is sent as it is, although toMap would drop it.
    QCOMPARE(session.sessionHeader(), (QVariantMap{{"idSession", "s"}, {"idDealer", "0"}, {"idUser", "7"}}));
    QCOMPARE(session.deviceHeader().value("serialNo"), QVariant("1001"));
    QCOMPARE(AppSession::hardwareId(), 6);
    QCOMPARE(AppSession::moduleName(), QString("ostrevan"));
}

void TestSession::predicates_data()
{
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<bool>("loggined");
    QTest::addColumn<bool>("registrated");
    const QVariantMap logged{{"login", "u"}, {"password", "p"}, {"idSession", "s"}, {"idDealer", 42}, {"idUser", 7}};
    QVariantMap registered = logged;
    registered.insert("serialNo", "1001");
    registered.insert("guidHardware", "h");

    QTest::newRow("default") << QVariantMap() << false << false << false;
    // A user name with a password is enough, without the login key. Ready is not simply the
    // opposite of logged in: the rows with a missing id or password are neither.
    QTest::newRow("ready to log in") << QVariantMap{{"nameUser", "n"}, {"password", "p"}} << true << false << false;
    QTest::newRow("logged in") << logged << false << true << false;
    QVariantMap noDealer = logged;
    noDealer.insert("idDealer", -1);
    QTest::newRow("dealer -1") << noDealer << false << false << false;
    QVariantMap noUser = logged;
    noUser.remove("idUser");
    QTest::newRow("no user id") << noUser << false << false << false;
    // The session id and both ids are still there, but without a password the session does not
    // count as logged in.
    QVariantMap noPassword = logged;
    noPassword.remove("password");
    QTest::newRow("no password") << noPassword << false << false << false;
    QTest::newRow("registered") << registered << false << true << true;
    // The row above has already copied the map, so this removal affects only the next row. Losing
    // the hash ends the registration but not the login.
    registered.remove("guidHardware");
    QTest::newRow("no hardware hash") << registered << false << true << false;
}

void TestSession::predicates()
{
    QFETCH(QVariantMap, map);
    const AppSession session(map);
    QTEST(session.readyToLogin(), "ready");
    QTEST(session.isLoggined(), "loggined");
    QTEST(session.isRegistrated(), "registrated");
}

void TestSession::equality()
{
    AppSession a;
    a.setCookies({QNetworkCookie("a", "1"), QNetworkCookie("b", "2")});
    AppSession b = a;
    QVERIFY(a == b);
    // The same two cookies in another order make the sessions unequal, because the cookies are
    // compared as a list.
    b.setCookies({QNetworkCookie("b", "2"), QNetworkCookie("a", "1")});
    QVERIFY(a != b);
    b = a;
    b.setLogin("U");
    QVERIFY(a != b);
    // Only the new object is read afterwards; after the move nothing may rely on the contents of
    // b.
    AppSession moved(std::move(b));
    QCOMPARE(moved.login(), QString("U"));
    QCOMPARE(moved.cookies().size(), 2);
}

void TestSession::hardwareHash_data()
{
    QTest::addColumn<QByteArray>("machineId");
    QTest::addColumn<qint64>("dealerId");
    QTest::addColumn<qint64>("serial");
    QTest::addColumn<QString>("hash");
    QByteArray id;
    // The bytes run from 0 to 19, so the id begins with a zero byte. Code that treated it as a C
    // string would see it as empty and give the hash of the row above.
    for (int i = 0; i < 20; ++i)
        id.append(char(i));
    // The expected values are fixed text, so any change in how the id, the dealer and the serial
    // are combined shows up as a mismatch.
    QTest::newRow("empty id, defaults") << QByteArray() << qint64(-1) << qint64(-1)
                                        << "cdce0fe9cd0178a9a3a1250fd45f824040108fbe01f44c2d89d5ddc7070c3bdc";
    QTest::newRow("empty id, 42, 1001") << QByteArray() << qint64(42) << qint64(1001)
                                        << "e965146e170c1531844d572faae189b286155973b75ab045faa9af73b811c68b";
    QTest::newRow("20-byte id, 42, 1001") << id << qint64(42) << qint64(1001)
                                          << "79aed479a1508ac275e9a81c6ddd2d6abce18c1bb9bd9979020ffacc61f62a8f";
}

void TestSession::hardwareHash()
{
    QFETCH(QByteArray, machineId);
    QFETCH(qint64, dealerId);
    QFETCH(qint64, serial);
    QFETCH(QString, hash);
    AppSession session;
    // The hash is built from the dealer id and serial held by the session at that moment, so both
    // are set first.
    session.setDealerId(dealerId);
    session.setOwnSerial(serial);
    QCOMPARE(session.buildHardwareHash(machineId), hash);
    // The call both returns the hash and stores it in the session.
    QCOMPARE(session.hardwareHash(), hash);
}

void TestSession::currentSessionIsSharedAcrossThreads()
{
    AppSession::setCurrentSession(AppSession());
    // Writers on many threads replace the whole value; a reader never sees a
    // mix of two writers' fields.
    QVector<int> writers{1, 2, 3, 4, 5, 6, 7, 8};
    // Runs the function once for each of the 8 numbers on pool threads and waits for them all,
    // which makes 1600 replacements of the current session.
    QtConcurrent::blockingMap(writers, [](int n) {
        for (int i = 0; i < 200; ++i) {
            AppSession s;
            // Login and password get the same text, so a mixed value shows itself, for example as
            // login 3 with password 5. The session read back may belong to another writer, and
            // that is allowed.
            s.setLogin(QString::number(n));
            s.setPassword(QString::number(n));
            AppSession::setCurrentSession(s);
            const AppSession read = AppSession::currentSession();
            if (read.login() != read.password())
                qFatal("torn session");
        }
    });
    QVERIFY(!AppSession::currentSession().login().isEmpty());
    // The current session outlives this test, so the default value is put back.
    AppSession::setCurrentSession(AppSession());
    QCOMPARE(AppSession::currentSession(), AppSession());
}

void TestSession::metatypeAndVersionRegisteredAtLoad()
{
    // Looking up an unknown name gives 0, so this holds only if the full name with its namespace
    // leads to the id of the type.
    QCOMPARE(QMetaType::type("mgrapi::AppSession"), qMetaTypeId<AppSession>());
    const auto versions = brass::AppVersionManager::getVersions();
    // The test registers nothing itself; the entry has to be there already.
    QVERIFY(versions.contains("rorazuvoru"));
    const brass::AppVersion version = versions.value("rorazuvoru");
    QCOMPARE(version.version(), QString(NALVEX_VERSION));
    QVERIFY(version.isValid());
    // The limit is 400 days, or 34,560,000 seconds, in either direction, so a build clock slightly
    // ahead passes. A binary older than that fails here until it is built again.
    QVERIFY(qAbs(version.buildDt().secsTo(QDateTime::currentDateTime())) < 400 * 24 * 3600);
    QVERIFY(brass::AppVersionManager::localisations().contains("rorazuvoru"));
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
