// The server's encrypted session store: the file format and its refusals,
// the key file rules, the registration test over real certificates, the
// process-wide TLS default against the cloud emulator, and the sessionstore
// program.
#include "cloudemuharness.h"
#include "config/tessavidconfig.h"
#include "network/appsession.h"
#include "utils/morlentcryptodatamanager.h"

#include "nalvexcommit.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Serial shared by the session map and the matching certificates. The expected common names spell
// it out as term_1001, so a change here has to be made in those strings too.
const qint64 kSerial = 1001;

// SHA-256 as 64 lower-case hex digits. The same text goes into the session map and into the
// certificates added in initTestCase(), so both sides agree unless a row changes one on purpose.
QString emulatorHash()
{
    return QString::fromLatin1(QCryptographicHash::hash("cloudemu test machine", QCryptographicHash::Sha256).toHex());
}

// The values are all strings, the serial included, so that the map read back from the store can be
// compared whole. The parameter lets a row claim another machine while everything else stays
// equal.
QVariantMap sessionMap(const QString &hash = emulatorHash())
{
    return {{"login", "u.42"},     {"password", "secret-pass"}, {"idSession", "SID-777"}, {"idDealer", "42"},
            {"idUser", "7"},       {"serialNo", QString::number(kSerial)}, {"guidHardware", hash},
            {"nameUser", "Tester"}};
}

// A file that is missing or cannot be opened reads as empty, so a comparison with non-empty bytes
// fails instead of passing by accident.
QByteArray readAll(const QString &name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncates in place: an existing file keeps its mode and owner. A key overwritten here therefore
// stays 0600 and can only be refused for its content or length.
bool writeAll(const QString &name, const QByteArray &bytes)
{
    QFile file(name);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Uses lstat(), so a symbolic link is judged by its own mode and not by that of its target. The
// result is -1 if nothing has that name, which no expected mode equals.
int modeOf(const QString &name)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(name).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

} // namespace

// The emulator and its certificates are made once and shared by the tests, while the session store
// lives in a data folder that is replaced for each row.
class TestCryptoStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void roundTrip();
    void refusedFileIsKept_data();
    void refusedFileIsKept();
    void isRegistered_data();
    void isRegistered();
    void tlsDefaultPresentsClientCertificate_data();
    void tlsDefaultPresentsClientCertificate();
    void sessionstoreProgram();
    void sessionstoreNeverUnregisters();

private:
    // Worked out again at each call, because init() moves the data folder; a path kept from an
    // earlier row would point into a deleted directory.
    QString storeFile() const { return TessavidConfig().sessionFile(); }
    QString keyFile() const { return brass::CryptoDataManager::keyFileName(storeFile()); }
    bool importClient(const QString &name);
    // Runs the sessionstore program and returns its exit code, or -1 if it did not start or
    // finish.
    int run(const QStringList &arguments, QByteArray *output = nullptr, const QByteArray &input = QByteArray());

    // Declared before m_cloud, so it is destroyed after it: the emulator never outlives the folder
    // that holds its certificates.
    QTemporaryDir m_pkiDir;
    std::unique_ptr<CloudEmuHarness> m_cloud;
    std::unique_ptr<QTemporaryDir> m_home;
};

// The application folder name has to be set before a store is opened, since the store's path is
// built below it. Only three extra clients are added here; the others named in the tests, such as
// client and client-expired, are expected to come with the harness.
void TestCryptoStore::initTestCase()
{
    QVERIFY(m_pkiDir.isValid());
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    m_cloud = std::make_unique<CloudEmuHarness>(m_pkiDir.path());
    QVERIFY2(m_cloud->start(), qPrintable(m_cloud->errorString()));
    // Carries the right serial and hash, so a false in the "expired, then matching" row can only
    // come from its place behind the expired certificate. The next two differ from it in one value
    // each: serial 1002, or 7 in place of 6.
    QVERIFY(m_cloud->addClient("matching-later", kSerial, 6, emulatorHash()));
    QVERIFY(m_cloud->addClient("serial-mismatch", kSerial + 1, 6, emulatorHash()));
    QVERIFY(m_cloud->addClient("ver-mismatch", kSerial, 7, emulatorHash()));
}

// Qt Test calls this before each data row as well as before each plain test, so a file moved aside
// or a key damaged by one row is never seen by the next.
void TestCryptoStore::init()
{
    // A fresh data folder per test function.
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    qputenv("ALLUSERSPROFILE", QFile::encodeName(m_home->path()));
    // The current session belongs to the process and not to the data folder, so a new folder alone
    // would not clear it.
    mgrapi::AppSession::setCurrentSession(mgrapi::AppSession());
}

void TestCryptoStore::cleanupTestCase()
{
    // The TLS rows leave their own configuration behind as the process-wide default. The one held
    // by the library is put in its place before the emulator is taken down.
    QSslConfiguration::setDefaultConfiguration(*brass::CryptoDataManager::_defaultSslConfig);
    m_cloud.reset();
}

bool TestCryptoStore::importClient(const QString &name)
{
    MorlentCryptoDataManager store;
    return store.importClient(readAll(m_cloud->pkiFile(name + ".pem")), readAll(m_cloud->pkiFile(name + ".key")));
}

int TestCryptoStore::run(const QStringList &arguments, QByteArray *output, const QByteArray &input)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Taken from m_home and not from this process's environment: sessionstoreProgram() replaces
    // m_home without init(), and the program must then see the new folder.
    environment.insert("ALLUSERSPROFILE", m_home->path());
    process.setProcessEnvironment(environment);
    process.start(SESSIONSTORE_PROGRAM, arguments);
    process.write(input);
    // Sends the end of file. A command reading "-" would otherwise wait for more input until the
    // 30 seconds are over.
    process.closeWriteChannel();
    if (!process.waitForFinished(30000))
        return -1;
    // All of the standard output comes before the standard error, whatever the order in which they
    // were written. The startsWith() checks rely on this. After a timeout the caller's array is
    // left as it was.
    if (output)
        *output = process.readAllStandardOutput() + process.readAllStandardError();
    return process.exitCode();
}

// The stores stand in blocks of their own, so that each is gone before the file is read and the
// next one knows only what is on disk.
void TestCryptoStore::roundTrip()
{
    {
        MorlentCryptoDataManager store;
        QVERIFY(store.settings());
        // A store that does not exist yet is no refusal: settings() is there and the session is
        // empty. A refused file, in contrast, gives no settings at all.
        QCOMPARE(store.sessionData(), QVariantMap());
        QVERIFY(store.setSessionData(sessionMap()));
    }
    const QByteArray first = readAll(storeFile());
    QCOMPARE(modeOf(storeFile()), 0600);
    QCOMPARE(modeOf(keyFile()), 0600);
    QCOMPARE(QFileInfo(keyFile()).size(), 32);
    // The Base64 form is searched too, because the session is kept as Base64 text under
    // SESSION/sessionData and a store without encryption would show it that way.
    for (const QByteArray &plain : {QByteArray("SESSION"), QByteArray("u.42"), QByteArray("secret-pass"),
                                    QByteArray("SID-777"), QByteArray("sessionData")})
        QVERIFY2(!first.contains(plain) && !first.contains(plain.toBase64()), plain.constData());
    {
        MorlentCryptoDataManager store;
        QCOMPARE(store.sessionData(), sessionMap());
        QCOMPARE(store.storageFileName(), QFileInfo(storeFile()).absoluteFilePath());
        // Writing equal data must still reach the disk; if the store skipped it, the two files
        // compared below would be identical.
        QVERIFY(store.setSessionData(sessionMap()));
    }
    // The same map written twice: a fresh nonce, so other bytes.
    const QByteArray second = readAll(storeFile());
    // The same plain text gives the same length, so the difference checked next lies in the bytes
    // alone. The nonce is the 12 bytes at offset 5, after four bytes of magic and the format byte.
    QCOMPARE(second.size(), first.size());
    QVERIFY(first.mid(5, 12) != second.mid(5, 12));
    QVERIFY(first != second);
    QCOMPARE(modeOf(storeFile()), 0600);

    // A stored value that is no JSON: an empty map.
    {
        MorlentCryptoDataManager store;
        store.settings()->setValue("SESSION/sessionData", QString::fromLatin1(QByteArray("not json").toBase64()));
        // The bad value went directly into the settings, so it has to be saved explicitly. The
        // file itself is properly encrypted and opens; only the parsing of the session can fail
        // afterwards.
        QVERIFY(store.forceSave());
    }
    MorlentCryptoDataManager store;
    QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^session store: stored session unreadable: "));
    QCOMPARE(store.sessionData(), QVariantMap());
}

// "byte:N" flips one bit of byte N, counted from the end if N is negative; the other words each
// name a branch in refusedFileIsKept(). A word without a branch would damage nothing, and the row
// would fail for want of the refusal message.
void TestCryptoStore::refusedFileIsKept_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("magic") << "byte:0";
    QTest::newRow("format byte") << "byte:4";
    QTest::newRow("nonce") << "byte:9";
    // The header takes 4 + 1 + 12 = 17 bytes, offsets 0 to 16, so offset 30 lies in the
    // ciphertext. The last byte of the file belongs to the tag.
    QTest::newRow("ciphertext") << "byte:30";
    QTest::newRow("tag") << "byte:-1";
    QTest::newRow("truncated") << "truncate";
    QTest::newRow("empty") << "empty";
    QTest::newRow("wrong key") << "wrongkey";
    QTest::newRow("no key") << "nokey";
    QTest::newRow("key readable by others") << "keymode";
    QTest::newRow("key of 31 bytes") << "keyshort";
    QTest::newRow("key is a link") << "keylink";
}

// Goes through three stages with one damaged store: opening it is refused and changes nothing,
// writing to it moves it aside, and a later store reads the new session back.
void TestCryptoStore::refusedFileIsKept()
{
    QFETCH(QString, damage);
    {
        MorlentCryptoDataManager store;
        QVERIFY(store.setSessionData(sessionMap()));
    }
    QByteArray bytes = readAll(storeFile());
    const QByteArray key = readAll(keyFile());
    if (damage.startsWith("byte:")) {
        // mid(5) cuts off "byte:". For "byte:-1" the offset is -1, which in a file of 300 bytes
        // becomes 299. Flipping a bit always changes the byte, so the damage cannot be void.
        int at = damage.mid(5).toInt();
        if (at < 0)
            at += bytes.size();
        bytes[at] = char(bytes.at(at) ^ 0x01);
        QVERIFY(writeAll(storeFile(), bytes));
    } else if (damage == "truncate") {
        bytes.chop(1);
        QVERIFY(writeAll(storeFile(), bytes));
    } else if (damage == "empty") {
        // A file of no length still exists, so it has to be refused like any damaged store and not
        // taken for a new one.
        bytes.clear();
        QVERIFY(writeAll(storeFile(), bytes));
    } else if (damage == "wrongkey") {
        // Length and mode stay right and one bit differs, so the key passes the file rules and is
        // refused only because it does not open this store.
        QByteArray other = key;
        other[0] = char(other.at(0) ^ 0x80);
        QVERIFY(writeAll(keyFile(), other));
    } else if (damage == "nokey") {
        // With the store still in place, a missing key must not lead to a fresh key and an empty
        // session on opening.
        QVERIFY(QFile::remove(keyFile()));
    } else if (damage == "keymode") {
        // Gives mode 0604. The key itself is still the right one, so the refusal rests on the mode
        // alone.
        QVERIFY(QFile::setPermissions(keyFile(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    } else if (damage == "keyshort") {
        QVERIFY(writeAll(keyFile(), key.left(31)));
    } else if (damage == "keylink") {
        // The link leads to the genuine key with its proper mode, so following it would open the
        // store. It must be refused for being a link.
        const QString real = keyFile() + ".real";
        QVERIFY(QFile::rename(keyFile(), real));
        QVERIFY(QFile::link(real, keyFile()));
    }

    {
        // The message has to be announced before the store is opened; Qt Test also fails the row
        // if it does not come. The same opening words are expected for each kind of damage.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^session store: authentication failed"));
        MorlentCryptoDataManager store;
        QVERIFY(!store.settings());
        QCOMPARE(store.storageFileName(), QStringLiteral("ERROR!!!!"));
        QCOMPARE(store.sessionData(), QVariantMap());
        QVERIFY(!store.isRegistered());
    }
    // Opening changed nothing on disk.
    QCOMPARE(readAll(storeFile()), bytes);

    // The next write moves the refused file aside and starts afresh.
    {
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^session store: authentication failed"));
        // Announced only here: a move during the mere opening above would have gone against the
        // check that the file is unchanged.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^session store: rejected file moved to "));
        MorlentCryptoDataManager store;
        QVERIFY(store.setSessionData(sessionMap()));
    }
    const QStringList rejected =
        QFileInfo(storeFile()).dir().entryList({QFileInfo(storeFile()).fileName() + ".rejected-*"}, QDir::Files);
    // Exactly one file is set aside, and it holds the damaged bytes as they were, so the refused
    // store can still be examined.
    QCOMPARE(rejected.size(), 1);
    QCOMPARE(readAll(QFileInfo(storeFile()).dir().filePath(rejected.first())), bytes);
    MorlentCryptoDataManager store;
    QCOMPARE(store.sessionData(), sessionMap());
    // Holds for the key rows too: the 0604 key, the short one and the link have been replaced by a
    // regular file with mode 0600.
    QCOMPARE(modeOf(keyFile()), 0600);
}

// The certificates are named in the order in which they are stored, and the key belongs to the
// first. Apart from the rows with two certificates or none, each refused row differs from "match"
// in one respect.
void TestCryptoStore::isRegistered_data()
{
    QTest::addColumn<QStringList>("clients");
    QTest::addColumn<QVariantMap>("session");
    QTest::addColumn<bool>("registered");
    const QVariantMap session = sessionMap();
    // Only the session id is missing, while serial and hash still match the certificate, so that
    // nothing else can explain the refusal.
    QVariantMap notLogged = session;
    notLogged.remove("idSession");
    QTest::newRow("match") << QStringList{"client"} << session << true;
    QTest::newRow("hash in upper case") << QStringList{"client-upper"} << session << false;
    QTest::newRow("expired yesterday") << QStringList{"client-expired"} << session << false;
    QTest::newRow("expired a minute ago") << QStringList{"client-expired-minute"} << session << false;
    // TLS presents the first certificate only, and none once it has expired.
    QTest::newRow("expired, then matching") << QStringList{"client-expired", "matching-later"} << session << false;
    // The counterpart of the row before: an expired certificate behind a valid first one does no
    // harm.
    QTest::newRow("matching, then expired") << QStringList{"client", "client-expired"} << session << true;
    QTest::newRow("serial mismatch") << QStringList{"serial-mismatch"} << session << false;
    QTest::newRow("ver mismatch") << QStringList{"ver-mismatch"} << session << false;
    // 64 letters have the form of a SHA-256 in hex, so this row shows that the value is compared
    // and not just its shape.
    QTest::newRow("other hash in session") << QStringList{"client"} << sessionMap(QString(64, 'a')) << false;
    QTest::newRow("no certificate") << QStringList{} << session << false;
    QTest::newRow("session not logged in") << QStringList{"client"} << notLogged << false;
}

void TestCryptoStore::isRegistered()
{
    QFETCH(QStringList, clients);
    QFETCH(QVariantMap, session);
    QFETCH(bool, registered);
    MorlentCryptoDataManager store;
    QVERIFY(store.setSessionData(session));
    if (!clients.isEmpty()) {
        // The PEM blocks are joined in list order, which is the order the store keeps them in.
        // They replace the single certificate written by importClient(), while the imported key
        // stays.
        QByteArray pems;
        for (const QString &name : clients)
            pems += readAll(m_cloud->pkiFile(name + ".pem"));
        QVERIFY(store.importClient(readAll(m_cloud->pkiFile(clients.first() + ".pem")),
                                   readAll(m_cloud->pkiFile(clients.first() + ".key"))));
        // Further certificates stand behind the first, as a renewal would.
        store.settings()->setValue("CERTS/local", QString::fromLatin1(pems));
    }
    QCOMPARE(store.isRegistered(), registered);
    // Registered only with the certificate TLS actually presents.
    const QSslCertificate presented = store.sslConfiguration().localCertificate();
    // Not checked for the refused rows, since some of them, such as the serial mismatch, may well
    // have a valid certificate to present.
    if (registered)
        QVERIFY(presented.isNull() == false && MorlentCryptoDataManager::commonName(presented).startsWith("term_"));
}

// An empty cnPrefix means that the server must have seen no client certificate. In the last row
// the handshake fails, so the prefix is never looked at.
void TestCryptoStore::tlsDefaultPresentsClientCertificate_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<bool>("storeCa");
    QTest::addColumn<bool>("connects");
    QTest::addColumn<QString>("cnPrefix");
    QTest::newRow("stored CA and client") << "client" << true << true << "term_1001ver_6hash_";
    QTest::newRow("expired client: none presented") << "client-expired" << true << true << "";
    QTest::newRow("no stored CA: system store refuses the test CA") << "client" << false << false << "";
}

void TestCryptoStore::tlsDefaultPresentsClientCertificate()
{
    QFETCH(QString, client);
    QFETCH(bool, storeCa);
    QFETCH(bool, connects);
    QFETCH(QString, cnPrefix);
    {
        MorlentCryptoDataManager store;
        if (storeCa)
            QVERIFY(store.importCaCertificates(QSslCertificate::fromPath(m_cloud->pkiFile("ca.pem"))));
        QVERIFY(store.importClient(readAll(m_cloud->pkiFile(client + ".pem")),
                                   readAll(m_cloud->pkiFile(client + ".key"))));
    }
    // Through the arrow this is the harness's own reset(), not that of the unique_ptr, which would
    // destroy the emulator. It comes before the handshake whose record is read below.
    QVERIFY(m_cloud->reset());
    // A second store, so that the configuration is built from what was saved and not from what the
    // first one held in memory.
    MorlentCryptoDataManager store;
    QVERIFY(store.applySslConfiguration());
    const QSslConfiguration installed = QSslConfiguration::defaultConfiguration();
    QCOMPARE(installed.peerVerifyMode(), QSslSocket::VerifyPeer);

    // A QSslSocket takes the default configuration when it is constructed, so it has to be created
    // after applySslConfiguration(). It is given no configuration of its own, which is the point
    // of the test.
    QSslSocket socket;
    socket.connectToHostEncrypted("127.0.0.1", m_cloud->port());
    const bool encrypted = socket.waitForEncrypted(20000);
    QCOMPARE(encrypted, connects);
    if (!connects)
        return;
    socket.disconnectFromHost();
    QJsonArray connections;
    // The emulator records the connection in its own time, so the list is polled. The assignment
    // inside the condition runs at each try and leaves the last reading in connections.
    QTRY_VERIFY_WITH_TIMEOUT(!(connections = m_cloud->connections()).isEmpty(), 10000);
    const QString cn = connections.last().toObject().value("cn").toString();
    // Needs a branch of its own: startsWith() with an empty prefix is true for any name and would
    // let a presented certificate pass.
    if (cnPrefix.isEmpty())
        QVERIFY2(cn.isEmpty(), qPrintable(cn));
    else
        QVERIFY2(cn.startsWith(cnPrefix), qPrintable(cn));
}

// The program and the library take turns on the same files: the program imports the certificates,
// the library adds the session, and the program then shows both.
void TestCryptoStore::sessionstoreProgram()
{
    QByteArray output;
    QCOMPARE(run({"import-ca", m_cloud->pkiFile("ca.pem")}, &output), 0);
    // A key that is not the certificate's is refused.
    QVERIFY(run({"import-client", m_cloud->pkiFile("client.pem"), m_cloud->pkiFile("client-upper.key")}, &output) != 0);
    QCOMPARE(run({"import-client", m_cloud->pkiFile("client.pem"), m_cloud->pkiFile("client.key")}, &output), 0);
    {
        MorlentCryptoDataManager store;
        QVERIFY(store.setSessionData(sessionMap()));
    }
    QCOMPARE(run({"show"}, &output), 0);
    QVERIFY2(output.contains("client: term_1001ver_6hash_"), output.constData());
    QVERIFY2(output.contains("client key: present"), output.constData());
    QVERIFY2(output.contains("registered: yes"), output.constData());
    QVERIFY2(output.contains("u.42"), output.constData());
    // The login may be shown, but the password, the session id and the key itself may not; of the
    // key only its presence is told.
    for (const QByteArray &secret : {QByteArray("secret-pass"), QByteArray("SID-777"), QByteArray("PRIVATE KEY")})
        QVERIFY2(!output.contains(secret), output.constData());
    QCOMPARE(modeOf(storeFile()), 0600);

    // Help, version and anything that is no command, in a work root that
    // does not exist: they say what they are (or how to call the program)
    // and leave no folder, no key and no word about configuration.
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    // Creating the folder and removing it again gives a unique path that surely does not exist.
    // m_home keeps the name, which run() passes on.
    QVERIFY(QDir(m_home->path()).removeRecursively());
    // Help or version that was asked for ends with 0; a wrong call prints the same usage text but
    // ends with 2.
    const struct
    {
        QStringList arguments;
        int exitCode;
        const char *begins;
    } cases[] = {
        {{"-h"}, 0, "usage: sessionstore"},
        {{"--help"}, 0, "usage: sessionstore"},
        {{"--version"}, 0, "sessionstore " NALVEX_BUILD_VERSION "\n"},
        {{"-version"}, 2, "usage: sessionstore"},
        {{"bogus"}, 2, "usage: sessionstore"},
        {{"show", "extra"}, 2, "usage: sessionstore"},
        {{"import-ca"}, 2, "usage: sessionstore"},
    };
    for (const auto &c : cases) {
        const QByteArray call = c.arguments.join(QLatin1Char(' ')).toUtf8();
        QCOMPARE(run(c.arguments, &output), c.exitCode);
        QVERIFY2(output.startsWith(c.begins), (call + ": " + output).constData());
        QVERIFY2(!output.contains("Configuration file"), output.constData());
        // Checked after each call, so a folder that appears is blamed on the command that made it.
        QVERIFY2(!QFileInfo::exists(m_home->path()), call.constData());
    }
}

// The enrolment as root hands it over: the files on the standard input of
// the service user's tool. Whoever is not the work root's owner (root
// included) is refused before anything is read or changed, and a store that
// had to be moved aside is a fault (CRITICAL, exit 1), never "stored".
void TestCryptoStore::sessionstoreNeverUnregisters()
{
    QByteArray output;
    const QByteArray ca = readAll(m_cloud->pkiFile("ca.pem"));
    // Certificate first, then key, in the order of the two "-" arguments, as both are read from
    // the same stream.
    const QByteArray client = readAll(m_cloud->pkiFile("client.pem")) + readAll(m_cloud->pkiFile("client.key"));
    QCOMPARE(run({"import-ca", "-"}, &output, ca), 0);
    QVERIFY2(output.startsWith("stored 1 CA certificate(s)"), output.constData());
    // Certificate and key one after the other on one stream.
    QCOMPARE(run({"import-client", "-", "-"}, &output, client), 0);
    {
        MorlentCryptoDataManager store;
        QVERIFY(store.setSessionData(sessionMap()));
        QVERIFY(store.isRegistered());
        QVERIFY(!store.localCertificates().first().toPem().contains("PRIVATE KEY"));
    }
    // Taken once the store is complete; the refusals below must leave exactly these bytes.
    const QByteArray registered = readAll(storeFile());

    if (::geteuid() == 0) {
        // The work root of another user (the service account): root is
        // refused, told whom to run it as, and the store stays as it was.
        const QByteArray root = QFile::encodeName(m_home->path() + "/nalvex");
        // Only the folder changes hands, not the files in it, so the refusal has to come from the
        // owner of the work root.
        QCOMPARE(::chown(root.constData(), 65534, 65534), 0);
        // One command that writes and one that only reads: both must be refused, with exit code 1
        // and not the 2 of a wrong call.
        for (const QStringList &call : {QStringList{"import-ca", "-"}, QStringList{"show"}}) {
            QCOMPARE(run(call, &output, ca), 1);
            QVERIFY2(output.contains("belong to ") && output.contains("runuser -u ") && output.contains("nothing was"),
                     output.constData());
        }
        // The folder goes back to root first, so that in the next part the key file is the only
        // thing owned by another user.
        QCOMPARE(::chown(root.constData(), 0, 0), 0);
        // The library alone (the server run as the wrong user) moves no store
        // or key of another user aside either.
        QCOMPARE(::chown(QFile::encodeName(keyFile()).constData(), 65534, 65534), 0);
        {
            QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^session store: authentication failed"));
            MorlentCryptoDataManager store;
            QVERIFY(!store.importCaCertificates(QSslCertificate::fromData(ca)));
            QVERIFY2(store.errorString().contains("belongs to another user"), qPrintable(store.errorString()));
        }
        // Given back before the checks, and needed by the last part, which is to find a wrong key
        // and not a foreign one.
        QCOMPARE(::chown(QFile::encodeName(keyFile()).constData(), 0, 0), 0);
        QCOMPARE(readAll(storeFile()), registered);
        QVERIFY(QFileInfo(storeFile()).dir().entryList({"*.rejected-*"}, QDir::Files).isEmpty());
    } else {
        qInfo("not root: the refusal of another user's work root is the package test's");
    }

    // A store its key no longer opens: the import moves it aside and says so.
    QFile key(keyFile());
    // WriteOnly empties the file but keeps its mode and owner, and 32 bytes are the right length.
    // Only the content of the key is wrong.
    QVERIFY(key.open(QIODevice::WriteOnly));
    key.write(QByteArray(32, 'x'));
    // Closing flushes the bytes; the program started next would otherwise find an empty key file.
    key.close();
    QCOMPARE(run({"import-ca", "-"}, &output, ca), 1);
    QVERIFY2(output.contains("CRITICAL: sessionstore: the session store could not be read and was moved to "),
             output.constData());
    QVERIFY2(!output.contains("stored 1"), output.constData());
}

QTEST_GUILESS_MAIN(TestCryptoStore)
#include "tst_cryptostore.moc"
