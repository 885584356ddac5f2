// The profile store over a real profiles database: the profile download,
// cashier authorisation, the register, operator and time-zone reads, and the
// guarantees around them (identity, relation rewrite, bad input, a download
// killed half-way).

#include "mgr/profiles/profilestorehooks.h"
#include "mgr/profiles/srvprofilemanager.h"
#include "mgr/profilesdbconnector.h"
#include "processing/frtimezone.h"
#include "processing/processingqueue.h"
#include "messagelog.h"
#include "mgr/morlentstatuscreator.h"
#include "profilefixture.h"

#include <QtTest>
#include <QCryptographicHash>
#include <QRandomGenerator>

#include <csignal>
#include <sys/types.h>

using namespace profilefixture;

namespace {

// Digest of every file of the profiles folder.
QByteArray folderDigest()
{
    // Equal digests before and after a call show that no file was added, renamed or changed. The
    // folder's -wal and -shm files count too, so a write that reached only the log is noticed.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const QDir dir(TessavidConfig().profilesPath());
    // The order by name is needed: the digest depends on the sequence in which the data is added.
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly)) {
            hash.addData(name.toUtf8());
            hash.addData(file.readAll());
        }
    }
    return hash.result();
}

// A profile of `count` cashiers named after the generation, with relations.
QVariantMap generation(int gen, int count)
{
    // Starts from the small profile and replaces its cashiers, so the registers 31 and 32 and the
    // terminal 41 that the new ones refer to come with it.
    QVariantMap p = smallProfile();
    QVariantList cashiers;
    // Both generations use the same ids, so the second overwrites the rows of the first.
    // generation(2, 2) gives cashier 1000 named "gen2-0" with login "90" and password "g2", and
    // cashier 1001 named "gen2-1" with login "91". Each has two register links, so 4000 cashiers
    // make 8000 rows in cashierToCashbox.
    for (int i = 0; i < count; ++i)
        cashiers << cashier(1000 + i, QStringLiteral("9%1").arg(i), QStringLiteral("g%1").arg(gen),
                            {{"name", QStringLiteral("gen%1-%2").arg(gen).arg(i)},
                             {"idsAllowedKkm", QVariantList{31, 32}},
                             {"idsAllowedTerminal", QVariantList{41}}});
    p.insert("cashiers", cashiers);
    return p;
}

// Child mode: applies two alternating large profiles until killed.
int runChild(const QString& rootPath)
{
    QTemporaryDir unused;
    // Points the child at the parent's folder, so that the parent can open the same database after
    // the kill. It is set before the session is registered and the first store is made.
    qputenv("ALLUSERSPROFILE", rootPath.toLocal8Bit());
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    registerServer();
    // Built once before the loop, so that the child spends its time saving and a kill is likely to
    // fall into a download.
    const QVariantMap profiles[2] = {generation(1, 4000), generation(2, 4000)};
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    // There is no way out on success; the parent's kill ends the loop. A failed save returns 3,
    // which the parent notices because it expects the child to be still running.
    for (int i = 0;; ++i) {
        // A new store for each round, with the two generations taking turns by i % 2, so that each
        // save changes all the names the one before it wrote.
        SrvProfileManager store(true, nullptr);
        if (!store.saveProfile(profiles[i % 2]))
            return 3;
    }
}

} // namespace

class TestProfileStore : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before the first init(), so the log also holds what the start of the database
    // says.
    void initTestCase() { MessageLog::install(); }
    // Runs before every test function and data row. The database is created here, so each case
    // starts with the full schema and no profile in it.
    void init()
    {
        root_.reset(new QTemporaryDir);
        QVERIFY(root_->isValid());
        useRoot(*root_);
        registerServer();
        QVERIFY(initProfilesDb());
    }
    void cleanup()
    {
        // The session is shared by the whole process and would otherwise last into the next case.
        mgrapi::AppSession::setCurrentSession(mgrapi::AppSession());
        root_.reset();
    }

    void fullProfileIsStored()
    {
        // The tests build the store this way where they save. Those that only read use the default
        // constructor.
        SrvProfileManager store(true, nullptr);
        QVERIFY(store.saveProfile(smallProfile()));
        const QString f = dbFile();
        QCOMPARE(sqlite3(f, "select count(*) from cashiers; select count(*) from cashboxes; "
                            "select count(*) from cbClients; select count(*) from juristics"),
                 QStringLiteral("7\n5\n4\n3"));
        // The store's figure and the metadata row compared next have to agree on 17.
        QCOMPARE(store.maxObjVersion(), qint64(17));
        QCOMPARE(sqlite3(f, "select settings, maxObjVersion from profilesmetadata"),
                 QStringLiteral("{\"autoClose\":true,\"level\":2}|17"));
        // Register 31 has every optional value, with the closing time kept as "2305". For 32 and
        // 33 the missing ones are null and print as nothing, rather than as 0 or a made-up date.
        // Register 33 differs from 32 in its options.
        QCOMPARE(sqlite3(f, "select id, tzId, closeCycleAt, lastRegDt, options from cashboxes where id in (31, 32, 33) "
                            "order by id"),
                 QStringLiteral("31|5|2305|2026-03-01|0\n32||||0\n33||||1"));
        QCOMPARE(sqlite3(f, "select group_concat(cashboxId) from cashierToCashbox where cashierId = 56"),
                 QStringLiteral("31,32"));
        // A missing offset stays missing.
        QCOMPARE(sqlite3(f, "select deltaUtc is null, deltaMsk from timezones where id = 6"), QStringLiteral("1|0"));
        QVariantMap settings;
        // Reads the JSON text from the metadata row back into a map.
        QVERIFY(store.loadSettings(settings));
        QCOMPARE(settings.value("level").toInt(), 2);
        QCOMPARE(sqlite3(f, "pragma integrity_check"), QStringLiteral("ok"));
    }

    void foreignIdentityWritesNothing_data()
    {
        // The columns are variants so that an invalid one can stand for a key the profile does not
        // have.
        QTest::addColumn<QVariant>("serial");
        QTest::addColumn<QVariant>("hardware");
        QTest::newRow("other serial") << QVariant(1002) << QVariant(HARDWARE);
        QTest::newRow("no serial") << QVariant() << QVariant(HARDWARE);
        QTest::newRow("other hardware") << QVariant(SERIAL) << QVariant("hw-other");
        // The hardware id has to match exactly: the same letters in capitals are another server.
        QTest::newRow("hardware differs in case") << QVariant(SERIAL) << QVariant(HARDWARE.toUpper());
    }

    void foreignIdentityWritesNothing()
    {
        QFETCH(QVariant, serial);
        QFETCH(QVariant, hardware);
        {
            SrvProfileManager store(true, nullptr);
            // A matching profile is saved first, so the refusal below is due to the identity and
            // not to a store that cannot write.
            QVERIFY(store.saveProfile(head()));
        }
        const QByteArray before = folderDigest();
        QVariantMap p = smallProfile();
        // The key is taken out and put back only when there is a value. The "no serial" row
        // therefore sends a profile without the key, not one with an empty serial.
        p.remove("serialNo");
        if (serial.isValid())
            p.insert("serialNo", serial);
        p.insert("guidHardware", hardware);
        // Leaves out everything logged by the accepted save, so the text found below comes from
        // the refusal.
        MessageLog::clear();
        {
            SrvProfileManager store(true, nullptr);
            QVERIFY(!store.saveProfile(p));
        }
        QCOMPARE(folderDigest(), before);
        // Said in the log and in the status, with both identities.
        QVERIFY2(MessageLog::contains("PROFILE REFUSED: a profile for another server"),
                 qPrintable(MessageLog::messages().join('\n')));
        // The refusal is read without a store object: the one that refused is gone by now, and the
        // reason has to outlive it.
        const QVariantMap refusal = SrvProfileManager::profileRefusal();
        QVERIFY(refusal.value("reason").toString().contains(HARDWARE));
        QVERIFY(refusal.value("reason").toString().contains(hardware.toString().isEmpty() ? "none" : hardware.toString()));
        // The manager status is JSON text with a "status" object inside, in which the same reason
        // has to appear word for word.
        const QJsonObject status =
            QJsonDocument::fromJson(MorlentStatusCreator().managerStatus(true)).object().value("status").toObject();
        QCOMPARE(status.value("profileRefused").toObject().value("reason").toString(), refusal.value("reason").toString());
        // A profile of this server applies and clears it.
        {
            SrvProfileManager store(true, nullptr);
            // Accepting a matching profile is what clears the refusal. The key then has to be gone
            // from the status altogether, not just be empty.
            QVERIFY(store.saveProfile(head()));
        }
        QVERIFY(SrvProfileManager::profileRefusal().isEmpty());
        QVERIFY(!QJsonDocument::fromJson(MorlentStatusCreator().managerStatus(true))
                     .object().value("status").toObject().contains("profileRefused"));
    }

    void cabinetsAndInnLinksBind_data()
    {
        QTest::addColumn<QString>("phone");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("terminal");
        QTest::addColumn<QString>("serial"); // model 67; empty: by INN
        QTest::addColumn<QString>("inn");
        // "client", "cashbox" or "inn": the check that refuses; "" all pass.
        QTest::addColumn<QString>("refusedAt");
        QTest::addColumn<QString>("rule"); // in the refusal's log line; or the register ids found

        // Cabinet 2: cashier 900 and terminal T9, no links at all.
        for (const char* serial : {"S1", "S2", "S5"}) {
            // The loop makes three rows per register. On its own terminal T9 the stranger passes
            // the terminal check, so the refusal comes from the register's cabinet.
            QTest::addRow("stranger cashier on its own terminal, register %s", serial)
                << "900" << "p9" << "T9" << serial << "" << "cashbox" << "a register serves only cashiers of its own cabinet";
            // T1 belongs to the other cabinet, so the refusal comes one step earlier and the
            // register is not looked at.
            QTest::addRow("stranger cashier on our terminal, register %s", serial)
                << "900" << "p9" << "T1" << serial << "" << "client" << "a terminal serves only cashiers of its own cabinet";
            // The mirror case: the rule holds in both directions, for a foreign cashier on our
            // terminal and for ours on a foreign one.
            QTest::addRow("our cashier on the stranger terminal, register %s", serial)
                << "100" << "p1" << "T9" << serial << "" << "client" << "a terminal serves only cashiers of its own cabinet";
        }
        // By INN the stranger gets its own cabinet's register only.
        QTest::newRow("stranger cashier by INN") << "900" << "p9" << "T9" << "" << "7701000001" << "" << "39";
        // Cabinet 2's register S9 of the same taxpayer is never ours.
        QTest::newRow("our cashier by INN, other cabinet's register left out")
            << "100" << "p1" << "T1" << "" << "7701000001" << "" << "31,35";
        QTest::newRow("our cashier on the other cabinet's register")
            << "100" << "p1" << "T1" << "S9" << "" << "cashbox" << "a register serves only cashiers of its own cabinet";
        // Within the cabinet "no links" is no limit, and INN links bind.
        QTest::newRow("no links, own cabinet") << "100" << "p1" << "T1" << "S2" << "" << "" << "";
        // Cashier 810 is linked to legal entity 12 alone. Register S2 has that entity's INN
        // 7701000002 and S1 has 7701000001, so the same cashier and terminal pass with S2 and are
        // refused with S1.
        QTest::newRow("cashier INN links, register of a linked INN") << "810" << "p81" << "T1" << "S2" << "" << "" << "";
        QTest::newRow("cashier INN links, register of another INN")
            << "810" << "p81" << "T1" << "S1" << "" << "cashbox" << "the register's INN is not among the cashier's INN links";
        // Here the limit sits on the terminal: T7 is linked to legal entity 11, so S1 passes and
        // S2 does not, although cashier 100 has no limits.
        QTest::newRow("terminal INN links, register of a linked INN") << "100" << "p1" << "T7" << "S1" << "" << "" << "";
        QTest::newRow("terminal INN links, register of another INN")
            << "100" << "p1" << "T7" << "S2" << "" << "cashbox" << "the register's INN is not among the terminal's INN links";
        // Cashier 500 is linked to register 31 by id, so S2 is refused although it is in the same
        // cabinet.
        QTest::newRow("cashier register links, other register")
            << "500" << "p5" << "T1" << "S2" << "" << "cashbox" << "the register is not among the cashier's registers";
        QTest::newRow("cashier limited to another terminal")
            << "200" << "p2" << "T1" << "S2" << "" << "client" << "the terminal is not among the cashier's terminals";
    }

    void cabinetsAndInnLinksBind()
    {
        QFETCH(QString, phone);
        QFETCH(QString, password);
        QFETCH(QString, terminal);
        QFETCH(QString, serial);
        QFETCH(QString, inn);
        QFETCH(QString, refusedAt);
        QFETCH(QString, rule);
        {
            SrvProfileManager writer(true, nullptr);
            // The small profile gives the first cabinet. The second save adds to it and leaves
            // those rows in place, which is why both cabinets can be tested together.
            QVERIFY(writer.saveProfile(smallProfile()));
            QVariantMap other = head();
            other.insert("cabinets", QVariantList{QVariantMap{{"id", 2}, {"name", "Another taxpayer's cabinet"}}});
            // Register S9 has the INN 7701000001, the same as S1 of the first cabinet. Only the
            // cabinet tells them apart when registers are searched by INN.
            other.insert("kkms", QVariantList{kkm(39, "S9", "7701000001", 21, {{"idCabinet", 2}})});
            other.insert("kkmTerminals", QVariantList{profilefixture::terminal(49, "T9", {{"idCabinet", 2}}),
                                                      profilefixture::terminal(47, "T7", {{"idsAllowedJuristic", QVariantList{11}}})});
            other.insert("cashiers", QVariantList{cashier(80, "900", "p9", {{"idCabinet", 2}}),
                                                  cashier(81, "810", "p81", {{"idsAllowedJuristic", QVariantList{12}}})});
            QVERIFY(writer.saveProfile(other));
        }
        MessageLog::clear();
        SrvProfileManager store;
        CashierData cashier;
        // Loading has to succeed in every row, also for the stranger: cabinets and links are
        // judged by the later checks.
        QVERIFY(store.loadCashier(phone, password, false, cashier));
        qint64 clientId = 0;
        // The order matters: this call fills clientId with the terminal's record id, and the
        // register and INN checks need it.
        bool passed = store.checkCashierClient(cashier, terminal, clientId);
        // Holds the name of the first check that refuses and stays empty when all pass, so one
        // comparison covers both the outcome and the place.
        QString stage = passed ? QString() : QStringLiteral("client");
        QString found;
        // A row with a register serial takes the path by register; an empty serial takes the path
        // by INN, which gives a list of registers instead of a single yes or no.
        if (passed && !serial.isEmpty()) {
            QString registerInn;
            passed = store.checkCashierCashbox(cashier, "67", serial, clientId, registerInn);
            stage = passed ? QString() : QStringLiteral("cashbox");
        } else if (passed) {
            QList<CashboxData> cashboxes;
            passed = store.checkCashierInn(cashier, inn, clientId, cashboxes);
            stage = passed ? QString() : QStringLiteral("inn");
            QStringList ids;
            for (const CashboxData& c : cashboxes)
                ids << QString::number(c.id());
            // Sorted because the order of the list is not part of the check. The ids have two
            // digits each, so sorting them as text gives the numeric order.
            ids.sort();
            found = ids.join(',');
        }
        QCOMPARE(stage, refusedAt);
        const QString log = MessageLog::messages().join('\n');
        // A row that passes may still log a refusal. A search for INN 7701000001 finds registers
        // of both cabinets and reports the ones it leaves out, while the other passing rows must
        // log none.
        if (refusedAt.isEmpty()) {
            if (!inn.isEmpty())
                QCOMPARE(found, rule);
            // A register left out is still said in the log.
            QCOMPARE(log.contains("ACCESS REFUSED"), inn == "7701000001");
        } else {
            QVERIFY2(log.contains("ACCESS REFUSED: " + rule), qPrintable(log));
            // The log names the reason, but the cashier's password hash must not be in it.
            QVERIFY(!log.contains(md5(password)));
        }
    }

    void failedRightRefusesTheWholeProfile_data()
    {
        // The entries of this map replace whole keys of a profile that otherwise holds just the
        // head, so each row sends only what it tests.
        QTest::addColumn<QVariantMap>("change");
        QTest::addColumn<QString>("named"); // in the log line and the status

        // Register 32 exists and 99 does not. Linking only the valid one would leave the cashier
        // with rights nobody set, so the whole profile is refused.
        QTest::newRow("cashier's register that does not exist")
            << QVariantMap{{"cashiers", QVariantList{cashier(55, "500", "new", {{"idsAllowedKkm", QVariantList{32, 99}}})}}}
            << "cashboxId 99";
        QTest::newRow("cashier's terminal that does not exist")
            << QVariantMap{{"cashiers", QVariantList{cashier(55, "500", "new", {{"idsAllowedTerminal", QVariantList{77}}})}}}
            << "clientId 77";
        // The cashier in this row is valid and has a new password; the fault is in the terminal.
        // It checks that a failed link of one object also undoes the changes to another.
        QTest::newRow("terminal's legal entity that does not exist")
            << QVariantMap{{"cashiers", QVariantList{cashier(55, "500", "new")}},
                           {"kkmTerminals", QVariantList{terminal(44, "T4", {{"idsAllowedJuristic", QVariantList{12, 19}}})}}}
            << "juristicId 19";
        // A text, a boolean, a fraction and a number beyond 64 bits. None may be rounded or cut to
        // an id: 32.5 turned into 32 would grant an existing register.
        for (const QVariant& bad : {QVariant("x"), QVariant(true), QVariant(32.5), QVariant(1e30)}) {
            QTest::addRow("register id %s", qPrintable(bad.toString()))
                << QVariantMap{{"cashiers", QVariantList{cashier(55, "500", "new", {{"idsAllowedKkm", QVariantList{32, bad}}})}}}
                << "cashboxId " + bad.toString();
        }
    }

    void failedRightRefusesTheWholeProfile()
    {
        QFETCH(QVariantMap, change);
        QFETCH(QString, named);
        SrvProfileManager store(true, nullptr);
        QVERIFY(store.saveProfile(smallProfile()));
        const QString f = dbFile();
        // Four figures: the registers and the number of terminals of cashier 55, then the
        // registers and the number of legal entities of terminal 44. They start as 31, 0, 32 and
        // 0.
        const QString rights = "select group_concat(cashboxId) from cashierToCashbox where cashierId = 55; "
                               "select count(*) from cashierToClient where cashierId = 55; "
                               "select group_concat(cashboxId) from clientToCashbox where clientId = 44; "
                               "select count(*) from clientToJuristic where clientId = 44";
        const QString before = sqlite3(f, rights);
        QCOMPARE(before, QStringLiteral("31\n0\n32\n0"));
        const qint64 version = store.maxObjVersion();
        QVariantMap p = head();
        // Inserting replaces a key that is already there, so the row's data has the last word over
        // the head.
        for (auto it = change.cbegin(); it != change.cend(); ++it)
            p.insert(it.key(), it.value());
        MessageLog::clear();
        QVERIFY(!store.saveProfile(p));
        // Nothing of it applied: rights, password and version as before.
        QCOMPARE(sqlite3(f, rights), before);
        CashierData cashier;
        SrvProfileManager reader;
        // The old password still works and the new one does not, so the cashier's own row was
        // undone together with the links.
        QVERIFY(reader.loadCashier("500", "p5", false, cashier));
        QVERIFY(!reader.loadCashier("500", "new", false, cashier));
        QCOMPARE(store.maxObjVersion(), version);
        const QString log = MessageLog::messages().join('\n');
        QVERIFY2(log.contains("PROFILE REFUSED") && log.contains(named), qPrintable(log));
        QVERIFY(SrvProfileManager::profileRefusal().value("reason").toString().contains(named));
        QCOMPARE(sqlite3(f, "pragma foreign_key_check; pragma integrity_check"), QStringLiteral("ok"));
    }

    void authorisation_data()
    {
        QTest::addColumn<QString>("phone");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("terminal");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("inn");
        // "load", "client", "cashbox" or "inn": the check that refuses; "" all pass.
        QTest::addColumn<QString>("refusedAt");
        QTest::addColumn<QString>("result"); // the register INN, or the register ids found

        QTest::newRow("unrestricted cashier, register") << "100" << "p1" << "T1" << "67" << "S1" << "" << "" << "7701000001";
        // Blanks around the terminal serial are ignored. The login is stricter: "100 " in a row
        // below is refused at loading.
        QTest::newRow("terminal serial with blanks") << "100" << "p1" << " T1 " << "67" << "S1" << "" << "" << "7701000001";
        // The password p2 is a valid one, but it belongs to cashier 200. It has to match together
        // with the login.
        QTest::newRow("wrong password") << "100" << "p2" << "T1" << "67" << "S1" << "" << "load" << "";
        QTest::newRow("login with a blank") << "100 " << "p1" << "T1" << "67" << "S1" << "" << "load" << "";
        QTest::newRow("blocked cashier") << "300" << "p3" << "T1" << "67" << "S1" << "" << "load" << "";
        QTest::newRow("deleted cashier") << "400" << "p4" << "T1" << "67" << "S1" << "" << "load" << "";
        // The hash made from the password has lower-case digits and the comparison minds the case,
        // so a record stored in capitals matches no password.
        QTest::newRow("upper-case stored hash") << "700" << "p7" << "T1" << "67" << "S1" << "" << "load" << "";
        QTest::newRow("blocked terminal") << "100" << "p1" << "T3" << "67" << "S1" << "" << "client" << "";
        QTest::newRow("terminal without record") << "100" << "p1" << "TX" << "67" << "S1" << "" << "client" << "";
        QTest::newRow("cashier limited to another terminal") << "200" << "p2" << "T1" << "67" << "S2" << "" << "client" << "";
        QTest::newRow("limited cashier, own register") << "200" << "p2" << "T2" << "67" << "S2" << "" << "" << "7701000002";
        // Compare with the row before: the same cashier and terminal pass with S2, so the refusal
        // is due to the register alone.
        QTest::newRow("limited cashier, other register") << "200" << "p2" << "T2" << "67" << "S1" << "" << "cashbox" << "";
        // Cashier 100 has no limits of its own here; the limit comes from terminal T2.
        QTest::newRow("limited terminal, other register") << "100" << "p1" << "T2" << "67" << "S1" << "" << "cashbox" << "";
        QTest::newRow("deleted register") << "100" << "p1" << "T1" << "67" << "S3" << "" << "cashbox" << "";
        QTest::newRow("register on blocked hardware") << "100" << "p1" << "T1" << "68" << "S4" << "" << "cashbox" << "";
        // Serial S1 belongs to model 67. A register is found by model and serial together, so
        // asking for it as 68 finds nothing.
        QTest::newRow("serial under another model") << "100" << "p1" << "T1" << "68" << "S1" << "" << "cashbox" << "";
        // From here on model and serial are empty and the INN is set, which makes authorisation()
        // search for registers of that legal entity.
        QTest::newRow("entity, registers in service") << "100" << "p1" << "T1" << "" << "" << "7701000001" << "" << "31,35";
        QTest::newRow("entity with blanks") << "100" << "p1" << "T1" << "" << "" << " 7701000001 " << "" << "31,35";
        QTest::newRow("blocked entity") << "100" << "p1" << "T1" << "" << "" << "7701000003" << "inn" << "";
        QTest::newRow("unknown entity") << "100" << "p1" << "T1" << "" << "" << "7709999999" << "inn" << "";
        QTest::newRow("limited cashier, own entity") << "200" << "p2" << "T2" << "" << "" << "7701000002" << "" << "32";
        QTest::newRow("limited cashier, other entity") << "200" << "p2" << "T2" << "" << "" << "7701000001" << "inn" << "";
        QTest::newRow("register rights not shared") << "500" << "p5" << "T1" << "" << "" << "7701000001" << "inn" << "";
        // Both may use register 32 of entity 02; entity 01 must not get it.
        QTest::newRow("shared register of another entity") << "600" << "p6" << "T4" << "" << "" << "7701000001" << "inn" << "";
        QTest::newRow("shared register of the entity") << "600" << "p6" << "T4" << "" << "" << "7701000002" << "" << "32";
    }

    void authorisation()
    {
        QFETCH(QString, phone);
        QFETCH(QString, password);
        QFETCH(QString, terminal);
        QFETCH(QString, model);
        QFETCH(QString, serial);
        QFETCH(QString, inn);
        QFETCH(QString, refusedAt);
        QFETCH(QString, result);
        {
            SrvProfileManager writer(true, nullptr);
            // The writer is closed at the end of the block, so what the checks below use has been
            // read from the database.
            QVERIFY(writer.saveProfile(smallProfile()));
        }
        // As the HTTP API runs it: a new store for the call.
        SrvProfileManager store;
        CashierData cashier;
        const bool loaded = store.loadCashier(phone, password, false, cashier);
        // A refusal at a later check implies that loading worked, so any stage except "load"
        // expects true here.
        QCOMPARE(loaded, refusedAt != "load");
        if (!loaded) {
            // A failed load must leave no part of a record behind; the id -1 marks it as empty.
            QCOMPARE(cashier.id(), qint64(-1));
            return;
        }
        // With the third argument set, the password is given as its finished hash. Both ways have
        // to yield the same record.
        CashierData byHash;
        QVERIFY(store.loadCashier(phone, md5(password), true, byHash));
        QCOMPARE(byHash, cashier);
        qint64 clientId = 0;
        const bool client = store.checkCashierClient(cashier, terminal, clientId);
        QCOMPARE(client, refusedAt != "client");
        if (!client) {
            // A refused terminal gives -1 and not the id of the record found.
            // authorisationFailsClosed() shows that the later checks refuse this value.
            QCOMPARE(clientId, qint64(-1));
            return;
        }
        if (inn.isEmpty()) {
            QString registerInn;
            // Rows refused at "load" or "client" have returned by now, so an empty refusedAt means
            // success and anything else a refusal at this check.
            QCOMPARE(store.checkCashierCashbox(cashier, model, serial, clientId, registerInn), refusedAt.isEmpty());
            if (refusedAt.isEmpty())
                QCOMPARE(registerInn, result);
        } else {
            QList<CashboxData> cashboxes;
            QCOMPARE(store.checkCashierInn(cashier, inn, clientId, cashboxes), refusedAt.isEmpty());
            QStringList ids;
            for (const CashboxData& c : cashboxes)
                ids << QString::number(c.id());
            ids.sort();
            // In refused rows the expected text is empty, so this also checks that a refusal
            // returns no registers.
            QCOMPARE(ids.join(','), result);
        }
    }

    void authorisationFailsClosed()
    {
        {
            SrvProfileManager writer(true, nullptr);
            QVERIFY(writer.saveProfile(smallProfile()));
        }
        CashierData cashier;
        {
        // This block ends the store's life before the database files are removed below.
        SrvProfileManager store;
        QVERIFY(store.loadCashier("100", "p1", false, cashier));
        QList<CashboxData> list;
        QString inn;
        // No terminal id, or a cashier record that is not in service.
        QVERIFY(!store.checkCashierInn(cashier, "7701000001", -1, list));
        QVERIFY(!store.checkCashierCashbox(cashier, "67", "S1", -1, inn));
        qint64 clientId = 0;
        // T1 is a good terminal, but the cashier record is a default one that did not come from
        // the database.
        QVERIFY(!store.checkCashierClient(CashierData(), "T1", clientId));
        // A copy of the good record with only the blocked flag changed. The check looks at the
        // record it is given and does not rely on loadCashier() having filtered it.
        CashierData blocked = cashier;
        blocked.setBlocked(true);
        QVERIFY(!store.checkCashierInn(blocked, "7701000001", 41, list));
        // Hashes that are not 32 lower-case hex digits match nothing.
        QVERIFY(!store.loadCashier("100", md5("p1").toUpper(), true, cashier));
        QVERIFY(!store.loadCashier("100", QString(), true, cashier));
        }
        // Without a database every check refuses; the file of a registered
        // server gone is the server's failure, not a wrong password.
        QFile::remove(dbFile());
        QFile::remove(dbFile() + "-wal");
        QFile::remove(dbFile() + "-shm");
        SrvProfileManager missing;
        QVERIFY(!missing.loadCashier("100", "p1", false, cashier));
        // loadCashier() returns false both for a wrong password and for a database it cannot read.
        // This flag is how a caller tells the two apart.
        QVERIFY(missing.readFailed());
        // Without a database the highest possible version is given, not the 0 that a new and empty
        // database has.
        QCOMPARE(missing.maxObjVersion(), std::numeric_limits<qint64>::max());
    }

    void reads()
    {
        {
            SrvProfileManager writer(true, nullptr);
            QVERIFY(writer.saveProfile(smallProfile()));
        }
        SrvProfileManager store;
        QMap<QString, OfdData> operators;
        QVERIFY(store.loadOfdData(operators));
        // The table holds two operators, as the count in badInputIsSkipped() shows, but the load
        // returns one of them.
        QCOMPARE(operators.keys(), QStringList{"7704211201"});
        QCOMPARE(operators.value("7704211201").port(), quint16(7777));
        QMap<long long int, TimezoneData> zones;
        QVERIFY(store.loadTimezones(zones));
        QCOMPARE(zones.size(), 2);
        // Zone 6 is returned as well, but counts as null because its deltaUtc is missing; zone 5
        // has one.
        QVERIFY(zones.value(6).isNull());
        QVERIFY(!zones.value(5).isNull());
        QList<CashboxData> all;
        // With both flags set all five stored registers are returned, with both cleared only
        // three.
        QVERIFY(store.loadCashboxes(all, true, true));
        QCOMPARE(all.size(), 5);
        QList<CashboxData> live;
        QVERIFY(store.loadCashboxes(live, false, false));
        QCOMPARE(live.size(), 3);
        for (const CashboxData& c : qAsConst(all)) {
            // Register 31 is the one with a zone: tzId 5 brings deltaUtc 300, and the stored
            // "2305" is read as 23:05. The others get an empty zone with id 0 rather than a
            // leftover of the one before.
            if (c.id() == 31) {
                QCOMPARE(c.timezone().deltaUtc(), 300);
                QCOMPARE(c.autoCloseCicleAt(), QTime(23, 5));
                QCOMPARE(c.hardware().officialModel(), 67);
            } else {
                QCOMPARE(c.timezone().id(), qint64(0));
            }
        }
        CbHwData hw;
        // A blocked model is still found by its id, and the caller has to look at isBlocked(). An
        // unknown id such as 99 returns false.
        QVERIFY(store.getCbHardware(22, hw));
        QVERIFY(hw.isBlocked());
        QVERIFY(!store.getCbHardware(99, hw));

        // The register layer reads through the installed hooks.
        installProfileStoreHooks();
        OfdData ofd;
        QVERIFY(ProcessingQueue().ofdData("7704211201", ofd));
        QCOMPARE(ofd.host(), QStringLiteral("ofd.example"));
        // Loads the zones of the registers once; frTimezone() then looks them up by the key made
        // of model and serial. S2 has no zone and gives a null one.
        loadFrTimezones();
        QCOMPARE(frTimezone(makeFrKey("67", "S1")).deltaUtc(), 300);
        QVERIFY(frTimezone(makeFrKey("67", "S2")).isNull());
    }

    void downloadRewritesRelationsAndKeepsOtherRows()
    {
        SrvProfileManager store(true, nullptr);
        QVERIFY(store.saveProfile(smallProfile()));
        const QString f = dbFile();
        // The change names two cashiers and nothing else. Rows that a profile does not name are
        // kept, so this is an update and not a full replacement.
        QVariantMap change = head();
        // Cashier 52 loses its register rights; 55 is not named and keeps its own.
        // A new cashier clashing with 51 on login and hash is refused and 51 stays.
        change.insert("cashiers", QVariantList{cashier(52, "200", "p2", {{"idsAllowedKkm", QVariantList{}},
                                                                         {"idsAllowedTerminal", QVariantList{42, 42}}}),
                                               cashier(58, "100", "p1")});
        // The list is static because a Qt message handler is a plain function pointer and its
        // lambda cannot capture anything.
        static QStringList logged;
        logged.clear();
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& message) { logged << message; });
        // Saving succeeds although one cashier is refused: a clash on the unique key costs that
        // row, while a link to a missing object costs the whole profile.
        QVERIFY(store.saveProfile(change));
        // Qt's handler is shared by the whole process, so the previous one is put back before the
        // checks go on.
        qInstallMessageHandler(previous);
        // The refused row is logged with its bound values, the hash masked.
        const QString log = logged.join('\n');
        // The wording of the error comes from SQLite and may name the index or just say UNIQUE, so
        // either is accepted.
        QVERIFY2(log.contains("idxCashiersUnique") || log.contains("UNIQUE"), qPrintable(log));
        QVERIFY(log.contains("***"));
        QVERIFY(!log.contains(md5("p1")));
        // The expected figures in turn: 0, as the empty list took all registers from 52; 1, as 55
        // was not named; 2, as the terminal 42 named twice gives two rows; and 1, as of 51 and 58
        // only one exists.
        QCOMPARE(sqlite3(f, "select count(*) from cashierToCashbox where cashierId = 52; "
                            "select count(*) from cashierToCashbox where cashierId = 55; "
                            "select count(*) from cashierToClient where cashierId = 52; "
                            "select count(*) from cashiers where id in (51, 58)"),
                 QStringLiteral("0\n1\n2\n1"));
        CashierData cashier;
        SrvProfileManager reader;
        QVERIFY(reader.loadCashier("100", "p1", false, cashier));
        // The login still leads to the old cashier, so the refused row has not overwritten or
        // removed it.
        QCOMPARE(cashier.id(), qint64(51));
        QCOMPARE(sqlite3(f, "pragma foreign_key_check; pragma integrity_check"), QStringLiteral("ok"));
    }

    void badInputIsSkipped()
    {
        SrvProfileManager store(true, nullptr);
        QVERIFY(store.saveProfile(smallProfile()));
        QVariantMap bad = head();
        // A text where a list belongs is passed over, and the two operators stored before stay.
        bad.insert("ofds", QStringLiteral("not a list"));
        // The number, the text and the inner list are no objects and are skipped. The text "2" is
        // accepted as id 2. Id 3 comes first without a name and then with one, and ends up as
        // "duplicate".
        bad.insert("cabinets", QVariantList{5, "x", QVariantList{1}, QVariantMap{{"id", "2"}, {"name", "text id"}},
                                            QVariantMap{{"id", 3}}, QVariantMap{{"id", 3}, {"name", "duplicate"}}});
        // Cabinet 99 does not exist, so the row is refused and the number of legal entities stays
        // at 3. The rest of the profile still applies.
        bad.insert("juristics", QVariantList{QVariantMap{{"id", 14}, {"idCabinet", 99}, {"idKind", 1}, {"name", "n"},
                                                         {"inn", "1"}, {"email", "e"}}});
        // An id written as text is good here if it is a whole number: "31" links register 31,
        // while "x" in the test of failed rights refuses the profile.
        bad.insert("kkmTerminals", QVariantList{terminal(45, "T5", {{"idsAllowedKkm", QVariantList{"31"}}})});
        // Neither id can be used: 1e30 is beyond 64 bits and "abc" is no number. Such a cashier is
        // skipped whole, so its malformed register list does not matter.
        bad.insert("cashiers", QVariantList{QVariantMap{{"id", 1e30}}, QVariantMap{{"id", "abc"}, {"idsAllowedKkm", "31"}}});
        bad.insert("settings", QVariantList{1});
        QVariantList many;
        // A large list in one profile: ids 1000 to 100999, which with the one kind of the small
        // profile makes 100001 rows.
        for (int i = 0; i < 100000; ++i)
            many << QVariantMap{{"id", 1000 + i}, {"name", QString::number(i)}};
        bad.insert("juristicKinds", many);
        QVERIFY(store.saveProfile(bad));
        const QString f = dbFile();
        QCOMPARE(sqlite3(f, "select name from cabinets where id = 2; select name from cabinets where id = 3; "
                            "select count(*) from juristics; select group_concat(cashboxId) from clientToCashbox "
                            "where clientId = 45; select count(*) from juristicKinds; select count(*) from ofds"),
                 QStringLiteral("text id\nduplicate\n3\n31\n100001\n2"));
        QCOMPARE(sqlite3(f, "pragma integrity_check"), QStringLiteral("ok"));
    }

    void killedDownloadLeavesOldOrNew()
    {
        const int rounds = 4;
        // The folder is not cleaned between rounds, so a later child starts on the database the
        // killed one left behind and has to be able to write to it.
        for (int round = 0; round < rounds; ++round) {
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            // This variable makes main() of the same program run as the child instead of starting
            // the tests.
            env.insert("PROFILES_CHILD_ROOT", root_->path());
            child.setProcessEnvironment(env);
            child.start(QCoreApplication::applicationFilePath(), QStringList());
            QVERIFY(child.waitForStarted());
            // Let it get into a download, then kill it at a random point.
            QTest::qWait(300 + QRandomGenerator::global()->bounded(1200));
            // If the child had ended by itself, after a failed save or a crash, the kill would
            // prove nothing.
            QCOMPARE(child.state(), QProcess::Running);
            ::kill(child.processId(), SIGKILL);
            // SIGKILL cannot be caught, so the child closes nothing. Waiting for its end makes
            // sure that it no longer holds the file when the shell opens it.
            QVERIFY(child.waitForFinished());
            const QString f = dbFile();
            QCOMPARE(sqlite3(f, "pragma integrity_check"), QStringLiteral("ok"));
            // The first four letters of a name tell the generation: "gen1-17" gives "gen1". Two
            // distinct values would mean that the rows of two downloads are mixed.
            const QString state = sqlite3(f, "select count(*), count(distinct substr(name, 1, 4)) from cashiers "
                                             "where id >= 1000; select count(*) from cashierToCashbox");
            // Either no download was finished, which leaves no cashiers and no links, or one was
            // finished whole, with 4000 cashiers of one generation and two links each. Any other
            // figure is a half-applied profile.
            QVERIFY2(state == QLatin1String("0|0\n0") || state == QLatin1String("4000|1\n8000"), qPrintable(state));
        }
    }

    void commands()
    {
        SrvProfileManager store(true, nullptr);
        // Ten days back, so that the commands dated up to three days later still lie in the past.
        const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-10);
        // Builds a registration command; the rows below differ in id, date and the way the
        // parameters are written.
        const auto reg = [&](const QString& id, const QDateTime& created, const QVariantMap& params) {
            return QVariantMap{{"id", id}, {"command", "kktRegistration"},
                               {"createDt", created.toString(Qt::ISODate)}, {"params", params}};
        };
        const QVariantMap params{{"serialNo", "S1"}, {"model", 67}, {"inn", "7701000001"}};
        QVariantMap p = head();
        p.insert("commands",
                 QVariantList{reg("c1", base, params),
                              // One day later, blanks and a text model: the same command.
                              reg("c2", base.addDays(1), {{"serialNo", " S1 "}, {"model", "67"}, {"inn", "7701000001 "}}),
                              // Three days later: a new one.
                              reg("c3", base.addDays(3), params),
                              // Within a day, but written with another offset.
                              QVariantMap{{"id", "c4"}, {"command", "kktRegistration"},
                                          {"createDt", base.addDays(3).addSecs(3600).toOffsetFromUtc(5 * 3600)
                                                           .toString(Qt::ISODate)},
                                          {"params", params}},
                              QVariantMap{{"id", "c5"}, {"command", "reboot"}, {"createDt", base.toString(Qt::ISODate)}},
                              QVariantMap{{"id", " "}, {"command", "KKTREGISTRATION"}}});
        QVERIFY(store.saveProfile(p));
        const QString f = dbFile();
        // A command that waits has resultIsError 1 and code -1. c2 repeats c1 a day later and c4
        // repeats c3 an hour later, so both are closed at once with 4 and 32770. c3 comes three
        // days after c1 and counts as new. c5 is no known command and gets 32768. The entry with a
        // blank id is not stored.
        QCOMPARE(sqlite3(f, "select id, resultIsError, resultCode, resultMsg from commands order by id"),
                 QString("c1|1|-1|\nc2|4|32770|Дублирование команды kktRegistration\nc3|1|-1|\n"
                         "c4|4|32770|Дублирование команды kktRegistration\nc5|4|32768|Команда не поддерживается"));
        // Sent again: the stored rows stay as they are.
        QVERIFY(store.saveProfile(p));
        // The sum over c1 to c5 is 1 + 4 + 1 + 4 + 4 = 14. A repeated download that reset a row or
        // marked c1 as its own duplicate would change it.
        QCOMPARE(sqlite3(f, "select count(*), sum(resultIsError) from commands"), QStringLiteral("5|14"));

        QList<MgrCommandData> toRun;
        QVERIFY(store.loadCommandsForExecuting(toRun));
        // Just c1 and c3 are left to run, as the duplicates and the unknown command were closed
        // when they were stored.
        QCOMPARE(toRun.size(), 2);
        QCOMPARE(toRun.first().params().toMap().value("model").toInt(), 67);
        QVERIFY(store.updateCommand("c1", 0, MgrCommandTaken, QString()));
        QVERIFY(store.updateCommand("c3", 0, MgrCommandDone, "ok"));
        // The call returns true although nothing moves back: a late "taken" for a finished command
        // is no error, but c3 has to keep its 3 and its execution date.
        QVERIFY(store.updateCommand("c3", 0, MgrCommandTaken, QString())); // never backwards
        QCOMPARE(sqlite3(f, "select resultIsError, execDt is not null from commands where id = 'c3'"),
                 QStringLiteral("3|1"));
        QVariantList ids;
        QVERIFY(store.loadCommandsForStatuses(ids));
        // All five are listed here, the finished ones and the refused ones too.
        QCOMPARE(ids.size(), 5);
        // c1 comes without resultIsError, which acknowledges its receipt only. For c3 and c5 the
        // key is present, and with either value the command is no longer sent.
        QVERIFY(store.saveCommandResults({QVariantMap{{"id", "c1"}}, QVariantMap{{"id", "c3"}, {"resultIsError", false}},
                                          QVariantMap{{"id", "c5"}, {"resultIsError", true}}}));
        QVariantList sending;
        QVERIFY(store.loadCommandsForSending(sending));
        QStringList sentIds;
        for (const QVariant& v : sending)
            sentIds << v.toMap().value("id").toString();
        sentIds.sort();
        // c1 is taken up with its receipt acknowledged: it waits for its result.
        QCOMPARE(sentIds, (QStringList{"c2", "c4"}));
        // What is sent back is the result; the parameters stay out of it.
        QVERIFY(!sending.first().toMap().contains("params"));
        // An empty list of results is reported as a failure, not as a success with nothing to do.
        QVERIFY(!store.saveCommandResults({}));
        // Takes a command loaded for running and writes it back as refused, this time through the
        // overload that takes the whole record. The record without an id below has to fail.
        MgrCommandData refused = toRun.last();
        refused.setResultIsError(true);
        refused.setResultCode(0x8001);
        QVERIFY(store.updateCommand(refused));
        QVERIFY(!store.updateCommand(MgrCommandData()));
    }

private:
    std::unique_ptr<QTemporaryDir> root_;
};

// The program has its own main() because it plays two parts: the test run, and the child that
// killedDownloadLeavesOldOrNew() starts and kills.
int main(int argc, char* argv[])
{
    // The application object comes first in both parts, since Qt loads its SQL drivers as plugins
    // and needs it for that.
    QCoreApplication app(argc, argv);
    const QString childRoot = qEnvironmentVariable("PROFILES_CHILD_ROOT");
    // In child mode no test may run: the child would otherwise start children of its own.
    if (!childRoot.isEmpty())
        return runChild(childRoot);
    TestProfileStore test;
    // Does what the QTEST_MAIN macros do for a test without its own main(): it records the path of
    // the source, by which QtTest finds test data.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_profilestore.moc"
