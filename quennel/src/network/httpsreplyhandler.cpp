/*
 * Judges a decoded answer by type and content, then emits the data or login signal for a good one
 * and calls reportError() for the rest. Both handlers return true only after emitting good data;
 * otherwise the result is that of reportError().
 */
#include "network/httpsreplyhandler.h"

namespace mgrapi {

namespace {
// Strict on type: the string "true", the number 1 and a missing key all count as false.
bool isTrueBoolean(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    return value.userType() == QMetaType::Bool && value.toBool();
}
} // namespace

HttpsReplyHandler::HttpsReplyHandler(QObject *parent)
    : AbstractHttpsReplyHandler(parent)
{
}

HttpsReplyHandler::HttpsReplyHandler(const QVariant::Type &type, QObject *parent)
    : AbstractHttpsReplyHandler(parent)
    , resultType_(type)
{
}

HttpsReplyHandler::~HttpsReplyHandler() = default;

bool HttpsReplyHandler::prepareReply(const QVariant &data, const QString &url)
{
    // An invalid variant is refused even when resultType_ is QVariant::Invalid, which otherwise
    // takes any type.
    if (!data.isValid() || (resultType_ != QVariant::Invalid && data.type() != resultType_)) {
        return reportError(-1, tr("Incorrect result type: %1. %2 expected")
                                   .arg(QString::fromLatin1(data.typeName()),
                                        QString::fromLatin1(QVariant::typeToName(int(resultType_)))),
                           url);
    }
    emit dataLoaded(data);
    return true;
}

LoginHttpsHandler::LoginHttpsHandler(QObject *parent)
    : AbstractHttpsReplyHandler(parent)
{
}

LoginHttpsHandler::~LoginHttpsHandler() = default;

bool LoginHttpsHandler::prepareReply(const QVariant &data, const QString &url)
{
    // Any answer but an object is refused aloud, so the caller hears of it.
    if (data.userType() != QMetaType::QVariantMap) {
        return reportError(-1, tr("Incorrect result type: %1. %2 expected")
                                   .arg(QString::fromLatin1(data.typeName()),
                                        QString::fromLatin1(QVariant::typeToName(QMetaType::QVariantMap))),
                           url);
    }
    const QVariantMap map = data.toMap();
    const QVariant id = map.value(QStringLiteral("idSession"));
    // The id must be a string: a number or a missing key gives UserNotAuthorized, while an empty
    // string goes on to the checks below.
    if (!map.contains(QStringLiteral("idSession")) || id.userType() != QMetaType::QString)
        return reportError(UserNotAuthorized, tr("User is not autorized"), url);
    if (!id.toString().isEmpty()) {
        emit loginSuccess(map);
        return true;
    }
    // The dealer flag is tested first, so two true flags give AgentBlocked; {"idSession": "",
    // "blockedUser": true} gives UserBlocked.
    if (isTrueBoolean(map, QStringLiteral("blockedDealer")))
        return reportError(AgentBlocked, tr("Agent is blocked"), url);
    if (isTrueBoolean(map, QStringLiteral("blockedUser")))
        return reportError(UserBlocked, tr("User is blocked"), url);
    return reportError(ServerUnaccessible, tr("Server Is Unaccessable"), url);
}

} // namespace mgrapi
