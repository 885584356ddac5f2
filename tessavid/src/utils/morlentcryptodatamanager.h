#pragma once

#include "utils/cryptodatamanager.h"

#include <QVariantMap>

// The server's encrypted store (session.enc in the data folder): the stored
// cloud session, the process-wide TLS default from the stored credentials and
// the test whether this installation is registered in the cloud account.
// Short-lived: construct, call a few operations, destroy.
class MorlentCryptoDataManager : public brass::CryptoDataManager
{
    Q_OBJECT
public:
    explicit MorlentCryptoDataManager(QObject *parent = nullptr);
    ~MorlentCryptoDataManager() override;

    // Writes the session record and saves the store at once; false when it
    // could not be written.
    bool setSessionData(const QVariantMap &session);
    QVariantMap sessionData() const;
    QString storageFileName() const;

    bool applySslConfiguration() override;
    QSslConfiguration sslConfiguration() const override;

    bool isRegistered();
    // The subject's common-name entries joined without separator.
    static QString commonName(const QSslCertificate &certificate);

    static const QString SESSION_GROUP;
    static const QString SESSION_DATA_KEY;
};
