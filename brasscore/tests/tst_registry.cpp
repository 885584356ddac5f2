/*
 * Checks that typed values survive the trip into registry-style type and byte pairs and back, and
 * that a store of such values kept in files behaves like a registry tree. The conversion tests
 * feed tables of rows to the encoding and decoding functions directly. The store tests go through
 * SpecWinRegWrapper and look at the files below it, and some start a probe program to act as a
 * second process or another user. Two environment variables set before each run point the machine
 * and user roots into a fresh temporary folder, so a store must be built after that.
 */
#include "registry/registrybackend.h"
#include "registry/regvalue.h"
#include "registry/winregwrapper.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QSettings>
#include <QSize>
#include <QTemporaryDir>
#include <QtTest>

#include "sysprobepath.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace brass::swrw;

namespace {

// Builds the expected bytes by hand, low byte first, so the tables do not depend on the encoder
// under test: "a" gives 61 00, then 00 00 when a terminator is wanted. Each QChar is one 16-bit
// unit, and an embedded zero character is kept as 00 00.
QByteArray utf16(const QString &text, bool terminator = true)
{
    QByteArray out;
    for (const QChar c : text) {
        out.append(char(c.unicode() & 0xFF));
        out.append(char(c.unicode() >> 8));
    }
    if (terminator)
        out.append(2, '\0');
    return out;
}

// Each text carries its own terminator and one more closes the list, so {"a", "b"} gives 61 00 00
// 00 62 00 00 00 00 00. An empty list is just the closing two bytes.
QByteArray multi(const QStringList &texts)
{
    QByteArray out;
    for (const QString &t : texts)
        out += utf16(t);
    return out + QByteArray(2, '\0');
}

QString probe()
{
    return sysprobePath();
}

// Runs the probe to its end and returns its standard output with surrounding whitespace trimmed,
// so a printed line can be compared without its newline. The child inherits this process's
// environment and with it the temporary registry folders. When asUser is given, that one text
// serves as both user and group id, and the supplementary groups are dropped so that none of them
// can grant access.
QByteArray runProbe(const QStringList &args, int *code = nullptr, const QString &asUser = QString())
{
    QProcess process;
    if (asUser.isEmpty())
        process.start(probe(), args);
    else
        process.start(QStringLiteral("/usr/bin/setpriv"),
                      QStringList{QStringLiteral("--reuid=") + asUser, QStringLiteral("--regid=") + asUser,
                                  QStringLiteral("--clear-groups"), probe()}
                          + args);
    process.waitForFinished(60000);
    // A crash is reported as -1, which cannot be mistaken for the 0 that the callers expect on
    // success.
    if (code)
        *code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput().trimmed();
}

// Uses lstat so that a link is reported as itself and not as its target. The mask strips the file
// type bits and leaves the permission bits. A path that cannot be examined gives 0, which fails
// the comparisons with 0700 and 0600.
mode_t modeOf(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Shared by the store tests as their root key. Some of them open its parent through the short HKLM
// prefix to see whether this key exists, so both spellings have to reach the same tree.
const QString Root = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Nalvex\\Test");

} // namespace

// Qt Test finds the private slots by name and runs each one in the order declared. A slot ending
// in _data fills the table for the slot of the same name without that ending, which then runs once
// per row.
class TestRegistry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void writeForm_data();
    void writeForm();
    void readForm_data();
    void readForm();
    void decodeTexts_data();
    void decodeTexts();
    void sameTextsAsIniSettings();

    void rootPaths_data();
    void rootPaths();
    void namesAndGroups();
    void removeAndClear();
    void filesOwnerOnlyAndCreationOrder();
    void corruptFileMakesRootInert();
    void linkedFolderRefused();
    void sharedBetweenProcesses();
    void readOnlyRootForOtherUser();

private:
    // Owned by the test object and valid from init() to cleanup(), so each run, including each row
    // of a table, gets its own empty folder.
    QTemporaryDir *tmp_ = nullptr;
};

void TestRegistry::initTestCase()
{
    // Most cases run the probe in a child process.
    const QString missing = sysprobeMissing();
    // A skip raised in initTestCase() skips all the tests of the class, including those that do
    // not start the probe.
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
}

void TestRegistry::init()
{
    // The folder must exist before the variables are set from its path. The machine root then
    // lives below "machine" and the user root below "user", so the two cannot mix and no real
    // settings are touched.
    tmp_ = new QTemporaryDir;
    QVERIFY(tmp_->isValid());
    qputenv("ALLUSERSPROFILE", QFile::encodeName(tmp_->filePath(QStringLiteral("machine"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(tmp_->filePath(QStringLiteral("user"))));
}

void TestRegistry::cleanup()
{
    // Deleting the object also removes the folder and the files in it. Stores are locals of the
    // test functions, so they are already gone by now.
    delete tmp_;
    tmp_ = nullptr;
}

void TestRegistry::writeForm_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<uint>("type");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QVariant>("readBack");

    // The zero has to be added as a QChar, because a plain literal would end at it. The byte
    // arrays below pass an explicit length for the same reason.
    const QString withZero = QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    QTest::newRow("int") << QVariant(-7) << uint(RegDword) << QByteArray("\xf9\xff\xff\xff", 4) << QVariant(-7);
    // 3000000000 is 0xB2D05E00, stored low byte first as 00 5e d0 b2. A RegDword reads back as a
    // signed int, so the value returns as -1294967296: the bits survive, the sign does not.
    QTest::newRow("uint above int range") << QVariant(3000000000u) << uint(RegDword)
                                          << QByteArray("\x00\x5e\xd0\xb2", 4) << QVariant(int(3000000000u));
    QTest::newRow("long long") << QVariant(qint64(-5000000000LL)) << uint(RegQword)
                               << QByteArray("\x00\x0e\xfa\xd5\xfe\xff\xff\xff", 8) << QVariant(qint64(-5000000000LL));
    // Bool and double have no registry type of their own here. They are stored as text and come
    // back as strings, so a caller has to convert them.
    QTest::newRow("bool") << QVariant(true) << uint(RegSz) << utf16("true") << QVariant(QStringLiteral("true"));
    QTest::newRow("double") << QVariant(1.5) << uint(RegSz) << utf16("1.5") << QVariant(QStringLiteral("1.5"));
    // A leading @ marks an encoded form such as @Rect(...), so a plain string that starts with one
    // gets it doubled on writing and halved on reading.
    QTest::newRow("string with @") << QVariant(QStringLiteral("@home")) << uint(RegSz) << utf16("@@home")
                                   << QVariant(QStringLiteral("@home"));
    // A zero character would end a RegSz early, so such text is stored as RegBinary without a
    // terminator and its length alone marks the end.
    QTest::newRow("string with zero") << QVariant(withZero) << uint(RegBinary) << utf16(withZero, false)
                                      << QVariant(withZero);
    QTest::newRow("empty string") << QVariant(QString()) << uint(RegSz) << QByteArray(2, '\0')
                                  << QVariant(QString(""));
    QTest::newRow("byte array") << QVariant(QByteArray("ab")) << uint(RegSz) << utf16("@ByteArray(ab)")
                                << QVariant(QByteArray("ab"));
    QTest::newRow("byte array with zero") << QVariant(QByteArray("a\0b", 3)) << uint(RegBinary)
                                          << utf16(QStringLiteral("@ByteArray(a") + QChar(0) + QStringLiteral("b)"), false)
                                          << QVariant(QByteArray("a\0b", 3));
    QTest::newRow("rectangle") << QVariant(QRect(1, 2, 3, 4)) << uint(RegSz) << utf16("@Rect(1 2 3 4)")
                               << QVariant(QRect(1, 2, 3, 4));
    QTest::newRow("negative point") << QVariant(QPoint(-1, 5)) << uint(RegSz) << utf16("@Point(-1 5)")
                                    << QVariant(QPoint(-1, 5));
    QTest::newRow("size") << QVariant(QSize(4, 7)) << uint(RegSz) << utf16("@Size(4 7)") << QVariant(QSize(4, 7));
    QTest::newRow("string list") << QVariant(QStringList{"a", "b"}) << uint(RegMultiSz) << multi({"a", "b"})
                                 << QVariant(QStringList{"a", "b"});
    QTest::newRow("empty string list") << QVariant(QStringList()) << uint(RegMultiSz) << QByteArray(2, '\0')
                                       << QVariant(QStringList());
    // Items of a mixed list are encoded one by one as texts. Reading gives a QStringList when the
    // items all decode to strings, so the int 1 returns as "1".
    QTest::newRow("variant list int, string") << QVariant(QVariantList{1, QStringLiteral("x")}) << uint(RegMultiSz)
                                              << multi({"1", "x"}) << QVariant(QStringList{"1", "x"});
    // One item that decodes to something other than a string, here a byte array, makes the whole
    // result a QVariantList.
    QTest::newRow("variant list bytes, string")
        << QVariant(QVariantList{QByteArray("b"), QStringLiteral("x")}) << uint(RegMultiSz)
        << multi({"@ByteArray(b)", "x"}) << QVariant(QVariantList{QByteArray("b"), QStringLiteral("x")});
    QTest::newRow("string list with @") << QVariant(QStringList{"@a"}) << uint(RegMultiSz) << multi({"@@a"})
                                        << QVariant(QStringList{"@a"});
    QTest::newRow("invalid") << QVariant() << uint(RegSz) << utf16("@Invalid()") << QVariant();
}

void TestRegistry::writeForm()
{
    QFETCH(QVariant, value);
    QFETCH(uint, type);
    QFETCH(QByteArray, bytes);
    QFETCH(QVariant, readBack);
    const RegData data = toRegData(value);
    QCOMPARE(data.type, type);
    QCOMPARE(data.bytes, bytes);
    const QVariant back = fromRegData(data.type, data.bytes);
    // The types are compared first because QVariant equality can hold across types: an int 5
    // equals a long long 5, and a wrong type would slip through.
    QCOMPARE(back.userType(), readBack.userType());
    QCOMPARE(back, readBack);
}

void TestRegistry::readForm_data()
{
    QTest::addColumn<uint>("type");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QVariant>("value");
    // This row and the next take their bytes from toRegData(), so they check only the round trip
    // and not the stored layout. The empty last item must not be taken for the end of the list.
    QTest::newRow("string list with an empty item")
        << uint(toRegData(QStringList{"a", ""}).type) << toRegData(QStringList{"a", ""}).bytes
        << QVariant(QStringList{"a", ""});
    QTest::newRow("date") << uint(toRegData(QDate(2026, 2, 3)).type) << toRegData(QDate(2026, 2, 3)).bytes
                          << QVariant(QDate(2026, 2, 3));
    QTest::newRow("expand string stays literal") << uint(RegExpandSz) << utf16("%TEMP%\\x") << QVariant("%TEMP%\\x");
    // The high byte comes first: 00 00 01 02 is 0x0102, which is 258.
    QTest::newRow("big-endian dword") << uint(RegDwordBigEndian) << QByteArray("\x00\x00\x01\x02", 4) << QVariant(258);
    // Missing bytes are filled with zeros at the end of the data. The single byte 05 becomes 05 00
    // 00 00 and reads as 5, and no bytes at all read as 0.
    QTest::newRow("short dword zero-padded") << uint(RegDword) << QByteArray("\x05", 1) << QVariant(5);
    QTest::newRow("empty dword") << uint(RegDword) << QByteArray() << QVariant(0);
    // The filling is at the end here too, but in big-endian order those are the low bytes: 01 02
    // becomes 01 02 00 00, so the result is 0x01020000 and not 0x0102.
    QTest::newRow("short big-endian dword") << uint(RegDwordBigEndian) << QByteArray("\x01\x02", 2)
                                            << QVariant(0x01020000);
    QTest::newRow("short qword zero-padded") << uint(RegQword) << QByteArray("\x01\x01", 2) << QVariant(qint64(257));
    QTest::newRow("string without terminator") << uint(RegSz) << utf16("abc", false) << QVariant("abc");
    // Five bytes hold two whole 16-bit units and one left over. The leftover byte is ignored and
    // the text "ab" is kept.
    QTest::newRow("odd byte dropped") << uint(RegSz) << (utf16("ab", false) + 'c') << QVariant("ab");
    QTest::newRow("empty string data") << uint(RegSz) << QByteArray() << QVariant("");
    // The last item counts even when the data stops without its terminator or the one that closes
    // the list.
    QTest::newRow("multi without terminators") << uint(RegMultiSz) << (utf16("a") + utf16("bc", false))
                                               << QVariant(QStringList{"a", "bc"});
    QTest::newRow("empty multi") << uint(RegMultiSz) << QByteArray() << QVariant(QStringList());
    QTest::newRow("binary odd length") << uint(RegBinary) << (utf16("xy", false) + 'z') << QVariant("xy");
    QTest::newRow("none") << uint(RegNone) << utf16("q", false) << QVariant("q");
}

void TestRegistry::readForm()
{
    QFETCH(uint, type);
    QFETCH(QByteArray, bytes);
    QFETCH(QVariant, value);
    const QVariant read = fromRegData(type, bytes);
    QCOMPARE(read.userType(), value.userType());
    QCOMPARE(read, value);
}

void TestRegistry::decodeTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("size") << "@Size(4 7)" << QVariant(QSize(4, 7));
    // A text that does not match its form exactly is handed back unchanged, so odd input stays
    // visible as a string and does not turn into a wrong size.
    QTest::newRow("size, two spaces") << "@Size(4  7)" << QVariant("@Size(4  7)");
    QTest::newRow("size, one item") << "@Size(4)" << QVariant("@Size(4)");
    QTest::newRow("unknown form") << "@Foo(1)" << QVariant("@Foo(1)");
    QTest::newRow("escaped @") << "@@Foo" << QVariant("@Foo");
    // The number of items decides whether this is a rectangle, not their content. An item that is
    // no number counts as 0.
    QTest::newRow("rect, no number") << "@Rect(a 2 3 4)" << QVariant(QRect(0, 2, 3, 4));
    QTest::newRow("byte array unclosed") << "@ByteArray(ab" << QVariant("@ByteArray(ab");
    // Unlike the malformed forms above, a @Variant without usable data gives an invalid value and
    // not the original text.
    QTest::newRow("bad variant data") << "@Variant()" << QVariant();
}

void TestRegistry::decodeTexts()
{
    QFETCH(QString, text);
    QFETCH(QVariant, value);
    const QVariant decoded = decodeValue(text);
    QCOMPARE(decoded.userType(), value.userType());
    QCOMPARE(decoded, value);
    // The warning has to be announced before the call that causes it, and an announced message
    // that never appears fails the test. This pair runs again for each row.
    QTest::ignoreMessage(QtWarningMsg, "QSettings: Unknown data 6 type in Windows registry");
    QVERIFY(!fromRegData(6, utf16("x")).isValid());
}

void TestRegistry::sameTextsAsIniSettings()
{
    // None of these values encodes to a text with characters that the INI format would quote or
    // escape, such as a comma or semicolon. That is what allows the raw file text to be compared
    // directly with encodeValue().
    const QVariantMap values{
        {QStringLiteral("bool"), true},
        {QStringLiteral("int"), -12},
        {QStringLiteral("double"), 2.25},
        {QStringLiteral("at"), QStringLiteral("@home")},
        {QStringLiteral("bytes"), QByteArray("ab")},
        {QStringLiteral("rect"), QRect(1, 2, 3, 4)},
        {QStringLiteral("size"), QSize(5, 6)},
        {QStringLiteral("point"), QPoint(-7, 8)},
    };
    const QString path = tmp_->filePath(QStringLiteral("plain.ini"));
    {
        // The inner scope matters: destroying the QSettings object writes its pending values to
        // the file, which is read right after.
        QSettings ini(path, QSettings::IniFormat);
        for (auto it = values.begin(); it != values.end(); ++it)
            ini.setValue(it.key(), it.value());
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QMap<QString, QString> written;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const int eq = line.indexOf('=');
        // Skips the section header and blank lines, which have no equals sign. Only the first one
        // splits the line, so a later one would stay in the value.
        if (eq > 0)
            written.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    }
    for (auto it = values.begin(); it != values.end(); ++it)
        QCOMPARE(encodeValue(it.value()), written.value(it.key()));
}

void TestRegistry::rootPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("bound");
    QTest::newRow("HKLM alone") << "HKLM" << true;
    QTest::newRow("leading backslash") << "\\HKEY_LOCAL_MACHINE\\SOFTWARE\\X" << true;
    QTest::newRow("user root") << "HKCU\\Software\\X" << true;
    QTest::newRow("users root") << "HKU\\S-1-5-18" << true;
    // The root prefix is matched with its letter case and must be followed by a backslash or the
    // end of the path. Names inside a root are looser and ignore case.
    QTest::newRow("lower case") << "hklm\\SOFTWARE" << false;
    QTest::newRow("slash after prefix") << "HKLM/SOFTWARE" << false;
    QTest::newRow("other letter after prefix") << "HKLMX" << false;
    QTest::newRow("no root") << "SOFTWARE\\X" << false;
}

void TestRegistry::rootPaths()
{
    QFETCH(QString, path);
    QFETCH(bool, bound);
    SpecWinRegWrapper store(path);
    // A path without a known root gives a store that accepts calls and does nothing. Its set() is
    // dropped, get() returns false and leaves the caller's variable alone, and children() is
    // empty. The "untouched" text makes an overwritten variable visible.
    QCOMPARE(store.isWritable(), bound);
    store.set(QStringLiteral("probe"), 1);
    QVariant value = QStringLiteral("untouched");
    QCOMPARE(store.get(QStringLiteral("probe"), value), bound);
    QCOMPARE(value, bound ? QVariant(1) : QVariant(QStringLiteral("untouched")));
    QCOMPARE(store.children(QString(), SpecWinRegWrapper::ChildKeys).isEmpty(), !bound);
}

void TestRegistry::namesAndGroups()
{
    SpecWinRegWrapper store(Root);
    QVariant value;
    // A read creates the root key already.
    QVERIFY(!store.get(QStringLiteral("missing"), value));
    QVERIFY(!value.isValid());
    {
        SpecWinRegWrapper parent(QStringLiteral("HKLM\\SOFTWARE\\Nalvex"));
        QCOMPARE(parent.children(QString(), SpecWinRegWrapper::ChildGroups), QStringList{QStringLiteral("Test")});
    }
    // A slash separates groups, so this creates the nested groups a and b with the value c inside.
    // The plain "c" set next is a separate value at the root.
    store.set(QStringLiteral("a/b/c"), 5);
    store.set(QStringLiteral("c"), 5);
    // "Default" with a capital D names the default value of its group, which is listed as "." and
    // can be read under that name. The lower-case "default" set below is an ordinary value, so the
    // two must not overwrite each other.
    store.set(QStringLiteral("Default"), QStringLiteral("root default"));
    store.set(QStringLiteral("a/Default"), QStringLiteral("a default"));
    store.set(QStringLiteral("default"), QStringLiteral("plain name"));
    // A backslash in a key is part of the name and does not open a group. It comes back as a
    // backslash in the listings too.
    store.set(QStringLiteral("x\\y"), QStringLiteral("slash in name"));

    QVERIFY(store.get(QStringLiteral("a/b/c"), value));
    QCOMPARE(value, QVariant(5));
    QVERIFY(store.get(QStringLiteral("."), value));
    QCOMPARE(value.toString(), QStringLiteral("root default"));
    QVERIFY(store.get(QStringLiteral("a/."), value));
    QCOMPARE(value.toString(), QStringLiteral("a default"));
    QVERIFY(store.get(QStringLiteral("x\\y"), value));
    QCOMPARE(value.toString(), QStringLiteral("slash in name"));
    // Names compare without letter case, as the registry's do.
    QVERIFY(store.get(QStringLiteral("A/B/C"), value));

    // The listing is sorted and not in creation order: "c" was set before "Default", yet "." comes
    // first.
    QCOMPARE(store.children(QString(), SpecWinRegWrapper::ChildKeys),
             (QStringList{".", "c", "default", "x\\y"}));
    QCOMPARE(store.children(QString(), SpecWinRegWrapper::ChildGroups), QStringList{"a"});
    QCOMPARE(store.children(QString(), SpecWinRegWrapper::AllKeys),
             (QStringList{".", "a/.", "a/b/c", "c", "default", "x\\y"}));
    // Returned names are relative to the group asked for, so "a/b/c" is listed here as "b/c".
    QCOMPARE(store.children(QStringLiteral("a"), SpecWinRegWrapper::AllKeys), (QStringList{".", "b/c"}));
}

void TestRegistry::removeAndClear()
{
    {
        SpecWinRegWrapper store(Root);
        store.set(QStringLiteral("x"), 1);
        store.set(QStringLiteral("x/deep/er"), 2);
        store.set(QStringLiteral("x/other"), 3);
        store.set(QStringLiteral("y"), 4);
        // Removing a name takes both the value x and the whole group x with its nested values. The
        // unrelated y has to stay.
        store.remove(QStringLiteral("x"));
        QVariant value;
        QVERIFY(!store.get(QStringLiteral("x"), value));
        QVERIFY(!store.get(QStringLiteral("x/deep/er"), value));
        QCOMPARE(store.children(QString(), SpecWinRegWrapper::AllKeys), QStringList{"y"});
        store.set(QStringLiteral("g/h"), 5);
        // An empty name removes the contents of the root key but not the key, in contrast to
        // clear() further down.
        store.remove(QString());
        QVERIFY(store.children(QString(), SpecWinRegWrapper::AllKeys).isEmpty());
        QVERIFY(store.isWritable()); // the root key itself stays
        store.clear();
        store.set(QStringLiteral("kept"), 1); // a set after clear keeps the root key
    }
    SpecWinRegWrapper parent(QStringLiteral("HKLM\\SOFTWARE\\Nalvex"));
    QCOMPARE(parent.children(QString(), SpecWinRegWrapper::ChildGroups), QStringList{"Test"});
    {
        // This time nothing is set after clear(), so the root key itself must be gone once the
        // store is destroyed. The parent store was opened earlier and still has to see that
        // change.
        SpecWinRegWrapper store(Root);
        store.set(QStringLiteral("a/b"), 1);
        store.clear();
    }
    QVERIFY(parent.children(QString(), SpecWinRegWrapper::ChildGroups).isEmpty());
}

void TestRegistry::filesOwnerOnlyAndCreationOrder()
{
    SpecWinRegWrapper store(Root);
    store.set(QStringLiteral("zeta"), 1);
    store.set(QStringLiteral("alpha"), 2);
    const QString folder = FileRegistryBackend::rootFolder(RegRoot::LocalMachine);
    QCOMPARE(folder, tmp_->filePath(QStringLiteral("machine/nalvex/registry")));
    QCOMPARE(modeOf(folder), mode_t(0700));
    const QString file = FileRegistryBackend::rootFile(RegRoot::LocalMachine);
    QCOMPARE(modeOf(file), mode_t(0600));
    // The file keeps creation order and the exact bytes with their type.
    const QByteArray content = [&] {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    QVERIFY(content.indexOf("zeta") < content.indexOf("alpha"));
    // Both values are ints and so are stored as RegDword. The search text includes the space after
    // the colon that indented JSON has, so switching to compact output would break this check.
    QVERIFY(content.contains("\"type\": 4"));
    // The user's root lives in its own folder.
    SpecWinRegWrapper user(QStringLiteral("HKCU\\Software\\Nalvex"));
    user.set(QStringLiteral("v"), 1);
    QVERIFY(QFileInfo::exists(tmp_->filePath(QStringLiteral("user/nalvex/registry/HKEY_CURRENT_USER.json"))));
}

void TestRegistry::corruptFileMakesRootInert()
{
    {
        SpecWinRegWrapper store(Root);
        store.set(QStringLiteral("v"), 1);
    }
    const QString file = FileRegistryBackend::rootFile(RegRoot::LocalMachine);
    // The samples fail at different depths: no JSON at all, an array where an object is needed, a
    // key without a name, a negative type, and a data text that is refused. One bad value is
    // enough to make the whole root unusable.
    const QList<QByteArray> corruptions{"{not json", "[]", "{\"keys\":[{\"values\":[]}]}",
                                        "{\"values\":[{\"name\":\"v\",\"type\":-1,\"data\":\"\"}]}",
                                        "{\"values\":[{\"name\":\"v\",\"type\":4,\"data\":\"!!\"}]}"};
    for (const QByteArray &corrupt : corruptions) {
        {
            // The inner scope closes the file, so the bytes are on disk before the store opens it.
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(corrupt);
        }
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("is corrupt")));
        SpecWinRegWrapper store(Root);
        QVariant value;
        QVERIFY2(!store.get(QStringLiteral("v"), value), corrupt.constData());
        // A damaged root counts as not writable and not as empty. If it were taken for empty, the
        // next set() would replace the old content with a new file holding only "w".
        QVERIFY(!store.isWritable());
        store.set(QStringLiteral("w"), 2);
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), corrupt); // never overwritten
    }
}

void TestRegistry::linkedFolderRefused()
{
    const QString elsewhere = tmp_->filePath(QStringLiteral("elsewhere"));
    // The target is a real, empty folder, so the refusal below is caused by the link and not by a
    // missing target.
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(QDir().mkpath(tmp_->filePath(QStringLiteral("machine/nalvex"))));
    QVERIFY(QFile::link(elsewhere, tmp_->filePath(QStringLiteral("machine/nalvex/registry"))));
    // Each of the three operations below meets the link once.
    for (int i = 0; i < 3; ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("not a plain folder")));
    // Building the store gives no such warning; set(), get() and isWritable() give one each.
    // Dropping one of these calls means lowering the count above, or the test fails on a message
    // that never came.
    SpecWinRegWrapper store(Root);
    store.set(QStringLiteral("v"), 1);
    QVariant value;
    QVERIFY(!store.get(QStringLiteral("v"), value));
    QVERIFY(!store.isWritable());
    // Hidden entries are listed as well, so a stray dot file written through the link would also
    // be noticed.
    QVERIFY(QDir(elsewhere).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
}

void TestRegistry::sharedBetweenProcesses()
{
    {
        SpecWinRegWrapper store(Root);
        store.set(QStringLiteral("from/test"), QStringLiteral("hello"));
    }
    int code = -1;
    QCOMPARE(runProbe({QStringLiteral("reg"), QStringLiteral("get"), Root, QStringLiteral("from/test")}, &code),
             QByteArray("hello"));
    QCOMPARE(code, 0);
    QCOMPARE(runProbe({QStringLiteral("reg"), QStringLiteral("set"), Root, QStringLiteral("from/probe"),
                       QStringLiteral("world")}, &code), QByteArray());
    QCOMPARE(code, 0);
    // A store opened afterwards (a restart) reads what the other process wrote.
    SpecWinRegWrapper again(Root);
    QVariant value;
    QVERIFY(again.get(QStringLiteral("from/probe"), value));
    QCOMPARE(value.toString(), QStringLiteral("world"));

    // Two writers at once lose nothing.
    QProcess a, b;
    // Both processes change the same root file while the other is running. If one wrote back
    // content it had read before the other's change, values would vanish and a group would hold
    // fewer than 40. The store opened before the two started also has to see the new values.
    a.start(probe(), {QStringLiteral("reg"), QStringLiteral("fill"), Root, QStringLiteral("pa"), QStringLiteral("40")});
    b.start(probe(), {QStringLiteral("reg"), QStringLiteral("fill"), Root, QStringLiteral("pb"), QStringLiteral("40")});
    QVERIFY(a.waitForFinished(60000));
    QVERIFY(b.waitForFinished(60000));
    QCOMPARE(again.children(QStringLiteral("pa"), SpecWinRegWrapper::ChildKeys).size(), 40);
    QCOMPARE(again.children(QStringLiteral("pb"), SpecWinRegWrapper::ChildKeys).size(), 40);
}

void TestRegistry::readOnlyRootForOtherUser()
{
    // Only a privileged process can switch the probe to another user id, so without that the test
    // is skipped and not failed.
    if (::geteuid() != 0 || !QFileInfo(QStringLiteral("/usr/bin/setpriv")).isExecutable())
        QSKIP("needs root and setpriv to run the probe as an unprivileged user");
    {
        SpecWinRegWrapper store(Root);
        store.set(QStringLiteral("shared"), QStringLiteral("visible"));
    }
    // Let the other user read (not write) the root, as an administrator would.
    const QString folder = FileRegistryBackend::rootFolder(RegRoot::LocalMachine);
    // Climbs from the registry folder to the temporary folder and stops at the first path outside
    // it. Each level needs the execute bit for the other user, because one closed folder on the
    // way would block reading the file below.
    for (QString dir = folder; dir.startsWith(tmp_->path()); dir = QFileInfo(dir).path())
        ::chmod(QFile::encodeName(dir).constData(), 0755);
    ::chmod(QFile::encodeName(tmp_->path()).constData(), 0755);
    ::chmod(QFile::encodeName(FileRegistryBackend::rootFile(RegRoot::LocalMachine)).constData(), 0644);
    const QString nobody = QStringLiteral("65534");
    int code = -1;
    QCOMPARE(runProbe({QStringLiteral("reg"), QStringLiteral("writable"), Root}, &code, nobody), QByteArray("false"));
    QCOMPARE(runProbe({QStringLiteral("reg"), QStringLiteral("get"), Root, QStringLiteral("shared")}, &code, nobody),
             QByteArray("visible"));
    // The outcome of this call is not compared. What counts is the read below, which must still
    // find the old text.
    runProbe({QStringLiteral("reg"), QStringLiteral("set"), Root, QStringLiteral("shared"), QStringLiteral("changed")},
             &code, nobody);
    SpecWinRegWrapper store(Root);
    QVariant value;
    QVERIFY(store.get(QStringLiteral("shared"), value));
    QCOMPARE(value.toString(), QStringLiteral("visible"));
}

// The class is declared in a source file and uses Q_OBJECT, so the generated moc code has to be
// included here, after the class is complete.
QTEST_MAIN(TestRegistry)
#include "tst_registry.moc"
