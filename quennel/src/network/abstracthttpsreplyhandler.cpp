/*
 * Judges a finished network reply in steps, each ending in at most one error() signal: size and
 * transport errors first, then gzip, then JSON, then an error answer of the cloud. What passes
 * goes to the concrete handler through the other prepareReply(). Failures leave their details in
 * error_, which errorMap() still returns after the signal.
 */
#include "network/abstracthttpsreplyhandler.h"
#include "network/clouderror.h"

#include "network/logsafe.h"

#include "logger/logadaptors.h"
#include "sys/gzipstreamwrapper.h"

#include <QJsonDocument>
#include <QNetworkReply>

namespace mgrapi {

const char *const AbstractHttpsReplyHandler::BODY_TOO_LARGE_PROPERTY = "mgrapiBodyTooLarge";


AbstractHttpsReplyHandler::AbstractHttpsReplyHandler(QObject *parent)
    : QObject(parent)
{
}

AbstractHttpsReplyHandler::~AbstractHttpsReplyHandler() = default;

void AbstractHttpsReplyHandler::prepareError(qint32 code, const QString &description, const QString &details)
{
    error_.insert(QStringLiteral("result"), int(code));
    error_.insert(QStringLiteral("resultDescription"), description);
    qWarning().noquote() << code << description << logtab << details;
}

void AbstractHttpsReplyHandler::prepareError(HttpErrorCode code, const QString &description, const QString &details)
{
    // The cast picks the qint32 overload; passing code as it is would call this method again
    // without end.
    prepareError(qint32(code), description, details);
}

bool AbstractHttpsReplyHandler::reportError(qint32 code, const QString &description, const QString &details)
{
    prepareError(code, description, details);
    emit error(error_);
    return false;
}

bool AbstractHttpsReplyHandler::prepareReply(QNetworkReply *reply)
{
    if (!reply)
        return reportError(UnknownError, tr("Unknown error"), QString());

    const QString url = hideSecrets(reply->url());
    const QString tooLarge = tr("The reply body is larger than %1 bytes").arg(kMaxReplyBodySize);
    // Must come before the error() check: a body cut off with abort() also carries a network
    // error, and would otherwise be reported as a cancelled request.
    if (reply->property(BODY_TOO_LARGE_PROPERTY).toBool())
        return reportError(QNetworkReply::UnknownContentError, tooLarge, url);
    if (reply->error() != QNetworkReply::NoError)
        return reportError(reply->error(), hideSecrets(reply->errorString(), reply->url()), url);

    if (reply->bytesAvailable() > kMaxReplyBodySize)
        return reportError(QNetworkReply::UnknownContentError, tooLarge, url);
    QByteArray body = reply->readAll();
    if (reply->rawHeader("Content-Encoding").contains("gzip")) {
        bool inflatedTooLarge = false;
        // The limit applies again here, since a small compressed body can inflate far beyond it.
        body = brass::GzipStreamWrapper::gzuncompress(body, kMaxReplyBodySize, &inflatedTooLarge);
        if (inflatedTooLarge)
            return reportError(QNetworkReply::UnknownContentError, tooLarge, url);
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // An empty body is not valid JSON either, so it ends here with JsonParseError.
    if (parseError.error != QJsonParseError::NoError) {
        qCritical().noquote() << parseError.errorString();
        return reportError(JsonParseError, parseError.errorString(), url);
    }

    const QVariant data = document.toVariant();
    if (data.userType() == QMetaType::QVariantMap) {
        QVariantMap map = data.toMap();
        // The mere presence of "result" marks an error, whatever its value. Lists and other JSON
        // types skip this test.
        if (map.contains(QStringLiteral("result"))) {
            // Logged as the cloud sent it (its own code); callers get the
            // code moved into the cloud's range.
            qWarning().noquote() << "Cloud error answer" << logvariant(hideSecrets(QVariant(map))) << logtab << url;
            const quint32 code = map.value(QStringLiteral("result")).toUInt();
            // For example, cloud code 5 becomes 0x7f000005, clear of JsonParseError at 0x5f000001.
            // A code above the limit stays as it is.
            if (code <= kLastCloudCode)
                map.insert(QStringLiteral("result"), uint(code + kCloudCodeShift));
            error_ = map;
            emit error(error_);
            return false;
        }
    }
    return prepareReply(data, url);
}

} // namespace mgrapi
