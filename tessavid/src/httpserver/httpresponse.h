#pragma once

#include "httpcookie.h"

#include <QByteArray>
#include <QMap>

class HttpAnswerSink;

// Writes one answer onto its connection: status line, headers, one
// Set-Cookie line per cookie and the body, in one piece with Content-Length,
// in chunks, or ended by closing the connection. Headers, status and cookies
// reach the client only when they are set before the first write().
class HttpResponse
{
    Q_DISABLE_COPY(HttpResponse)
public:
    // `sink` (may be null: the answer goes nowhere) takes the bytes.
    explicit HttpResponse(HttpAnswerSink *sink);

    // Header names are case-sensitive. A name that is not a valid token is
    // refused; control characters in values are replaced by blanks, so that
    // request data can never split the answer.
    void setHeader(const QByteArray &name, const QByteArray &value);
    void setHeader(const QByteArray &name, int value);
    void setStatus(int statusCode, const QByteArray &description = QByteArray());
    int getStatusCode() const;
    QByteArray getStatusText() const;
    void setCookie(const HttpCookie &cookie);
    const QMap<QByteArray, HttpCookie> &getCookies() const;
    void redirect(const QByteArray &url);
    void write(const QByteArray &data, bool lastPart = false);
    bool hasSentLastPart() const;

    // Tells the client in the head that the connection ends after this
    // answer ("Connection: close"), unless the handler set a Connection
    // header itself. Used by the connection handler when the request asked
    // for the close.
    void announceClose();

    // How long a write may wait for the client to take earlier bytes before
    // the connection is aborted (default 10 s).
    void setWriteTimeout(int milliseconds);

private:
    QByteArray composeHeaders() const;
    bool send(const QByteArray &data);

    QMap<QByteArray, QByteArray> headers;
    HttpAnswerSink *sink;
    int statusCode = 200;
    QByteArray statusText = "OK";
    bool sentHeaders = false;
    bool sentLastPart = false;
    QMap<QByteArray, HttpCookie> cookies;
    int writeTimeout = 10000;
    bool closeAnnounced = false;
};
