/*
 * Supplies the profile store tests with a data folder, a registered session and profile maps
 * shaped like the ones they import. A test first points the environment at its temporary folder
 * and registers the session, then passes on smallProfile() or a map put together from head() and
 * the record builders. Session and profile head use the same serial and hardware id, so they
 * belong together. The resulting database can be read from outside through the sqlite3 program.
 */
#pragma once

// Shared set-up of the profile store tests: a data folder of its own, a
// registered cloud session (own serial 1001) and a small profile.

#include "config/tessavidconfig.h"
#include "confighelper/initconfig.h"
#include "network/appsession.h"
#include "records/cashierdata.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QVariantMap>

namespace profilefixture {

// Used by the session, the profile head and the database path alike; a test of a mismatch changes
// one of them and leaves the others.
const qint64 SERIAL = 1001;
const QString HARDWARE = QStringLiteral("hw-1001-guid");

// Only the path is stored in the environment. The caller must keep the QTemporaryDir alive while
// the folder is in use, because its destructor removes the folder.
inline void useRoot(const QTemporaryDir& root)
{
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    qputenv("ALLUSERSPROFILE", root.path().toLocal8Bit());
}

inline mgrapi::AppSession registeredSession(qint64 serial = SERIAL)
{
    mgrapi::AppSession session;
    session.setLogin(QStringLiteral("dealer@example"));
    session.setPassword(QStringLiteral("secret"));
    session.setSessionId(QStringLiteral("sid"));
    session.setDealerId(7);
    session.setUserId(8);
    session.setOwnSerial(serial);
    session.setHardwareHash(HARDWARE);
    return session;
}

// Replaces the current session of the whole process, so it stays in force for later tests until
// another one is set.
inline void registerServer(qint64 serial = SERIAL)
{
    mgrapi::AppSession::setCurrentSession(registeredSession(serial));
}

// The path for SERIAL, even when the session was registered with a different serial.
inline QString dbFile()
{
    return TessavidConfig().profilesDbFile(SERIAL);
}

// Uses the program's own hash function, so the stored hashes follow the same rule as CashierData.
inline QString md5(const QString& password)
{
    return CashierData::hashPassword(password);
}

// Runs the sqlite3 program on the file; its standard output, trimmed.
inline QString sqlite3(const QString& file, const QString& sql)
{
    // A program that is missing, fails or runs past 30 seconds is not reported as such: the result
    // is then whatever reached standard output, often an empty string.
    QProcess process;
    process.start(QStringLiteral("sqlite3"), {file, sql});
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

inline QVariantMap head()
{
    return {{"serialNo", SERIAL}, {"guidHardware", HARDWARE}};
}

// The password is given in plain text and stored as its hash. The chId follows from the id: 51
// gives 10 + 1 = 11 and 57 gives 17, so the cashiers of smallProfile() all differ in it.
inline QVariantMap cashier(qint64 id, const QString& phone, const QString& password, const QVariantMap& extra = {})
{
    QVariantMap map{{"id", id},       {"idCabinet", 1},          {"name", QStringLiteral("Cashier %1").arg(id)},
                    {"phone", phone}, {"pwd_hashMD5", md5(password)}, {"chId", 10 + id % 10}};
    // Merged last, so an extra value replaces a default with the same key. Cashier 700 gets its
    // upper-case hash this way.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

// A register names its legal entity by INN and not by record id, while the hardware is referred to
// by id.
inline QVariantMap kkm(qint64 id, const QString& serial, const QString& inn, qint64 hardware,
                       const QVariantMap& extra = {})
{
    QVariantMap map{{"id", id},   {"idCabinet", 1},         {"idHardware", hardware},
                    {"inn", inn}, {"serialNo", serial}, {"chId", 3}};
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

// Terminals always start on hardware 21, the one that is not blocked; extra can override this like
// any other value.
inline QVariantMap terminal(qint64 id, const QString& serial, const QVariantMap& extra = {})
{
    QVariantMap map{{"id", id}, {"idCabinet", 1}, {"idHardware", 21}, {"serialNo", serial}, {"chId", 4}};
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

// Registers: 31 S1 (entity 01, zone 5, closes 23:05), 32 S2 (entity 02),
// 33 S3 deleted, 34 S4 on blocked hardware 22, 35 S5 (entity 01 with
// blanks). Terminals: T1 unrestricted, T2 limited to register 32 and entity
// 12, T3 blocked, T4 limited to register 32. Cashiers: 100 unrestricted,
// 200 limited to T2, register 32 and entity 12, 300 blocked, 400 deleted,
// 500 limited to register 31, 600 limited to registers 31 and 32, 700 with
// an upper-case stored hash.
inline QVariantMap smallProfile()
{
    QVariantMap p = head();
    p.insert("settings", QVariantMap{{"autoClose", true}, {"level", 2}});
    p.insert("settingsAndParamsChId", 7);
    // The first INN has blanks around it on purpose, and the second record is marked deleted yet
    // otherwise complete.
    p.insert("ofds", QVariantList{QVariantMap{{"id", 61}, {"name", "OFD one"}, {"inn", " 7704211201 "},
                                              {"host", "ofd.example"}, {"port", 7777}, {"checksUrl", "https://c"}},
                                  QVariantMap{{"id", 62}, {"name", "OFD gone"}, {"inn", "7704211202"}, {"deleted", true},
                                              {"host", "old.example"}, {"port", 7778}, {"checksUrl", "https://d"}}});
    p.insert("cabinets", QVariantList{QVariantMap{{"id", 1}, {"name", "Main"}}});
    // Offsets are in minutes: 300 is the five hours of UTC+5, and 120 the two hours to Moscow time
    // at UTC+3. Zone 6 has no deltaUtc key at all, which is not the same as an offset of 0.
    p.insert("timezones", QVariantList{QVariantMap{{"id", 5}, {"name", "UTC+5"}, {"deltaUtc", 300}, {"deltaMsk", 120}},
                                       QVariantMap{{"id", 6}, {"name", "no UTC offset"}, {"deltaMsk", 0}}});
    p.insert("juristicKinds", QVariantList{QVariantMap{{"id", 1}, {"name", "LLC"}}});
    const auto entity = [](qint64 id, const QString& inn, bool blocked) {
        return QVariantMap{{"id", id},   {"idCabinet", 1}, {"idKind", 1},      {"name", QStringLiteral("Entity %1").arg(id)},
                           {"inn", inn}, {"email", "e@x"}, {"blocked", blocked}, {"chId", 5}};
    };
    // Entities 11 and 12 are the ones called 01 and 02 above, after the end of their INN. Entity
    // 13 is blocked and no register uses its INN.
    p.insert("juristics", QVariantList{entity(11, "7701000001", false), entity(12, "7701000002", false),
                                       entity(13, "7701000003", true)});
    p.insert("kkmHardwareType", QVariantList{QVariantMap{{"id", 1}, {"name", "KKT"}}});
    // Hardware 22 is blocked while register 34, which stands on it, is not, so the block has to be
    // taken from the hardware record.
    p.insert("kkmHardwares",
             QVariantList{QVariantMap{{"id", 21}, {"idHardwareType", 1}, {"officialModel", 67}, {"officialName", "M67"}},
                          QVariantMap{{"id", 22}, {"idHardwareType", 1}, {"officialModel", 68}, {"blocked", true}}});
    // Only register 31 has a time zone and a closing time, with "2305" standing for 23:05.
    // Register 35 has the INN of entity 11 with blanks around it, so the two match only after
    // trimming.
    p.insert("kkms", QVariantList{kkm(31, "S1", "7701000001", 21, {{"idTimezone", 5}, {"autoCloseCicleAt", "2305"},
                                                                    {"lastRegDt", "2026-03-01"}}),
                                  kkm(32, "S2", "7701000002", 21), kkm(33, "S3", "7701000001", 21, {{"deleted", true}}),
                                  kkm(34, "S4", "7701000001", 22), kkm(35, "S5", " 7701000001 ", 21)});
    // The lists hold record ids, not serial numbers: 32 is register S2 and 12 the entity with that
    // register's INN, so the two limits of T2 agree.
    p.insert("kkmTerminals",
             QVariantList{terminal(41, "T1"),
                          terminal(42, "T2", {{"idsAllowedKkm", QVariantList{32}}, {"idsAllowedJuristic", QVariantList{12}}}),
                          terminal(43, "T3", {{"blocked", true}}), terminal(44, "T4", {{"idsAllowedKkm", QVariantList{32}}})});
    // The comment above names cashiers by phone; their record ids are 51 to 57. Cashier 200 is
    // limited to terminal id 42, which is T2, and shares that terminal's limits on register and
    // entity.
    p.insert("cashiers",
             QVariantList{cashier(51, "100", "p1"),
                          cashier(52, "200", "p2",
                                  {{"idsAllowedTerminal", QVariantList{42}}, {"idsAllowedKkm", QVariantList{32}},
                                   {"idsAllowedJuristic", QVariantList{12}}}),
                          cashier(53, "300", "p3", {{"blocked", true}}), cashier(54, "400", "p4", {{"deleted", true}}),
                          cashier(55, "500", "p5", {{"idsAllowedKkm", QVariantList{31}}}),
                          cashier(56, "600", "p6", {{"idsAllowedKkm", QVariantList{31, 32}}}),
                          cashier(57, "700", "p7", {{"pwd_hashMD5", md5("p7").toUpper()}})});
    return p;
}

} // namespace profilefixture
