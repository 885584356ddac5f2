#pragma once

#include "network/abstracthttpsreplyhandler.h"

namespace mgrapi {

// The handler of every data request: good data of the expected JSON type
// (a map unless told otherwise; QVariant::Invalid takes any) comes out of
// dataLoaded().
class QUENNEL_EXPORT HttpsReplyHandler : public AbstractHttpsReplyHandler
{
    Q_OBJECT
public:
    explicit HttpsReplyHandler(QObject *parent);
    HttpsReplyHandler(const QVariant::Type &type, QObject *parent);
    ~HttpsReplyHandler() override;

    QVariant::Type resultType() const { return resultType_; }
    void setResultType(const QVariant::Type &type) { resultType_ = type; }

    using AbstractHttpsReplyHandler::prepareReply;
    bool prepareReply(const QVariant &data, const QString &url) override;

signals:
    void dataLoaded(QVariant data);

private:
    QVariant::Type resultType_ = QVariant::Map;
};

// The handler of the cloud login: an answer with a session id comes out of
// loginSuccess(); refusals are errors 0x5f000002 to 0x5f000005.
class QUENNEL_EXPORT LoginHttpsHandler : public AbstractHttpsReplyHandler
{
    Q_OBJECT
public:
    explicit LoginHttpsHandler(QObject *parent);
    ~LoginHttpsHandler() override;

    using AbstractHttpsReplyHandler::prepareReply;
    bool prepareReply(const QVariant &data, const QString &url) override;

signals:
    void loginSuccess(QVariantMap sessionInfo);
};

} // namespace mgrapi
