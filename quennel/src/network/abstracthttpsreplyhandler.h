#pragma once

#include "quennel_global.h"
#include "network/httperrorcode.h"

#include <QObject>
#include <QVariantMap>

class QNetworkReply;

namespace mgrapi {

// Turns one finished reply into a data signal of the concrete handler or one
// error(QVariantMap) with {"result", "resultDescription"}: transport and HTTP
// errors, gzip bodies, JSON parsing, error answers of the cloud ("result").
class QUENNEL_EXPORT AbstractHttpsReplyHandler : public QObject
{
    Q_OBJECT
public:
    explicit AbstractHttpsReplyHandler(QObject *parent);
    ~AbstractHttpsReplyHandler() override;

    QVariantMap errorMap() const { return error_; }

    // Sets "result" and "resultDescription" of the error map and logs a
    // warning with the details (the request URL without secrets) on a
    // continuation line. Emits nothing: callers emit error() right after.
    void prepareError(qint32 code, const QString &description, const QString &details);
    void prepareError(HttpErrorCode code, const QString &description, const QString &details);

    // Judges the finished reply; true when it was handed on as good data and
    // the concrete handler took it. Emits error() once otherwise.
    virtual bool prepareReply(QNetworkReply *reply);
    virtual bool prepareReply(const QVariant &data, const QString &url) = 0;

    // prepareError, then error() with the error map; returns false.
    bool reportError(qint32 code, const QString &description, const QString &details);

    // Name of the reply property that the access manager sets when it cut a
    // body off for being larger than kMaxReplyBodySize.
    static const char *const BODY_TOO_LARGE_PROPERTY;

signals:
    void error(QVariantMap err);

private:
    QVariantMap error_;
};

} // namespace mgrapi
