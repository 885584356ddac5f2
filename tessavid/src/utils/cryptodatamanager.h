#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>

#include <memory>

namespace brass {

// An encrypted key-value store in one file, with the TLS credentials of this
// installation (CA certificates, client certificates and the client key, all
// PEM values inside) and a QSettings view for the owner's own keys.
//
// File: magic "BRSS" and a format byte (both authenticated as associated
// data), a fresh 12-byte nonce per write, the AES-256-GCM ciphertext of the
// serialised map and the 16-byte tag; written to a temporary file, synced and
// renamed, mode 0600. Key: 32 random bytes in "<base>.key" beside the file,
// created once (exclusively, no symbolic link followed) and refused unless it
// is a regular 32-byte file of this user with mode 0600. The key is never
// logged.
//
// A file that fails authentication, or one without a usable key, opens as a
// store without settings object; the next write moves it aside as
// "<file>.rejected-<time>" and starts a fresh store, so nothing is
// overwritten unseen. A file or key of another user is never moved: the
// write fails (the process runs as the wrong user).
class CryptoDataManager : public QObject
{
    Q_OBJECT
public:
    // create: make the key (and so the store) when neither exists yet.
    CryptoDataManager(bool create, const QString &fileName, QObject *parent = nullptr);
    ~CryptoDataManager() override;

    // Installs the process-wide default TLS configuration from the store.
    virtual bool applySslConfiguration();
    // The configuration applySslConfiguration would install.
    virtual QSslConfiguration sslConfiguration() const;

    // Null when the store could not be opened (see above).
    QSettings *settings() const { return m_settings.get(); }
    QString errorString() const { return m_error; }
    // Where a write moved the unreadable store aside (empty: nothing moved).
    QString movedAside() const { return m_movedAside; }

    QList<QSslCertificate> caCertificates() const;
    QList<QSslCertificate> localCertificates() const;
    QSslKey privateKey() const;

    // Writes the store now; false when it could not be written.
    bool forceSave();

    // Adds CA certificates (duplicates are left out).
    bool importCaCertificates(const QList<QSslCertificate> &certificates);
    // Replaces the client certificate and its key; the key must belong to
    // the certificate.
    bool importClient(const QByteArray &certificatePem, const QByteArray &keyPem);

    // The settings object, made fresh (moving a rejected file aside) when the
    // store had none. Null only when the folder cannot be written.
    QSettings *writableSettings();

    static QString keyFileName(const QString &storeFile);

    static QString _storageFileName;
    // The library default: Qt's own default TLS configuration, as it was
    // before this library first changed it.
    static QSslConfiguration *_defaultSslConfig;

    static const QString CERTS_GROUP;
    static const QString CA_KEY;
    static const QString LOCAL_KEY;
    static const QString PRIVATE_KEY;

private:
    void open(bool create);
    bool startFresh();

    QString m_fileName;
    std::unique_ptr<QSettings> m_settings;
    QString m_error;
    QString m_movedAside;
};

// The store's file format, usable without a QSettings object (tests, tools).
namespace cryptostore {
// Authenticated decryption of a whole file into its map; false on any fault.
bool decrypt(const QByteArray &key, const QByteArray &file, QVariantMap &map);
QByteArray encrypt(const QByteArray &key, const QVariantMap &map);
// Reads and checks the key file; an empty array and the reason otherwise.
QByteArray readKey(const QString &keyFile, QString *reason);
} // namespace cryptostore

} // namespace brass
