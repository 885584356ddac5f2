/*
 * Keeps a QSettings store in an AES-256-GCM encrypted file, with the key in a file of its own
 * beside it, and builds the TLS configuration from the PEM certificates stored there. Opening
 * reads the key, proves that an existing store decrypts with it, puts the key in a process-wide
 * table and only then creates the QSettings, whose registered format looks the key up in that
 * table by file name. Imports first get a writable store, replacing a rejected one with a fresh
 * one, and end in a checked save. Without an open store the certificate getters give empty
 * results, and the TLS configuration falls back to the base one with peer verification on.
 */
#include "utils/cryptodatamanager.h"

#include "sys/fileproblem.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSslSocket>
#include <QtDebug>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brass {

QString CryptoDataManager::_storageFileName;
// A copy of the process's TLS default, taken once by the first constructor and so before
// applySslConfiguration() can replace that default. sslConfiguration() starts from this copy, so
// credentials applied earlier do not carry over into a new configuration.
QSslConfiguration *CryptoDataManager::_defaultSslConfig = nullptr;
const QString CryptoDataManager::CERTS_GROUP = QStringLiteral("CERTS");
const QString CryptoDataManager::CA_KEY = QStringLiteral("ca");
const QString CryptoDataManager::LOCAL_KEY = QStringLiteral("local");
const QString CryptoDataManager::PRIVATE_KEY = QStringLiteral("key");

namespace {

// Opens each encrypted file and is also fed to GCM as authenticated data, so decrypt() checks
// these five bytes twice: by comparison and through the tag.
const QByteArray kMagic = QByteArrayLiteral("BRSS\x01");
// 32 bytes are the 256 bits that EVP_aes_256_gcm() takes as its key. The key file holds exactly
// these raw bytes.
constexpr int kKeySize = 32;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

// Keys of the files opened through the registered settings format, by
// absolute file name: the format's read and write functions get only the
// device.
QMutex keysMutex;
// Callers hold keysMutex while they use the reference. The function-local static is built at first
// use, so it does not depend on the order in which static objects are initialised.
QHash<QString, QByteArray> &keysByFile()
{
    static QHash<QString, QByteArray> keys;
    return keys;
}

// Gives the one spelling of a path under which keys are filed: a relative and an absolute name of
// the same file meet in one entry. Symbolic links are not resolved.
QString absolute(const QString &fileName)
{
    return QFileInfo(fileName).absoluteFilePath();
}

// Empty for a device that is not a file or a name without an entry; encrypt() and decrypt() then
// refuse by key size. The lookup works only while the device reports the store's own name, also
// during an atomic write.
QByteArray keyOf(const QIODevice &device)
{
    const auto *file = qobject_cast<const QFileDevice *>(&device);
    if (!file)
        return {};
    QMutexLocker lock(&keysMutex);
    return keysByFile().value(absolute(file->fileName()));
}

// A false return, from a missing key, a failed tag or malformed content, makes QSettings report a
// format error.
bool readFormat(QIODevice &device, QSettings::SettingsMap &map)
{
    return cryptostore::decrypt(keyOf(device), device.readAll(), map);
}

// Says a store that could not be written once per change: as the system
// shows its place (the same line whether the write failed in the format's
// writer or before QSettings reached it), else with the write's error.
void sayUnwritten(const QString &fileName, int systemError)
{
    // The write's own error is the fallback, used only when looking at the place finds nothing to
    // report. forceSave() passes 0 because it has no error number to give.
    if (brass::reportFileProblem(fileName).isEmpty() && systemError)
        brass::reportWriteFailure(fileName, systemError);
}

bool writeFormat(QIODevice &device, const QSettings::SettingsMap &map)
{
    const QByteArray key = keyOf(device);
    if (key.size() != kKeySize)
        return false;
    // The temporary file of the atomic write is made owner-only before any
    // byte reaches it; the rename keeps the mode.
    auto *file = qobject_cast<QFileDevice *>(&device);
    if (file)
        file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The whole store is encrypted in memory before the first byte is written, so a failure here
    // writes nothing to the device.
    const QByteArray bytes = cryptostore::encrypt(key, map);
    if (bytes.isEmpty())
        return false;
    // A device without a descriptor can be neither written directly nor synced, so it gets the
    // plain QIODevice write.
    if (!file || file->handle() < 0)
        return device.write(bytes) == bytes.size();
    // Written to the temporary file's descriptor and synced here, each step
    // checked: QSettings commits its temporary file without looking at the
    // flush of a buffered write, so that a full disk would put an empty store
    // in place and call it written. A false here keeps the old store.
    qint64 done = 0;
    // write() may take only part of the data: if 600 of 1000 bytes go out, the next round starts
    // at offset 600 and asks for the other 400.
    while (done < bytes.size()) {
        const ssize_t n = ::write(file->handle(), bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 sets no errno, so EIO is reported in its place; this also keeps the loop
        // from spinning without progress.
        if (n <= 0) {
            sayUnwritten(file->fileName(), n < 0 ? errno : EIO);
            return false;
        }
        done += n;
    }
    // The sync comes before QSettings renames the file into place, so the new name does not point
    // to data that has not reached the disk.
    if (::fsync(file->handle()) != 0) {
        sayUnwritten(file->fileName(), errno);
        return false;
    }
    brass::reportWriteSucceeded(file->fileName());
    return true;
}

// Registers the format once per process, at the first call; later calls get the same id. Each
// registration would otherwise use up another of QSettings' few custom format slots.
QSettings::Format settingsFormat()
{
    static const QSettings::Format format = QSettings::registerFormat(QStringLiteral("enc"), readFormat, writeFormat);
    return format;
}

// Empty when the generator fails, never partly filled; callers must check for that before using
// the bytes as key or nonce.
QByteArray randomBytes(int count)
{
    QByteArray bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1)
        return {};
    return bytes;
}

// Creates a fresh key file exclusively; never follows a link.
QByteArray createKey(const QString &keyFile, QString *reason)
{
    const QByteArray key = randomBytes(kKeySize);
    if (key.isEmpty()) {
        *reason = QStringLiteral("no random bytes");
        return {};
    }
    const QByteArray path = QFile::encodeName(keyFile);
    // O_EXCL makes an existing file an error instead of overwriting a key that a store may still
    // need. Mode 0600 is the one readKey() insists on.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *reason = QStringLiteral("cannot create %1: %2").arg(keyFile, QString::fromLocal8Bit(std::strerror(errno)));
        return {};
    }
    bool written = ::write(fd, key.constData(), key.size()) == key.size() && ::fsync(fd) == 0;
    // errno is saved before close(), which may change it. A close error counts only when the write
    // and sync succeeded, so the first failure is the one reported.
    int err = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    // An incomplete key file is removed; left in place, it would be refused by readKey() for its
    // size and would stop open() from creating a new one.
    if (!written) {
        ::unlink(path.constData());
        *reason = QStringLiteral("cannot write %1: %2").arg(keyFile, QString::fromLocal8Bit(std::strerror(err)));
        return {};
    }
    return key;
}

// 17 digits in UTC, from the year down to milliseconds, so that names of files moved aside sort by
// time.
QString stamp()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddhhmmsszzz"));
}

QList<QSslCertificate> certificatesOf(const QSettings *settings, const QString &key)
{
    if (!settings)
        return {};
    const QString pem = settings->value(CryptoDataManager::CERTS_GROUP + QLatin1Char('/') + key).toString();
    return QSslCertificate::fromData(pem.toLatin1(), QSsl::Pem);
}

} // namespace

namespace cryptostore {

// The result is magic (5 bytes), nonce (12), ciphertext and tag (16). GCM does not pad, so a map
// that serialises to 100 bytes gives a file of 133. Any failure gives an empty array.
QByteArray encrypt(const QByteArray &key, const QVariantMap &map)
{
    if (key.size() != kKeySize)
        return {};
    QByteArray plain;
    {
        QDataStream stream(&plain, QIODevice::WriteOnly);
        // The stream version is part of the file format: decrypt() sets the same one, and changing
        // either alone can make stored files unreadable.
        stream.setVersion(QDataStream::Qt_5_15);
        stream << map;
    }
    // A new nonce for every write: GCM loses its protection when a nonce is used twice with the
    // same key.
    const QByteArray nonce = randomBytes(kNonceSize);
    if (nonce.isEmpty())
        return {};
    QByteArray out = kMagic + nonce;
    QByteArray cipher(plain.size(), '\0');
    QByteArray tag(kTagSize, '\0');
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    int ignored = 0;
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    const auto *n = reinterpret_cast<const unsigned char *>(nonce.constData());
    // The order is fixed: cipher, nonce length, then key and nonce. The update without an output
    // buffer passes the magic as authenticated data and must precede the plaintext; the tag exists
    // only after the final call.
    const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1
        && EVP_EncryptInit_ex(ctx, nullptr, nullptr, k, n) == 1
        && EVP_EncryptUpdate(ctx, nullptr, &ignored, reinterpret_cast<const unsigned char *>(kMagic.constData()),
                             kMagic.size()) == 1
        && EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(cipher.data()), &length,
                             reinterpret_cast<const unsigned char *>(plain.constData()), plain.size()) == 1
        && EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(cipher.data()) + length, &ignored) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    plain.fill('\0');
    if (!ok)
        return {};
    return out + cipher + tag;
}

// The caller's map is emptied at once and filled only after every check has passed, so a false
// return never leaves partial content in it.
bool decrypt(const QByteArray &key, const QByteArray &file, QVariantMap &map)
{
    map.clear();
    // The shortest acceptable file has 5 + 12 + 16 = 33 bytes. This also keeps the ciphertext
    // length below from going negative: a file of 133 bytes leaves 100.
    if (key.size() != kKeySize || file.size() < kMagic.size() + kNonceSize + kTagSize || !file.startsWith(kMagic))
        return false;
    const QByteArray nonce = file.mid(kMagic.size(), kNonceSize);
    const QByteArray cipher = file.mid(kMagic.size() + kNonceSize, file.size() - kMagic.size() - kNonceSize - kTagSize);
    QByteArray tag = file.right(kTagSize);
    QByteArray plain(cipher.size(), '\0');
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    int ignored = 0;
    // The final call returns 1 only when the tag matches key, nonce, magic and ciphertext. Until
    // then the decrypted bytes are unverified, which is why nothing is parsed before ok is known.
    const bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1
        && EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                              reinterpret_cast<const unsigned char *>(nonce.constData())) == 1
        && EVP_DecryptUpdate(ctx, nullptr, &ignored, reinterpret_cast<const unsigned char *>(kMagic.constData()),
                             kMagic.size()) == 1
        && EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(plain.data()), &length,
                             reinterpret_cast<const unsigned char *>(cipher.constData()), cipher.size()) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1
        && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(plain.data()) + length, &ignored) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return false;
    QDataStream stream(plain);
    stream.setVersion(QDataStream::Qt_5_15);
    QVariantMap read;
    stream >> read;
    plain.fill('\0');
    // Bytes left over after the map count as a malformed store too.
    if (stream.status() != QDataStream::Ok || !stream.atEnd())
        return false;
    map = read;
    return true;
}

// Returns the key, or an empty array with the reason set. The checks run on the open descriptor,
// so the file examined is the one read. Mode must be exactly 0600: 0640 is refused with "key mode
// 640 is not 0600", and a stricter 0400 is refused as well.
QByteArray readKey(const QString &keyFile, QString *reason)
{
    const QByteArray path = QFile::encodeName(keyFile);
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // O_NOFOLLOW makes a symbolic link fail here, with the "not openable" reason rather than "no
    // key".
    if (fd < 0) {
        *reason = errno == ENOENT ? QStringLiteral("no key") : QStringLiteral("key not openable (%1)").arg(
                                                                    QString::fromLocal8Bit(std::strerror(errno)));
        return {};
    }
    struct stat info {};
    QByteArray key;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        *reason = QStringLiteral("key is not a regular file");
    else if (info.st_uid != ::geteuid())
        *reason = QStringLiteral("key belongs to another user");
    else if ((info.st_mode & 07777) != 0600)
        *reason = QStringLiteral("key mode %1 is not 0600").arg(info.st_mode & 07777, 0, 8);
    else if (info.st_size != kKeySize)
        *reason = QStringLiteral("key size %1 is not %2").arg(info.st_size).arg(kKeySize);
    else {
        char bytes[kKeySize];
        if (::read(fd, bytes, kKeySize) == kKeySize)
            key = QByteArray(bytes, kKeySize);
        else
            *reason = QStringLiteral("key not readable");
        // The stack copy is wiped with OPENSSL_cleanse because a compiler may drop an ordinary
        // memset on a buffer that is about to go out of scope.
        OPENSSL_cleanse(bytes, sizeof bytes);
    }
    ::close(fd);
    return key;
}

} // namespace cryptostore

// A failed opening is no exception: m_settings stays null and m_error holds the reason. The create
// flag only allows a new key where neither store nor key exists. The file name is made absolute
// because it is also the key table's index.
CryptoDataManager::CryptoDataManager(bool create, const QString &fileName, QObject *parent)
    : QObject(parent)
    , m_fileName(absolute(fileName))
{
    {
        static QMutex defaultMutex;
        QMutexLocker lock(&defaultMutex);
        if (!_defaultSslConfig)
            _defaultSslConfig = new QSslConfiguration(QSslConfiguration::defaultConfiguration());
    }
    open(create);
}

CryptoDataManager::~CryptoDataManager() = default;

// Only the last suffix is replaced: "store.v1.enc" gives "store.v1.key" in the same folder. Stores
// that differ only in that suffix therefore share a key file.
QString CryptoDataManager::keyFileName(const QString &storeFile)
{
    const QFileInfo info(storeFile);
    return info.dir().filePath(info.completeBaseName() + QStringLiteral(".key"));
}

void CryptoDataManager::open(bool create)
{
    // The old settings go first, so every early return below leaves the object without a store.
    m_settings.reset();
    const QString keyFile = keyFileName(m_fileName);
    QString reason;
    QByteArray key = cryptostore::readKey(keyFile, &reason);
    const bool fileExists = QFileInfo::exists(m_fileName);
    // No key is made for an existing store, since a new key could not decrypt it. The separate
    // link test catches a dangling link, for which exists() is false.
    if (key.isEmpty() && create && !fileExists && !QFileInfo(keyFile).isSymLink() && !QFileInfo::exists(keyFile))
        key = createKey(keyFile, &reason);
    if (key.isEmpty()) {
        m_error = reason;
        // A missing key without a store is merely an installation that has none yet, so it is
        // recorded in m_error but not logged.
        if (fileExists)
            qCritical().noquote() << QStringLiteral("session store: authentication failed (%1)").arg(reason);
        return;
    }
    // The trial decryption finds a wrong key or a damaged file before a QSettings object exists
    // that could present the store as empty and later write over it.
    if (fileExists) {
        QFile file(m_fileName);
        QVariantMap map;
        if (!file.open(QIODevice::ReadOnly) || !cryptostore::decrypt(key, file.readAll(), map)) {
            m_error = QStringLiteral("authentication failed");
            qCritical().noquote() << QStringLiteral("session store: authentication failed");
            return;
        }
    }
    {
        // The key must be in the table before the QSettings below is made, because reading the
        // file calls readFormat(), which looks it up there.
        QMutexLocker lock(&keysMutex);
        keysByFile().insert(m_fileName, key);
    }
    m_settings = std::make_unique<QSettings>(m_fileName, settingsFormat());
    m_error.clear();
}

// Moves a rejected store aside and opens an empty one in its place. On false m_error tells why,
// and there is still no store to write to.
bool CryptoDataManager::startFresh()
{
    // A store or key of another user is no damaged store: this process runs
    // as the wrong user (root, say), and moving them aside would unregister
    // the installation. Nothing is touched.
    const QString keyFile = keyFileName(m_fileName);
    for (const QString &name : {m_fileName, keyFile}) {
        struct stat info {};
        // lstat() looks at a link itself, not its target. A file that does not exist passes, as
        // there is nothing to protect.
        if (::lstat(QFile::encodeName(name).constData(), &info) == 0 && info.st_uid != ::geteuid()) {
            m_error = QStringLiteral("%1 belongs to another user (uid %2): run as that user; nothing was changed")
                          .arg(name)
                          .arg(info.st_uid);
            return false;
        }
    }
    const QString aside = QStringLiteral("%1.rejected-%2").arg(m_fileName, stamp());
    if (QFileInfo::exists(m_fileName)) {
        if (!QFile::rename(m_fileName, aside)) {
            m_error = QStringLiteral("cannot move %1 aside").arg(m_fileName);
            return false;
        }
        qCritical().noquote() << QStringLiteral("session store: rejected file moved to %1").arg(aside);
        m_movedAside = aside;
    }
    QString reason;
    // A key that still reads well is kept and serves the new store too; each write takes its own
    // nonce.
    if (cryptostore::readKey(keyFile, &reason).isEmpty()) {
        const QFileInfo info(keyFile);
        // exists() follows links, so a dangling link needs the second test; left in place, it
        // would keep open() from creating a key.
        if (info.exists() || info.isSymLink()) {
            // A key of the wrong form is moved aside too, never trusted again.
            if (!QFile::rename(keyFile, QStringLiteral("%1.rejected-%2").arg(keyFile, stamp()))) {
                m_error = QStringLiteral("cannot move %1 aside").arg(keyFile);
                return false;
            }
        }
    }
    // The store's name is free now, so this opens an empty store with the kept key or creates a
    // key first.
    open(true);
    return m_settings != nullptr;
}

// Used by the imports only: reading a rejected store never moves it aside. Null when no fresh
// store could be started.
QSettings *CryptoDataManager::writableSettings()
{
    if (!m_settings)
        startFresh();
    return m_settings.get();
}

// True only when the sync left no error. On failure the values set before the call are given up,
// as far as the stored file can still be read.
bool CryptoDataManager::forceSave()
{
    if (!m_settings)
        return false;
    m_settings->sync();
    if (m_settings->status() == QSettings::NoError)
        return true;
    sayUnwritten(m_fileName, 0);
    // QSettings keeps the values it could not write in its memory, shared by
    // every settings object of the file in this process, and gives them as
    // if stored: they are set back to what the file holds, so that the
    // process goes on with what is stored.
    QVariantMap stored;
    QFile file(m_fileName);
    QByteArray key;
    {
        // The lock covers just the lookup: the format's functions take the same non-recursive
        // mutex, so holding it across the QSettings calls below could deadlock.
        QMutexLocker lock(&keysMutex);
        key = keysByFile().value(absolute(m_fileName));
    }
    if (file.open(QIODevice::ReadOnly) && cryptostore::decrypt(key, file.readAll(), stored)) {
        // First names the file does not have are removed, then every stored value is set. With
        // a=2, c=3 in memory and a=1, b=5 in the file, c goes, a returns to 1 and b to 5. The
        // removal must come first, because remove() also drops the entries below a name, which the
        // second loop puts back.
        for (const QString &name : m_settings->allKeys()) {
            if (!stored.contains(name))
                m_settings->remove(name);
        }
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            m_settings->setValue(it.key(), it.value());
    }
    return false;
}

QList<QSslCertificate> CryptoDataManager::caCertificates() const
{
    return certificatesOf(m_settings.get(), CA_KEY);
}

QList<QSslCertificate> CryptoDataManager::localCertificates() const
{
    return certificatesOf(m_settings.get(), LOCAL_KEY);
}

QSslKey CryptoDataManager::privateKey() const
{
    if (!m_settings)
        return {};
    const QByteArray pem = m_settings->value(CERTS_GROUP + QLatin1Char('/') + PRIVATE_KEY).toString().toLatin1();
    // QSslKey must be told the algorithm, so each is tried until one parses the PEM. A null key
    // means that none did or that nothing is stored.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            return key;
    }
    return {};
}

bool CryptoDataManager::importCaCertificates(const QList<QSslCertificate> &certificates)
{
    // Checked before writableSettings(), so that an empty import cannot cause a rejected store to
    // be moved aside.
    if (certificates.isEmpty())
        return false;
    QSettings *settings = writableSettings();
    if (!settings)
        return false;
    // Read after writableSettings(), which may just have started a fresh store. New certificates
    // are added to the stored ones, and duplicates within the import are dropped too: A stored and
    // A, B, B given result in A, B.
    QList<QSslCertificate> all = caCertificates();
    for (const QSslCertificate &certificate : certificates) {
        if (!certificate.isNull() && !all.contains(certificate))
            all.append(certificate);
    }
    QByteArray pem;
    for (const QSslCertificate &certificate : all)
        pem += certificate.toPem();
    settings->setValue(CERTS_GROUP + QLatin1Char('/') + CA_KEY, QString::fromLatin1(pem));
    return forceSave();
}

// Replaces the stored client certificate and key as a pair. False means that the pair was refused,
// no store was available or the save failed.
bool CryptoDataManager::importClient(const QByteArray &certificatePem, const QByteArray &keyPem)
{
    // The key must belong to the certificate: OpenSSL compares them.
    BIO *certBio = BIO_new_mem_buf(certificatePem.constData(), certificatePem.size());
    BIO *keyBio = BIO_new_mem_buf(keyPem.constData(), keyPem.size());
    // Only the first certificate in the PEM is read and compared, although the whole text is
    // stored; sslConfiguration() presents the first one as well.
    X509 *x509 = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY *pkey = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    // Unreadable PEM on either side also counts as no match and gives the same error text.
    const bool matches = x509 && pkey && X509_check_private_key(x509, pkey) == 1;
    X509_free(x509);
    EVP_PKEY_free(pkey);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!matches) {
        m_error = QStringLiteral("the key does not belong to the certificate");
        return false;
    }
    // Reached only with a matching pair, so a bad import leaves even a rejected store where it is.
    QSettings *settings = writableSettings();
    if (!settings)
        return false;
    settings->setValue(CERTS_GROUP + QLatin1Char('/') + LOCAL_KEY, QString::fromLatin1(certificatePem));
    settings->setValue(CERTS_GROUP + QLatin1Char('/') + PRIVATE_KEY, QString::fromLatin1(keyPem));
    return forceSave();
}

QSslConfiguration CryptoDataManager::sslConfiguration() const
{
    // Peer verification always stays on: the stored CA certificates, or the
    // system's when none are stored. The client certificate is presented
    // only while it has not expired.
    QSslConfiguration configuration = *_defaultSslConfig;
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QList<QSslCertificate> cas = caCertificates();
    // Stored CA certificates replace the system's list instead of extending it: once one is
    // stored, servers must chain to a stored one.
    if (!cas.isEmpty())
        configuration.setCaCertificates(cas);
    const QList<QSslCertificate> locals = localCertificates();
    // An expired or missing certificate is simply left out, and the configuration then carries no
    // client certificate from the store.
    if (!locals.isEmpty() && !locals.first().isNull() && QDateTime::currentDateTimeUtc() < locals.first().expiryDate()) {
        configuration.setLocalCertificate(locals.first());
        configuration.setPrivateKey(privateKey());
    }
    return configuration;
}

// Makes the stored credentials the process default. It affects connections set up afterwards;
// existing sockets keep the configuration they have. The result is true with or without a client
// certificate.
bool CryptoDataManager::applySslConfiguration()
{
    QSslConfiguration configuration = sslConfiguration();
    if (!configuration.localCertificate().isNull()) {
        // These options name what they disable, so true turns a feature off and false leaves it
        // on: session tickets, server name indication, session sharing and session persistence
        // stay available.
        configuration.setSslOption(QSsl::SslOptionDisableEmptyFragments, true);
        configuration.setSslOption(QSsl::SslOptionDisableLegacyRenegotiation, true);
        configuration.setSslOption(QSsl::SslOptionDisableSessionTickets, false);
        // TLS compression stays off (it leaks cookies and session ids).
        configuration.setSslOption(QSsl::SslOptionDisableServerNameIndication, false);
        configuration.setSslOption(QSsl::SslOptionDisableSessionSharing, false);
        configuration.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
    }
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}

} // namespace brass
