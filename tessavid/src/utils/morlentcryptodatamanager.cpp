/*
 * Keeps the session map in the encrypted settings store as base64 of compact JSON, and decides
 * registration by comparing that session with the certificate TLS would present. Writing goes
 * through writableSettings() and ends in forceSave(); reading goes through settings() and takes a
 * store that did not open as an empty session. isRegistered() joins both halves: the session
 * supplies the expected values, the common name of the certificate the actual ones.
 */
#include "utils/morlentcryptodatamanager.h"

#include "config/tessavidconfig.h"
#include "network/appsession.h"
#include "network/logsafe.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <QtDebug>

const QString MorlentCryptoDataManager::SESSION_GROUP = QStringLiteral("SESSION");
const QString MorlentCryptoDataManager::SESSION_DATA_KEY = QStringLiteral("sessionData");

namespace {

// A free function because the path is needed as an argument of the base constructor, before this
// object exists.
QString sessionFile()
{
    return TessavidConfig().sessionFile();
}

} // namespace

MorlentCryptoDataManager::MorlentCryptoDataManager(QObject *parent)
    : brass::CryptoDataManager(true, sessionFile(), parent)
{
    // The static name is shared by the whole process, so constructing any instance sets it again
    // to the configured path.
    brass::CryptoDataManager::_storageFileName = sessionFile();
}

MorlentCryptoDataManager::~MorlentCryptoDataManager() = default;

// Works even when the store was rejected at opening, since writableSettings() then supplies a
// fresh one.
bool MorlentCryptoDataManager::setSessionData(const QVariantMap &session)
{
    QSettings *store = writableSettings();
    if (!store) {
        qCritical().noquote() << QStringLiteral("session store: cannot write: %1").arg(errorString());
        return false;
    }
    const QByteArray json = QJsonDocument::fromVariant(session).toJson(QJsonDocument::Compact);
    store->beginGroup(SESSION_GROUP);
    // Base64 is pure ASCII, so the Latin-1 conversion loses nothing of the UTF-8 JSON.
    store->setValue(SESSION_DATA_KEY, QString::fromLatin1(json.toBase64()));
    store->endGroup();
    return forceSave();
}

// An empty map stands for no store, no stored session and unreadable JSON alike; only the last is
// logged here.
QVariantMap MorlentCryptoDataManager::sessionData() const
{
    QSettings *store = settings();
    if (!store)
        return {};
    store->beginGroup(SESSION_GROUP);
    const QString text = store->value(SESSION_DATA_KEY, QString()).toString();
    store->endGroup();
    if (text.isEmpty())
        return {};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromBase64(text.toUtf8()), &error);
    if (error.error != QJsonParseError::NoError) {
        qCritical().noquote() << QStringLiteral("session store: stored session unreadable: %1").arg(error.errorString());
        return {};
    }
    return document.object().toVariantMap();
}

QString MorlentCryptoDataManager::storageFileName() const
{
    // The placeholder is not empty, so a caller cannot detect a missing store with isEmpty().
    return settings() ? settings()->fileName() : QStringLiteral("ERROR!!!!");
}

bool MorlentCryptoDataManager::applySslConfiguration()
{
    return brass::CryptoDataManager::applySslConfiguration();
}

QSslConfiguration MorlentCryptoDataManager::sslConfiguration() const
{
    return brass::CryptoDataManager::sslConfiguration();
}

QString MorlentCryptoDataManager::commonName(const QSslCertificate &certificate)
{
    // Qt lists repeated entries last first; they are joined in the
    // certificate's own order.
    QStringList names = certificate.subjectInfo(QSslCertificate::CommonName);
    // With "hash_ab" listed before "term_5ver_1", the joined result is "term_5ver_1hash_ab", the
    // form isRegistered() matches.
    std::reverse(names.begin(), names.end());
    return names.join(QString());
}

bool MorlentCryptoDataManager::isRegistered()
{
    const mgrapi::AppSession session(sessionData());
    if (!session.isRegistrated()) {
        qWarning().noquote() << "NOT REGISTERED"
                             << QJsonDocument::fromVariant(mgrapi::hideSecrets(QVariant(session.toMap())))
                                    .toJson(QJsonDocument::Compact);
        return false;
    }
    // The certificate TLS presents is the one that counts: the first stored,
    // and only while it has not expired (sslConfiguration); one standing
    // behind it is never presented.
    const QSslCertificate certificate = sslConfiguration().localCertificate();
    if (certificate.isNull()) {
        qWarning() << (localCertificates().isEmpty() ? "NO CERTIFICATES" : "NO CERTIFICATE PRESENTED: the first has expired");
        return false;
    }
    const QString name = commonName(certificate);
    qWarning().noquote() << "CERTIFICATE" << name;
    // "term_12ver_3hash_aF9xyz" gives 12, 3 and "aF9": the hash ends at the first character that
    // is not a hex digit, and whatever follows is ignored, line breaks included.
    static const QRegularExpression pattern(QStringLiteral("^term_(\\d+)ver_(\\d+)hash_([a-fA-F0-9]+).*$"),
                                            QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch())
        return false;
    bool serialOk = false;
    bool verOk = false;
    const qint64 serial = match.captured(1).toLongLong(&serialOk);
    const qint64 ver = match.captured(2).toLongLong(&verOk);
    // The flags matter because \d+ also matches numbers too long for 64 bits, for which toLongLong
    // returns 0. The hash comparison is case-sensitive.
    if (serialOk && verOk && serial == session.ownSerial() && ver == mgrapi::AppSession::hardwareId()
        && match.captured(3) == session.hardwareHash())
        return true;
    return false;
}
