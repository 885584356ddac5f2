/*
 * Collects the status, headers and cookies of one answer and hands the bytes to its sink. The
 * first write() settles how the client will recognise the end of the body, composes the head and
 * sends it together with the first piece of body; later calls send body bytes alone. The final
 * call has to pass lastPart, since that ends a chunked body or asks the sink to close the
 * connection where neither a length nor chunking marks the end.
 */
#include "httpresponse.h"

#include "httpconnection.h"

#include <QDebug>

#include <algorithm>

namespace {

bool isTokenChar(char c)
{
    // Where char is signed, bytes from 0x80 up are negative; the cast lets the upper bound catch
    // them.
    const uchar u = uchar(c);
    if (u <= 0x20 || u >= 0x7f)
        return false;
    return !QByteArray("\"(),/:;<=>?@[\\]{}").contains(c);
}

// CR, LF and the other control characters (HTAB aside) become blanks.
QByteArray sanitized(const QByteArray &value)
{
    QByteArray copy(value);
    for (char &c : copy) {
        const uchar u = uchar(c);
        // Each character is replaced one for one, so a CR LF pair becomes two blanks and the
        // length stays the same.
        if ((u < 0x20 && u != '\t') || u == 0x7f)
            c = ' ';
    }
    return copy;
}

} // namespace

HttpResponse::HttpResponse(HttpAnswerSink *sink)
    : sink(sink)
{
}

void HttpResponse::setWriteTimeout(int milliseconds)
{
    // Zero or a negative time falls back to the default of 10 s.
    writeTimeout = milliseconds > 0 ? milliseconds : 10000;
}

void HttpResponse::setHeader(const QByteArray &name, const QByteArray &value)
{
    // std::all_of is true for an empty range, so the empty name needs its own test.
    if (name.isEmpty() || !std::all_of(name.cbegin(), name.cend(), isTokenChar)) {
        qWarning("HttpResponse: refusing header with invalid name");
        return;
    }
    // Setting the same name again replaces the earlier value.
    headers.insert(name, sanitized(value));
}

void HttpResponse::setHeader(const QByteArray &name, int value)
{
    setHeader(name, QByteArray::number(value));
}

void HttpResponse::setStatus(int code, const QByteArray &description)
{
    statusCode = code;
    statusText = sanitized(description);
}

int HttpResponse::getStatusCode() const { return statusCode; }
QByteArray HttpResponse::getStatusText() const { return statusText; }

void HttpResponse::setCookie(const HttpCookie &cookie)
{
    if (!cookie.getName().isEmpty())
        cookies.insert(cookie.getName(), cookie);
}

const QMap<QByteArray, HttpCookie> &HttpResponse::getCookies() const { return cookies; }

void HttpResponse::redirect(const QByteArray &url)
{
    setStatus(303, "See Other");
    setHeader("Location", url);
    write("Redirect", true);
}

bool HttpResponse::hasSentLastPart() const { return sentLastPart; }

void HttpResponse::announceClose()
{
    closeAnnounced = true;
}

QByteArray HttpResponse::composeHeaders() const
{
    QByteArray buffer;
    buffer.reserve(256);
    buffer.append("HTTP/1.1 ").append(QByteArray::number(statusCode)).append(' ')
        .append(statusText).append("\r\n");
    // The map iterates in key order, so the added line goes in just before the first name that
    // sorts after it, such as Content-Length.
    bool addClose = closeAnnounced && !headers.contains("Connection");
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        if (addClose && it.key() > QByteArrayLiteral("Connection")) {
            buffer.append("Connection: close\r\n");
            addClose = false;
        }
        buffer.append(it.key()).append(": ").append(it.value()).append("\r\n");
    }
    // Still set when there are no headers or all of them sort before Connection.
    if (addClose)
        buffer.append("Connection: close\r\n");
    for (auto it = cookies.cbegin(); it != cookies.cend(); ++it)
        buffer.append("Set-Cookie: ").append(sanitized(it.value().toByteArray())).append("\r\n");
    buffer.append("\r\n");
    return buffer;
}

bool HttpResponse::send(const QByteArray &data)
{
    // The sink holds what the client does not take at once, up to a bound
    // beyond which it waits while the client takes earlier bytes, so a
    // streamed body never piles up in memory; a client that takes nothing
    // for the whole write time-out then loses its connection.
    if (!sink || data.isEmpty())
        return true;
    return sink->sendAll(data.constData(), data.size(), writeTimeout);
}

void HttpResponse::write(const QByteArray &data, bool lastPart)
{
    if (sentHeaders && (!sink || !sink->isOpen())) {
        // The connection is gone or closing: nothing more can reach the
        // client, so the rest of a streamed answer is not even assembled.
        if (lastPart)
            sentLastPart = true;
        return;
    }
    QByteArray out;
    if (!sentHeaders) {
        const QByteArray connectionValue = headers.value("Connection");
        // Framing is chosen only if the handler has set none and does not close the connection
        // itself: a single last write gets its length, a first piece with more to come gets
        // chunked coding. announceClose() leaves the headers map alone, so such an answer is still
        // framed.
        if (!headers.contains("Content-Length") && !headers.contains("Transfer-Encoding")
            && connectionValue != "close" && connectionValue != "Close") {
            if (lastPart)
                headers.insert("Content-Length", QByteArray::number(data.size()));
            else
                headers.insert("Transfer-Encoding", "chunked");
        }
        out = composeHeaders();
        sentHeaders = true;
    }
    const QByteArray coding = headers.value("Transfer-Encoding");
    const bool chunked = coding == "chunked" || coding == "Chunked";
    if (chunked) {
        // A chunk of size 0 would end the body, so an empty piece sends none. Sizes are
        // hexadecimal: 26 bytes go out after "1a".
        if (!data.isEmpty())
            out.append(QByteArray::number(data.size(), 16)).append("\r\n").append(data).append("\r\n");
        if (lastPart)
            out.append("0\r\n\r\n");
    } else {
        out.append(data);
    }
    send(out);
    if (lastPart) {
        if (!chunked && !headers.contains("Content-Length") && sink)
            sink->closeAfterAnswer();
        sentLastPart = true;
    }
}
