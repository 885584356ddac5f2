/*
 * Parses one HTTP request step by step from a device that may deliver it in many pieces, and can
 * also size up a request that still lies in a caller's buffer. HttpRequest is a state machine:
 * readFromDevice runs through request line, headers and body until Complete or Aborted, then
 * decodes parameters and cookies. HttpHeadScan drives a probing HttpRequest, which stops at the
 * end of the head, to tell whether the head has ended, why it was refused and how far the body
 * reaches. The scan keeps offsets into the buffer between calls, so its caller must pass the same
 * bytes again with new ones only at the end. Both measure their input against one
 * HttpRequestLimits.
 */
#include "httprequest.h"

#include "httpcookie.h"
#include "httprequesthandler.h"
#include "httpserverlog.h"

#include <QBuffer>
#include <QDebug>
#include <QSettings>
#include <QTcpSocket>

#include <limits>

namespace {

// Bytes a head line (request line, header, chunk size line) may take at most
// when no other limit is tighter.
const qint64 kDefaultMaxHeadSize = 65536;
// A chunk size line with its extensions.
const qint64 kMaxChunkLineSize = 1024;
// A body that is held in memory never exceeds this, whatever is configured.
const qint64 kMaxInMemoryBody = qint64(1) << 30;
// Parameters and uploaded files of one request: many tiny ones would cost far
// more memory, file handles and temporary files than their bytes suggest.
const int kMaxParameters = 10000;
const int kMaxUploadedFiles = 100;

// A value that is no number, or a negative one, becomes 0, which closes the limit rather than
// lifting it: with a maxSize of 0, takeLine refuses the first byte that comes.
qint64 readLimit(QSettings *settings, const char *key, const char *defaultValue)
{
    bool ok = false;
    const qint64 value = settings ? settings->value(key, defaultValue).toLongLong(&ok)
                                  : QByteArray(defaultValue).toLongLong(&ok);
    if (!ok || value < 0)
        return 0;
    return value;
}

// Control characters, the blank, DEL, separators and everything from 0x80 up are no token
// characters. The cast to uchar gives the same answer whether char is signed or not.
bool isTokenChar(char c)
{
    const uchar u = uchar(c);
    if (u <= 0x20 || u >= 0x7f)
        return false;
    return !QByteArray("\"(),/:;<=>?@[\\]{}").contains(c);
}

// Strictly decimal, no sign, no blanks inside, no overflow.
bool parseLength(const QByteArray &text, qint64 &value)
{
    const QByteArray t = text.trimmed();
    // Eighteen digits reach at most 999999999999999999, which a qint64 holds, so the loop below
    // needs no overflow check. Leading zeros count towards the 18.
    if (t.isEmpty() || t.size() > 18)
        return false;
    // On a bad character later in the text, value keeps the digits read so far ("12x" leaves 12),
    // so callers may use it only after a true result.
    value = 0;
    for (const char c : t) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// Gives -1 for anything but a hex digit, which callers must test before they compute with it.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// GET and HEAD take no body (see headComplete).
bool refusesBody(const QByteArray &method)
{
    return method == "GET" || method == "HEAD";
}

// An HTTP/1.0 request of a method that carries a body without a
// Content-Length: HTTP/1.0 has no other way to say where a request's body
// ends (RFC 1945 asks a valid Content-Length of every POST; RFC 9112, 6.3),
// so it is refused 411 rather than served as one with no body.
bool lengthRequired(const QByteArray &method, const QByteArray &version, const QList<QByteArray> &lengths,
                    const QList<QByteArray> &codings)
{
    return version == "HTTP/1.0" && lengths.isEmpty() && codings.isEmpty()
           && (method == "POST" || method == "PUT" || method == "PATCH");
}

// Any Content-Length other than a plain 0 (one the parser refuses counts too).
bool hasNonZeroLength(const QList<QByteArray> &lengths)
{
    for (const QByteArray &text : lengths) {
        qint64 value = 0;
        if (!parseLength(text, value) || value != 0)
            return true;
    }
    return false;
}

// Cuts the text to 256 bytes and turns control characters into '?', so a line end inside request
// data cannot start a line of its own in the log.
QByteArray forLog(const QByteArray &text)
{
    QByteArray copy = text.left(256);
    for (char &c : copy) {
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            c = '?';
    }
    return copy;
}

} // namespace

HttpRequestLimits HttpRequestLimits::fromSettings(QSettings *settings)
{
    HttpRequestLimits limits;
    // Only this limit is capped by kMaxInMemoryBody, since bodies up to it are held in bodyData; a
    // multipart body is written to a temporary file instead.
    limits.maxSize = qMin(readLimit(settings, "maxRequestSize", "16777216"), kMaxInMemoryBody);
    limits.maxMultiPartSize = readLimit(settings, "maxMultiPartSize", "67108864");
    // A text that is no number converts to 0, and 0 or less falls back to the default below. The
    // two limits above keep their 0.
    limits.maxHeadSize = settings ? settings->value("maxHeaderSize", kDefaultMaxHeadSize).toLongLong()
                                  : kDefaultMaxHeadSize;
    if (limits.maxHeadSize <= 0)
        limits.maxHeadSize = kDefaultMaxHeadSize;
    return limits;
}

HttpRequest::HttpRequest(QSettings *settings) : HttpRequest(HttpRequestLimits::fromSettings(settings))
{
}

HttpRequest::HttpRequest(const HttpRequestLimits &limits)
    : maxSize(limits.maxSize), maxMultiPartSize(limits.maxMultiPartSize), maxHeadSize(limits.maxHeadSize),
      routes(limits.routes)
{
}

// Without routes every upload is taken. It is asked before decodeRequestParams has run, so path
// still carries its query here.
bool HttpRequest::uploadsTaken() const
{
    if (!routes)
        return true;
    // The query is cut from the raw path and only then is the rest decoded, so an encoded question
    // mark stays in the path: "/a%3Fb?x=1" is looked up as "/a?b".
    QByteArray target = path;
    const int query = target.indexOf('?');
    if (query >= 0)
        target.truncate(query);
    return routes->takesUploads(method, urlDecode(target));
}

// The request owns its uploaded files: pointers from getUploadedFile end with it, and deleting a
// QTemporaryFile removes the file from disk too.
HttpRequest::~HttpRequest()
{
    for (QTemporaryFile *file : qAsConst(uploadedFiles)) {
        file->close();
        delete file;
    }
}

void HttpRequest::readFromSocket(QTcpSocket &socket)
{
    readFromDevice(socket, socket.peerAddress());
}

// The peer is taken once, before the request line has been read; later calls do not change it.
void HttpRequest::readFromDevice(QIODevice &device, const QHostAddress &peer)
{
    if (status == AwaitingRequestLine && peerAddress.isNull())
        peerAddress = peer;
    readFromDevice(device);
}

// Call it again whenever more bytes have arrived. All progress is kept in members, a step returns
// false when it needs more input, and a call after Complete or Aborted does nothing.
void HttpRequest::readFromDevice(QIODevice &device)
{
    bool progress = true;
    while (progress && status != Complete && status != Aborted) {
        switch (status) {
        case AwaitingRequestLine:
            progress = readRequest(device);
            break;
        case AwaitingHeader:
            progress = readHeader(device);
            break;
        case AwaitingBody:
            progress = readBody(device);
            break;
        default:
            progress = false;
            break;
        }
        // Checked here as well as in the loop condition, because a step can abort and still return
        // true, as readHeader does after headComplete.
        if (status == Aborted)
            return;
        // For multipart, currentSize grows only by the head and the form fields; file contents go
        // to disk and are bounded by expectedBodySize instead.
        const qint64 limit = boundary.isEmpty() ? maxSize : qMin(maxSize, maxMultiPartSize);
        if (currentSize > limit) {
            noteRefusal("HttpRequest: received too many bytes");
            abort(413, nullptr);
            return;
        }
        // Parameters are decoded only now that the whole body is there. That step can itself abort
        // on too many parameters, hence the second look at the status before the cookies.
        if (status == Complete) {
            decodeRequestParams();
            if (status == Complete)
                extractCookies();
            return;
        }
    }
}

// Runs the line readers over start from offset from, and leaves device just behind the last line
// taken, which is how the caller learns what was used. It returns false only for the size limit; a
// refused line still gives true and shows in status.
bool HttpRequest::probeHead(const QByteArray &start, QBuffer &device, qint64 from)
{
    probing = true;
    device.setData(start);
    device.open(QIODevice::ReadOnly);
    device.seek(from);
    bool progress = true;
    while (progress && !headEnded && (status == AwaitingRequestLine || status == AwaitingHeader)) {
        progress = status == AwaitingRequestLine ? readRequest(device) : readHeader(device);
        if (currentSize > maxSize)
            return false;
    }
    return true;
}

// The bound that readRequest and readHeader hand to takeLine, but never below 0. With maxHeadSize
// 65536, headSize 100, maxSize 16777216 and currentSize 96 it is 65436.
qint64 HttpRequest::headLineBudget() const
{
    return qMax<qint64>(0, qMin(maxHeadSize - headSize, maxSize - currentSize));
}

// One look with a fresh scan, which parses the head anew each time. Only chunkScan carries
// progress from one call to the next.
HttpRequest::Extent HttpRequest::extentOf(const HttpRequestLimits &limits, const QByteArray &start, int *chunkScan)
{
    HttpHeadScan scan(limits);
    return scan.extent(start, chunkScan);
}

HttpHeadScan::HttpHeadScan(const HttpRequestLimits &limits) : limits(limits), probe(std::make_shared<HttpRequest>(limits))
{
    // Keeps the probe from going on to headComplete, which would set up the body and might answer
    // the client. The probe is shared because head() hands this same object out.
    probe->probing = true;
}

HttpHeadScan::~HttpHeadScan() = default;

// True while the head may still go on. Once it has said false it stays false, and settle(),
// head(), refusal() or extent() can follow.
bool HttpHeadScan::pending(const QByteArray &input)
{
    if (ended)
        return false;
    const int size = input.size();
    // An empty line after the first line ends the head, whole or broken:
    // nothing more can make it pending. Looked for in the bytes that came
    // since the last look (and the two before them).
    if (firstByte < 0) {
        // readRequest skips empty lines before the request line, so they must not pass for the end
        // of the head. The search for an empty line starts at the first byte that is no line end.
        int from = blankSearched;
        while (from < size && (input.at(from) == '\r' || input.at(from) == '\n'))
            ++from;
        blankSearched = from;
        if (from < size)
            firstByte = from;
    }
    if (firstByte >= 0) {
        // The longest pattern has three bytes, of which two may have come earlier. If 40 bytes
        // ended in "\n\r", the next search starts at 38 and finds the whole "\n\r\n" once the last
        // byte arrives.
        const int from = qMax(firstByte, blankSearched - 2);
        blankSearched = size;
        if (input.indexOf("\n\r\n", from) >= 0 || input.indexOf("\n\n", from) >= 0) {
            ended = true;
            return false;
        }
    }
    // The parser takes whole lines only: without a new line end, the line
    // still coming only counts against its budget.
    const bool newLine = input.indexOf('\n', lineSearched) >= 0;
    lineSearched = size;
    // consumed stands at the start of the unfinished line, so the difference is that line's length
    // so far. When it outgrows the budget, the parser is run so that takeLine can refuse it.
    if (!newLine && size - consumed <= probe->headLineBudget())
        return true;
    parse(input);
    if (failed || probe->headEnded
        || (probe->status != HttpRequest::AwaitingRequestLine && probe->status != HttpRequest::AwaitingHeader)) {
        ended = true;
        return false;
    }
    return true;
}

// Goes on where the last call stopped, so each head line is parsed once. After a refusal or the
// end of the head it does nothing, and consumed stays put.
void HttpHeadScan::parse(const QByteArray &input)
{
    if (failed || probe->headEnded
        || (probe->status != HttpRequest::AwaitingRequestLine && probe->status != HttpRequest::AwaitingHeader))
        return;
    QBuffer device;
    if (!probe->probeHead(input, device, consumed))
        failed = true;
    // takeLine removes whole lines only, so this is the start of an unfinished line or, once the
    // head has ended, the first byte of the body. settle() relies on the latter for headEnd.
    consumed = int(device.pos());
}

// Judges the head once and keeps the verdict. Call it when pending() has returned false: a head
// settled too early counts as cut off for good.
void HttpHeadScan::settle(const QByteArray &input)
{
    if (settled)
        return;
    parse(input);
    settled = true;
    ended = true;
    // A head the parser refuses (or one cut off) goes to it as it is.
    bodyRefused = true;
    HttpRequest::Extent &extent = headExtent;
    const HttpRequest &head = *probe;
    if (failed || !head.headEnded)
        return;
    extent.headEnd = consumed;
    const QList<QByteArray> lengths = head.headers.values("content-length");
    const QList<QByteArray> codings = head.headers.values("transfer-encoding");
    extent.expectContinue = head.version == "HTTP/1.1" && head.headers.value("expect").toLower() == "100-continue";
    // An early return from here on leaves bodyRefused set, so extent() will not look for a body
    // that the parser is not going to read.
    if (!codings.isEmpty()) {
        if (!lengths.isEmpty() || codings.size() != 1 || codings.first().trimmed().toLower() != "chunked")
            return;
        extent.chunked = true;
        // The length of a chunked body is not known from the head; extent() finds its end by
        // walking the chunks.
        extent.bodySize = -1;
    } else {
        qint64 length = 0;
        for (const QByteArray &text : lengths) {
            qint64 value = 0;
            if (!parseLength(text, value) || (length != 0 && value != length))
                return;
            length = value;
        }
        extent.bodySize = length;
    }
    const bool multipart = head.headers.value("content-type").startsWith("multipart/form-data");
    // A chunked body has bodySize -1 and so passes the comparison with this limit; extent() bounds
    // it chunk by chunk.
    const qint64 limit = multipart ? qMin(limits.maxSize, limits.maxMultiPartSize) : limits.maxSize;
    // Refused before its body is read.
    if (extent.bodySize > limit || (multipart && (extent.chunked || !head.uploadsTaken()))
        || (refusesBody(head.method) && (extent.chunked || extent.bodySize > 0))
        || lengthRequired(head.method, head.version, lengths, codings)) {
        // Nothing of the body is held for a request the parser refuses.
        extent.bodySize = 0;
        extent.chunked = false;
        return;
    }
    // Reached only when no check above objected. It is the one place that lets extent() look past
    // the head.
    bodyRefused = false;
}

// Gives the parsed head as a request while its body is still to come, or null if the head was
// refused or cut off. Later calls return the same object with the peer of the first call. Cookies
// are not split here; readFromDevice does that.
std::shared_ptr<HttpRequest> HttpHeadScan::head(const QByteArray &input, const QHostAddress &peer)
{
    settle(input);
    if (failed || !probe->headEnded)
        return nullptr;
    if (!decoded) {
        decoded = true;
        // The path loses its query, whose parameters are read (no body has
        // come).
        probe->decodeRequestParams();
        probe->peerAddress = peer;
    }
    if (probe->status == HttpRequest::Aborted)
        return nullptr;
    return probe;
}

// Returns the HTTP status of the refusal, or 0 if the parser did not abort; logged is written only
// in the first case.
int HttpHeadScan::refusal(const QByteArray &input, QByteArray &logged)
{
    settle(input);
    if (probe->status != HttpRequest::Aborted)
        return 0;
    logged = HttpServerLog::item(probe->getMethod(), 32) + ' ' + HttpServerLog::item(probe->getPath()) + " - "
        + probe->getAbortReason();
    return probe->getAbortStatus();
}

// Tells whether start holds the request to its end. complete is also set once it is certain that
// the parser will refuse the body, so that the caller stops waiting and lets it do so. With
// chunkScan, a later call resumes at the first chunk that was not whole.
HttpRequest::Extent HttpHeadScan::extent(const QByteArray &start, int *chunkScan)
{
    settle(start);
    HttpRequest::Extent extent = headExtent;
    if (bodyRefused)
        return extent;
    if (!extent.chunked) {
        // With headEnd 200 and bodySize 50 this turns true at 250 bytes. Bytes beyond that do not
        // matter here.
        extent.complete = start.size() - extent.headEnd >= extent.bodySize;
        return extent;
    }
    // Chunk by chunk: a size line, its data and a line end; a chunk of size
    // 0 ends the body after the trailer lines and an empty line.
    int at = qMax(extent.headEnd, chunkScan ? *chunkScan : 0);
    extent.complete = false;
    for (;;) {
        const int lineEnd = start.indexOf('\n', at);
        if (lineEnd < 0) {
            // A size line longer than the parser takes ends the waiting.
            extent.complete = start.size() - at > kMaxChunkLineSize;
            break;
        }
        // The trim drops the CR before the line end. An extension after ';' is cut off next, so
        // "1a;x=1" leaves "1a", which is 26.
        QByteArray line = start.mid(at, lineEnd - at).trimmed();
        const int ext = line.indexOf(';');
        if (ext >= 0)
            line = line.left(ext).trimmed();
        qint64 size = 0;
        // At most 15 hex digits, so the size cannot overflow.
        bool valid = !line.isEmpty() && line.size() <= 15;
        for (int i = 0; valid && i < line.size(); ++i) {
            const int digit = hexValue(line.at(i));
            valid = digit >= 0;
            // An invalid digit is -1; it is added as 0, and valid then ends the loop.
            size = size * 16 + qMax(digit, 0);
        }
        if (!valid || at - extent.headEnd + size > limits.maxSize) {
            extent.complete = true;
            break;
        }
        if (size == 0) {
            // The trailer: lines up to an empty one, each looked at once
            // however many pieces it comes in; one line beyond the bound
            // of the head's lines is refused from what is there.
            int from = qMax(lineEnd + 1, trailerScan);
            for (;;) {
                const int end = start.indexOf('\n', from);
                if (end < 0)
                    break;
                if (start.mid(from, end - from).trimmed().isEmpty()
                    || ++trailerLines > HttpRequest::kMaxHeaderLines) {
                    extent.complete = true;
                    break;
                }
                from = end + 1;
            }
            // While the trailer is incomplete, at stays on the line of the 0 chunk. Without this
            // position the next call would count the same trailer lines again in trailerLines.
            trailerScan = from;
            if (!extent.complete && start.size() - extent.headEnd > limits.maxSize + limits.maxHeadSize)
                extent.complete = true;
            break;
        }
        // For a body "5\r\nhello\r\n0\r\n\r\n" counted from 0, lineEnd is 2 and next is 2 + 1 + 5
        // = 8, the CR after the data; at then becomes 10, the start of the next size line.
        const qint64 next = qint64(lineEnd) + 1 + size;
        // Both bytes after the data are needed to tell CR LF from a bare LF. Waiting for the
        // second cannot stall, since another size line has to follow anyway. As at is not moved,
        // only this chunk's size line is read again.
        if (next + 2 > start.size())
            break;
        if (start.at(int(next)) == '\n') {
            at = int(next) + 1;
        } else if (start.at(int(next)) == '\r' && start.at(int(next) + 1) == '\n') {
            at = int(next) + 2;
        } else {
            // No line end after the data: the parser refuses it.
            extent.complete = true;
            break;
        }
    }
    if (chunkScan)
        *chunkScan = at;
    return extent;
}


// The first reason stays. That lets a caller note a detailed one with the offending text and then
// call abort() with a null reason.
void HttpRequest::noteRefusal(const char *what, const QByteArray &item)
{
    if (!abortReason.isEmpty())
        return;
    abortReason = what;
    if (!item.isNull())
        abortReason += ' ' + forLog(item);
}

// Only records the refusal: it neither answers the client nor stops the running step, so callers
// return right after it. A null reason means that one was noted before or that none is kept.
void HttpRequest::abort(int code, const char *reason)
{
    if (reason)
        noteRefusal(reason);
    abortStatus = code;
    status = Aborted;
}

// Takes one whole line, its line end included, or nothing at all. On false the status tells the
// two cases apart: unchanged means that more bytes are needed, Aborted that the line is refused.
// The budget counts the line end too.
bool HttpRequest::takeLine(QIODevice &device, qint64 budget, QByteArray &line, int tooLongStatus)
{
    if (budget < 0)
        budget = 0;
    if (!device.canReadLine()) {
        // A line that cannot end within its budget is refused now rather than
        // buffered without bound.
        if (device.bytesAvailable() > budget)
            abort(tooLongStatus, "HttpRequest: line too long");
        return false;
    }
    // Looked at in growing windows, never the whole budget at once: a head
    // of many short lines costs its length, not its lines times the budget.
    QByteArray peeked;
    int lineEnd = -1;
    // With a budget of 65536 the windows are 256, 1024, 4096, 16384, 65536 and 65537 bytes. The
    // loop also ends when the device has less than the window asked for, as a larger one would
    // show nothing new.
    for (qint64 window = qMin<qint64>(256, budget + 1);; window = qMin(window * 4, budget + 1)) {
        peeked = device.peek(qMin(window, device.bytesAvailable()));
        lineEnd = peeked.indexOf('\n');
        if (lineEnd >= 0 || window > budget || peeked.size() < window)
            break;
    }
    if (lineEnd < 0 || lineEnd + 1 > budget) {
        abort(tooLongStatus, "HttpRequest: line too long");
        return false;
    }
    // Reads exactly the line, so the next line or the start of the body stays on the device.
    line = device.read(lineEnd + 1);
    return true;
}

void HttpRequest::warnBrokenRequestLine(const QByteArray &line)
{
    noteRefusal("HttpRequest: received broken HTTP request, invalid first line", line);
}

bool HttpRequest::readRequest(QIODevice &device)
{
    QByteArray line;
    if (!takeLine(device, qMin(maxHeadSize - headSize, maxSize - currentSize), line))
        return false;
    // headSize counts the raw line, currentSize the trimmed one. Each empty line before the
    // request thus costs its 2 bytes of head budget, and a stream of blank lines runs into the
    // limit although currentSize stays 0.
    headSize += line.size();
    line = line.trimmed();
    currentSize += line.size();
    if (line.isEmpty())
        return true;
    // Splitting at every single blank makes the form strict: "GET  /x HTTP/1.1" with two blanks
    // gives four parts and is refused.
    const QList<QByteArray> list = line.split(' ');
    if (list.count() != 3 || !list.at(2).contains("HTTP") || list.at(0).isEmpty() || list.at(1).isEmpty()) {
        warnBrokenRequestLine(line);
        abort(400, nullptr);
        return false;
    }
    for (const char c : list.at(0)) {
        if (!isTokenChar(c)) {
            warnBrokenRequestLine(line);
            abort(400, nullptr);
            return false;
        }
    }
    method = list.at(0);
    // Kept as sent, query and percent codes included. decodeRequestParams cuts the query off
    // later, and getPath decodes on each call.
    path = list.at(1);
    version = list.at(2);
    status = AwaitingHeader;
    return true;
}

// Handles one line per call. The empty line leads to the header rules and then, unless probing, to
// headComplete, which chooses the next state.
bool HttpRequest::readHeader(QIODevice &device)
{
    QByteArray line;
    if (!takeLine(device, qMin(maxHeadSize - headSize, maxSize - currentSize), line))
        return false;
    headSize += line.size();
    // A line folded onto the header before it (obs-fold) is refused: a
    // proxy in front may read it as a header of its own, such as a second
    // Content-Length, and the two would disagree on where the request ends.
    const bool folded = line.startsWith(' ') || line.startsWith('\t');
    line = line.trimmed();
    currentSize += line.size();
    if (folded && !line.isEmpty()) {
        noteRefusal("HttpRequest: folded header line refused");
        abort(400, nullptr);
        return false;
    }
    if (line.isEmpty()) {
        // Comes before the probing branch, so a probe refuses a head that breaks these rules as
        // well.
        if (!headerRulesHold())
            return false;
        // A probe stops here with its status still AwaitingHeader; headEnded is what tells its
        // caller that the head is whole. Returning false ends the loop in probeHead.
        if (probing) {
            headEnded = true;
            return false;
        }
        // This may abort the request. The true below is still right, since readFromDevice looks at
        // the status after each step.
        headComplete(device);
        return true;
    }
    if (++headerLines > HttpRequest::kMaxHeaderLines) {
        noteRefusal("HttpRequest: too many header lines");
        abort(413, nullptr);
        return false;
    }
    const int colon = line.indexOf(':');
    // A colon at position 0 means an empty name; such a line is refused below together with those
    // that have no colon.
    if (colon > 0) {
        const QByteArray name = line.left(colon);
        for (const char c : name) {
            // A blank before the colon would hide a header such as
            // Content-Length from this parser but not from others.
            if (!isTokenChar(c)) {
                noteRefusal("HttpRequest: invalid header name", name);
                abort(400, nullptr);
                return false;
            }
        }
        // Names are stored in lower case, which getHeader and the checks in this parser rely on.
        // Repeated headers are all kept, so they can be counted once the head is whole.
        currentHeader = name.toLower();
        headers.insert(currentHeader, line.mid(colon + 1).trimmed());
        return true;
    }
    // A line without a colon is no header at all.
    noteRefusal("HttpRequest: header line without a colon", line);
    abort(400, nullptr);
    return false;
}

// Runs at the end of the head, since only then can repeats be counted. The first broken rule gives
// the reason; the request is then aborted with 400.
bool HttpRequest::headerRulesHold()
{
    // Header forms no browser or client sends, which a proxy in front and
    // this server could read differently: the one the server reads (the
    // newest) need not be the one checked elsewhere.
    const QList<QByteArray> hosts = headers.values("host");
    const char *refusal = nullptr;
    if (hosts.size() > 1) {
        refusal = "HttpRequest: more than one Host header";
    } else if (hosts.isEmpty() && version == "HTTP/1.1") {
        refusal = "HttpRequest: an HTTP/1.1 request without Host";
    } else if (!hosts.isEmpty()) {
        for (const char c : hosts.first()) {
            const uchar u = uchar(c);
            // A Host is a name or address and a port: userinfo ("user@")
            // or a control character makes it name two hosts at once.
            if (u < 0x20 || u == 0x7f || c == '@') {
                refusal = "HttpRequest: a Host with userinfo or a control character";
                break;
            }
        }
    }
    for (const char *name : {"origin", "referer", "sec-fetch-site"}) {
        if (!refusal && headers.count(name) > 1)
            refusal = "HttpRequest: a repeated Origin, Referer or Sec-Fetch-Site header";
    }
    // Two sets of credentials: which one is checked must not depend on the
    // reader.
    if (!refusal && headers.count("authorization") > 1)
        refusal = "HttpRequest: more than one Authorization header";
    if (!refusal)
        return true;
    abort(400, refusal);
    return false;
}

// Decides from the headers how the body comes: none (Complete at once), by length or in chunks.
// Every refusal comes before the 100 Continue at the end, so a client that waits for it does not
// send a body that would be turned away.
void HttpRequest::headComplete(QIODevice &device)
{
    const QByteArray contentType = headers.value("content-type");
    if (contentType.startsWith("multipart/form-data")) {
        // A boundary that is not empty is what later sends readBody to the temporary file. A
        // multipart type without one leaves it empty, and the body is then kept in bodyData like
        // any other.
        const int pos = contentType.indexOf("boundary=");
        if (pos >= 0)
            boundary = contentType.mid(pos + 9);
    }

    const QList<QByteArray> lengths = headers.values("content-length");
    const QList<QByteArray> codings = headers.values("transfer-encoding");
    if (refusesBody(method) && (!codings.isEmpty() || hasNonZeroLength(lengths))) {
        // A GET or HEAD means the same whatever it carries: a body is refused
        // rather than left for whoever reads the connection next.
        abort(400, "HttpRequest: a body on GET or HEAD");
        return;
    }
    if (lengthRequired(method, version, lengths, codings)) {
        abort(411, "HttpRequest: an HTTP/1.0 request with a body method and no Content-Length");
        return;
    }
    if (!codings.isEmpty()) {
        if (!lengths.isEmpty()) {
            abort(400, "HttpRequest: both Content-Length and Transfer-Encoding");
            return;
        }
        if (codings.size() != 1 || codings.first().trimmed().toLower() != "chunked") {
            abort(501, "HttpRequest: unsupported transfer coding");
            return;
        }
        // Chunks are collected in bodyData, while parseMultiPartFile reads only the temporary
        // file, so the two cannot go together.
        if (!boundary.isEmpty()) {
            abort(411, "HttpRequest: chunked multipart body refused");
            return;
        }
        chunked = true;
        chunkState = ChunkSize;
        status = AwaitingBody;
    } else {
        // -1 stands for no length seen yet, which differs from a length of 0. Repeated equal
        // values pass, "5" and "6" together are refused, and no header at all ends as a body of 0
        // bytes.
        qint64 length = -1;
        for (const QByteArray &text : lengths) {
            qint64 value = 0;
            if (!parseLength(text, value) || (length >= 0 && value != length)) {
                noteRefusal("HttpRequest: invalid Content-Length", text);
                abort(400, nullptr);
                return;
            }
            length = value;
        }
        expectedBodySize = qMax<qint64>(length, 0);
        if (expectedBodySize == 0) {
            status = Complete;
            return;
        }
        // A multipart body is measured alone, while one kept in memory shares maxSize with the
        // head. With maxSize 1000, currentSize 120 and a length of 900, the sum is 1020 and the
        // answer 413.
        if (!boundary.isEmpty()) {
            if (!uploadsTaken()) {
                abort(415, "HttpRequest: a multipart body on a route that takes none");
                return;
            }
            // A multipart body obeys the request size limit as well.
            if (expectedBodySize > qMin(maxSize, maxMultiPartSize)) {
                abort(413, "HttpRequest: expected multipart body is too large ");
                return;
            }
        } else if (currentSize + expectedBodySize > maxSize) {
            abort(413, "HttpRequest: expected body is too large ");
            return;
        }
        status = AwaitingBody;
    }

    // The client waits for this before it sends the body; it only goes out
    // once the limits above have passed.
    if (version == "HTTP/1.1" && headers.value("expect").toLower() == "100-continue"
        && device.bytesAvailable() == 0) {
        // Left out when bytes are already waiting, because the client has then started the body
        // unasked.
        device.write("HTTP/1.1 100 Continue\r\n\r\n");
        // The cast gives null for a device that is no socket, such as a buffer, which has nothing
        // to flush.
        if (QAbstractSocket *socket = qobject_cast<QAbstractSocket *>(&device))
            socket->flush();
    }
}

// Takes what the device has and returns true if that was anything, so readFromDevice calls again
// until the device is empty or the body is whole.
bool HttpRequest::readBody(QIODevice &device)
{
    if (chunked)
        return readChunkedBody(device);

    if (boundary.isEmpty()) {
        // Reads no more than the body still lacks; bytes that follow it stay on the device.
        const QByteArray data = device.read(expectedBodySize - bodyData.size());
        if (data.isEmpty())
            return false;
        currentSize += data.size();
        bodyData.append(data);
        if (bodyData.size() >= expectedBodySize)
            status = Complete;
        return true;
    }

    if (!tempFile)
        tempFile = std::make_unique<QTemporaryFile>();
    if (!tempFile->isOpen() && !tempFile->open()) {
        qCritical("HttpRequest: cannot open temp file for multipart body, %s",
                  qPrintable(tempFile->errorString()));
        abort(500, nullptr);
        return false;
    }
    // The write position doubles as the count of body bytes received, so nothing may move it
    // before the body is whole. Of 100000 expected bytes, a first read takes up to 65536 and the
    // next up to 34464 if that one was full.
    const qint64 fileSize = tempFile->pos();
    const QByteArray data = device.read(qMin<qint64>(expectedBodySize - fileSize, 65536));
    if (data.isEmpty())
        return false;
    if (tempFile->write(data) != data.size()) {
        qCritical("HttpRequest: Error writing temp file for multipart body");
        abort(500, nullptr);
        return false;
    }
    const qint64 newSize = tempFile->pos();
    if (newSize >= maxMultiPartSize) {
        abort(413, "HttpRequest: received too many multipart bytes");
        return false;
    }
    if (newSize >= expectedBodySize) {
        if (!tempFile->flush())
            qCritical("HttpRequest: Error writing temp file for multipart body");
        parseMultiPartFile();
        tempFile->close();
        // parseMultiPartFile may have refused the form, and that must not be overwritten by
        // Complete.
        if (status != Aborted)
            status = Complete;
    }
    return true;
}

// One step per call: size line, data, line end, then the next size line; a size of 0 leads to the
// trailer, whose empty line completes the request. chunkState and chunkRemaining carry the
// position over calls when the input runs dry.
bool HttpRequest::readChunkedBody(QIODevice &device)
{
    QByteArray line;
    switch (chunkState) {
    case ChunkSize: {
        if (!takeLine(device, kMaxChunkLineSize, line, 400))
            return false;
        line = line.trimmed();
        const int ext = line.indexOf(';');
        if (ext >= 0)
            line = line.left(ext).trimmed();
        // Fifteen hex digits stay below 2 to the power of 60, so neither size nor its sum with
        // currentSize can overflow.
        if (line.isEmpty() || line.size() > 15) {
            abort(400, "HttpRequest: invalid chunk size");
            return false;
        }
        qint64 size = 0;
        for (const char c : qAsConst(line)) {
            const int digit = hexValue(c);
            if (digit < 0) {
                abort(400, "HttpRequest: invalid chunk size");
                return false;
            }
            size = size * 16 + digit;
        }
        // A chunk is measured by its announced size before its data is read, so one that is too
        // large costs no more than its size line.
        if (size == 0) {
            chunkState = ChunkTrailer;
        } else if (currentSize + size > maxSize) {
            abort(413, "HttpRequest: expected body is too large ");
            return false;
        } else {
            chunkRemaining = size;
            chunkState = ChunkData;
        }
        return true;
    }
    case ChunkData: {
        const QByteArray data = device.read(chunkRemaining);
        if (data.isEmpty())
            return false;
        currentSize += data.size();
        bodyData.append(data);
        // A chunk may come in several reads; the state moves on only when all of its bytes are in.
        chunkRemaining -= data.size();
        if (chunkRemaining == 0)
            chunkState = ChunkDataEnd;
        return true;
    }
    case ChunkDataEnd:
        if (!takeLine(device, kMaxChunkLineSize, line, 400))
            return false;
        if (!line.trimmed().isEmpty()) {
            abort(400, "HttpRequest: invalid chunk end");
            return false;
        }
        chunkState = ChunkSize;
        return true;
    case ChunkTrailer:
        // The trailer draws on what the head has left of maxHeadSize. Its lines are only counted
        // and dropped, never added to headers.
        if (!takeLine(device, maxHeadSize - headSize, line))
            return false;
        headSize += line.size();
        if (line.trimmed().isEmpty()) {
            status = Complete;
        } else if (++trailerLines > HttpRequest::kMaxHeaderLines) {
            // The same bound as the head's lines.
            abort(413, "HttpRequest: too many trailer lines");
            return false;
        }
        return true;
    }
    return false;
}

// Each round of the outer loop handles one part: the first inner loop reads its headers up to the
// empty line, the second its content up to the next boundary line. The opening boundary needs no
// case of its own, since the header loop passes over lines it does not know.
void HttpRequest::parseMultiPartFile()
{
    qCDebug(lcHttpServer, "HttpRequest: parsing multipart temp file");
    if (!tempFile->seek(0))
        qCritical("HttpRequest: cannot seek temp file, %s", qPrintable(tempFile->errorString()));
    const QByteArray boundaryLine = "--" + boundary;
    bool finished = false;
    while (!tempFile->atEnd() && !finished && tempFile->error() == QFile::NoError && status != Aborted) {
        QByteArray fieldName;
        QByteArray fileName;
        while (!tempFile->atEnd() && !finished && tempFile->error() == QFile::NoError) {
            const QByteArray line = tempFile->readLine(65536).trimmed();
            if (line.startsWith("Content-Disposition:")) {
                if (line.contains("form-data")) {
                    // The blank in front keeps this from matching inside filename=". The pattern
                    // has 7 characters, so the name starts at start + 7; for the file name below
                    // it is 11.
                    int start = line.indexOf(" name=\"");
                    int end = start >= 0 ? line.indexOf('"', start + 7) : -1;
                    if (start >= 0 && end >= start + 7)
                        fieldName = line.mid(start + 7, end - start - 7);
                    start = line.indexOf(" filename=\"");
                    end = start >= 0 ? line.indexOf('"', start + 11) : -1;
                    if (start >= 0 && end >= start + 11)
                        fileName = line.mid(start + 11, end - start - 11);
                } else {
                    qCDebug(lcHttpServer, "HttpRequest: ignoring unsupported content part %s", forLog(line).constData());
                }
            } else if (line.isEmpty()) {
                break;
            }
        }

        QTemporaryFile *uploadedFile = nullptr;
        QByteArray fieldValue;
        while (!tempFile->atEnd() && !finished && tempFile->error() == QFile::NoError) {
            // A line of more than 65536 bytes comes in pieces, which the append and write calls
            // below put together again.
            const QByteArray line = tempFile->readLine(65536);
            if (line.startsWith(boundaryLine)) {
                if (fileName.isEmpty() && !fieldName.isEmpty()) {
                    // The line end before a boundary belongs to the boundary, not to the value:
                    // "abc\r\n" becomes "abc".
                    fieldValue.chop(2);
                    parameters.insert(fieldName, fieldValue);
                    qCDebug(lcHttpServer, "HttpRequest: set parameter %s=%s", forLog(fieldName).constData(),
                           forLog(fieldValue).constData());
                } else if (!fileName.isEmpty() && !fieldName.isEmpty()) {
                    // For a file field the parameter holds the file name the client sent; the
                    // content is reached through getUploadedFile.
                    parameters.insert(fieldName, fileName);
                    qCDebug(lcHttpServer, "HttpRequest: set parameter %s=%s", forLog(fieldName).constData(),
                           forLog(fileName).constData());
                    if (uploadedFile) {
                        // Drops the line end before the boundary, as for a form field. An empty
                        // upload consists of just these 2 bytes and ends as a file of size 0.
                        uploadedFile->resize(qMax<qint64>(uploadedFile->size() - 2, 0));
                        uploadedFile->flush();
                        uploadedFile->seek(0);
                        // A second file under the same field name replaces the first, which is
                        // deleted here because the map would lose the only pointer to it.
                        if (QTemporaryFile *old = uploadedFiles.value(fieldName)) {
                            old->close();
                            delete old;
                        }
                        uploadedFiles.insert(fieldName, uploadedFile);
                        qCDebug(lcHttpServer, "HttpRequest: uploaded file size is %lli", uploadedFile->size());
                        // The map owns the file from here on. Without this the delete after the
                        // loop would destroy a file that uploadedFiles still points to.
                        uploadedFile = nullptr;
                    }
                }
                if (line.contains(boundary + "--"))
                    finished = true;
                break;
            }
            // The content of a part without a field name is skipped up to the next boundary.
            if (fieldName.isEmpty())
                continue;
            if (fileName.isEmpty()) {
                currentSize += line.size();
                fieldValue.append(line);
                // Form fields are held in memory: the in-memory limit applies.
                if (currentSize > maxSize) {
                    abort(413, "HttpRequest: multipart form fields too large");
                    break;
                }
            } else {
                if (!uploadedFile) {
                    // Counts the files already stored, one for each field name, before another
                    // temporary file is opened: the 101st name is refused.
                    if (uploadedFiles.size() >= kMaxUploadedFiles) {
                        abort(413, "HttpRequest: too many uploaded files");
                        break;
                    }
                    uploadedFile = new QTemporaryFile;
                    if (!uploadedFile->open())
                        qCritical("HttpRequest: error writing temp file, %s",
                                  qPrintable(uploadedFile->errorString()));
                }
                if (uploadedFile->write(line) != line.size())
                    qCritical("HttpRequest: error writing temp file, %s",
                              qPrintable(uploadedFile->errorString()));
            }
        }
        // A part cut off by the end of the body is dropped.
        delete uploadedFile;
        if (status == Aborted || parameters.size() > kMaxParameters)
            break;
    }
    if (tempFile->error() != QFile::NoError)
        qCritical("HttpRequest: cannot read temp file, %s", qPrintable(tempFile->errorString()));
    if (parameters.size() > kMaxParameters)
        abort(413, "HttpRequest: too many parameters");
}

// Moves the query out of path and fills parameters from query and form body, and queryParameters
// from the query alone. As QMultiMap gives the newest value first, a form-urlencoded body wins
// over the query in getParameter when both use a name; queryParameters still tells what the query
// said.
void HttpRequest::decodeRequestParams()
{
    QByteArray rawParameters;
    const int questionMark = path.indexOf('?');
    QByteArray rawQuery;
    if (questionMark >= 0) {
        rawQuery = path.mid(questionMark + 1);
        rawParameters = rawQuery;
        path = path.left(questionMark);
    }
    const QByteArray contentType = headers.value("content-type");
    // A body without a Content-Type is read as a form too. It is joined to the query with '&', so
    // "x=1" and "y=2" become "x=1&y=2"; bodyData itself stays as it came.
    if (!bodyData.isEmpty()
        && (contentType.isEmpty() || contentType.startsWith("application/x-www-form-urlencoded"))) {
        if (!rawParameters.isEmpty())
            rawParameters.append('&');
        rawParameters.append(bodyData);
    }
    // n separators give at most n + 1 parameters. With none stored yet, 9999 of them pass and
    // 10000 are refused, before the text is split into a list.
    if (rawParameters.count('&') + parameters.size() >= kMaxParameters) {
        abort(413, "HttpRequest: too many parameters");
        return;
    }
    decodeParameters(rawParameters, parameters);
    if (questionMark >= 0)
        decodeParameters(rawQuery, queryParameters);
}

// Splits the raw text first and decodes the pieces after, so an encoded separator stays data:
// "a=b%26c" gives a the value "b&c". Empty pieces are skipped, and a name without '=' gets a null
// value.
void HttpRequest::decodeParameters(const QByteArray &raw, QMultiMap<QByteArray, QByteArray> &into)
{
    const QList<QByteArray> list = raw.split('&');
    for (const QByteArray &part : list) {
        const int equals = part.indexOf('=');
        if (equals >= 0) {
            const QByteArray name = part.left(equals).trimmed();
            const QByteArray value = part.mid(equals + 1).trimmed();
            into.insert(urlDecode(name), urlDecode(value));
        } else if (!part.isEmpty()) {
            into.insert(urlDecode(part), QByteArray());
        }
    }
}

// The map keeps one value per name. values() lists the newest header first, so when two Cookie
// headers set the same name, the one sent first is inserted last and stands.
void HttpRequest::extractCookies()
{
    const QList<QByteArray> values = headers.values("cookie");
    for (const QByteArray &cookieHeader : values) {
        const QList<QByteArray> parts = HttpCookie::splitParts(cookieHeader);
        for (const QByteArray &part : parts) {
            const int equals = part.indexOf('=');
            if (equals >= 0)
                cookies.insert(part.left(equals).trimmed(), part.mid(equals + 1).trimmed());
            else
                cookies.insert(part.trimmed(), QByteArray());
        }
    }
}

// Replaces '+' and valid percent codes. A broken or cut-off code, such as the end of "100%", is
// left as it is rather than refused.
QByteArray HttpRequest::urlDecode(const QByteArray &source)
{
    QByteArray buffer(source);
    // This has to come before the percent codes are decoded, or a '+' sent as "%2B" would turn
    // into a blank as well.
    buffer.replace('+', ' ');
    int percentChar = buffer.indexOf('%');
    while (percentChar >= 0) {
        if (percentChar + 2 < buffer.size()) {
            const int high = hexValue(buffer.at(percentChar + 1));
            const int low = hexValue(buffer.at(percentChar + 2));
            if (high >= 0 && low >= 0)
                buffer.replace(percentChar, 3, QByteArray(1, char(high * 16 + low)));
        }
        // The search goes on behind the byte just decoded, so nothing is decoded twice: "%2541"
        // ends as "%41", not as "A".
        percentChar = buffer.indexOf('%', percentChar + 1);
    }
    return buffer;
}

HttpRequest::ParseState HttpRequest::getStatus() const { return status; }
int HttpRequest::getAbortStatus() const { return abortStatus; }
QByteArray HttpRequest::getAbortReason() const { return abortReason; }
QByteArray HttpRequest::getMethod() const { return method; }
QByteArray HttpRequest::getPath() const { return urlDecode(path); }
QByteArray HttpRequest::getVersion() const { return version; }
// The name may come in any case. If the header was repeated, this gives the newest value and
// getHeaders gives them all.
QByteArray HttpRequest::getHeader(const QByteArray &name) const { return headers.value(name.toLower()); }
QList<QByteArray> HttpRequest::getHeaders(const QByteArray &name) const { return headers.values(name.toLower()); }
QMultiMap<QByteArray, QByteArray> HttpRequest::getHeaderMap() const { return headers; }
// Gives the newest value of a repeated parameter, and a null array for a missing one or one sent
// without '='.
QByteArray HttpRequest::getParameter(const QByteArray &name) const { return parameters.value(name); }
QList<QByteArray> HttpRequest::getParameters(const QByteArray &name) const { return parameters.values(name); }
QMultiMap<QByteArray, QByteArray> HttpRequest::getParameterMap() const { return parameters; }
QMultiMap<QByteArray, QByteArray> HttpRequest::getQueryParameterMap() const { return queryParameters; }
QByteArray HttpRequest::getBody() const { return bodyData; }
QByteArray HttpRequest::getCookie(const QByteArray &name) const { return cookies.value(name); }
const QMap<QByteArray, QByteArray> &HttpRequest::getCookieMap() const { return cookies; }
QHostAddress HttpRequest::getPeerAddress() const { return peerAddress; }

// The name must already be in lower case, as it is looked up unchanged. The index is built on the
// first call and kept, so ask only once the parameters are complete. Of names that differ only in
// case the last in byte order counts: "id" wins over "ID".
QByteArray HttpRequest::getParameterIgnoreCase(const QString &name)
{
    if (lowerCaseNames.isEmpty()) {
        const QList<QByteArray> names = parameters.uniqueKeys();
        for (const QByteArray &key : names)
            lowerCaseNames.insert(QString::fromUtf8(key).toLower(), key);
    }
    const auto it = lowerCaseNames.constFind(name);
    if (it == lowerCaseNames.constEnd())
        return QByteArray();
    return getParameter(it.value());
}

// Each call rewinds the file, so a reader starts at its first byte. The request keeps ownership,
// and null means no file came under that name.
QTemporaryFile *HttpRequest::getUploadedFile(const QByteArray &fieldName) const
{
    QTemporaryFile *file = uploadedFiles.value(fieldName);
    if (file)
        file->seek(0);
    return file;
}

// Reads method and path straight from raw bytes, without a parser and its checks. "GET /a?x=1
// HTTP/1.1" gives "GET" and "/a"; unlike getPath it leaves percent codes alone. A line that is cut
// off yields what is there.
void HttpRequest::targetOf(const QByteArray &head, QByteArray &method, QByteArray &path)
{
    int end = head.indexOf('\n');
    if (end < 0)
        end = head.size();
    const QByteArray line = head.left(end).trimmed();
    const int first = line.indexOf(' ');
    method = first < 0 ? line : line.left(first);
    path.clear();
    if (first < 0)
        return;
    int second = line.indexOf(' ', first + 1);
    if (second < 0)
        second = line.size();
    path = line.mid(first + 1, second - first - 1);
    const int query = path.indexOf('?');
    if (query >= 0)
        path.truncate(query);
}

// Gives the trimmed value of the first header with this name, or a null array if there is none.
// The search ends at the empty line, so body bytes are not taken for headers.
QByteArray HttpRequest::headerOf(const QByteArray &head, const QByteArray &lowerName)
{
    // Line by line after the request line, up to the empty line.
    int at = head.indexOf('\n');
    while (at >= 0 && at + 1 < head.size()) {
        const int from = at + 1;
        int end = head.indexOf('\n', from);
        if (end < 0)
            end = head.size();
        const int lineEnd = end > from && head.at(end - 1) == '\r' ? end - 1 : end;
        if (lineEnd == from)
            break;
        const int colon = head.indexOf(':', from);
        // The length test makes the whole name match, so "cookie" does not find "cookie2:". The
        // colon was searched for beyond this line too, hence the check against lineEnd.
        if (colon > from && colon < lineEnd && colon - from == lowerName.size()
            && qstrnicmp(head.constData() + from, lowerName.constData(), uint(lowerName.size())) == 0)
            return head.mid(colon + 1, lineEnd - colon - 1).trimmed();
        // at is the line end before the next header; -1 stops the loop when the last line had
        // none.
        at = end < head.size() ? end : -1;
    }
    return QByteArray();
}

// Tells the listener about a login that is set, but not when an empty value clears it.
void HttpRequest::setCheckedLogin(const QByteArray &value)
{
    login = value;
    if (loginNotice && !login.isEmpty())
        loginNotice(login);
}

// Holds one listener, and a new one replaces it. It is not told about a login set before, so
// register it first.
void HttpRequest::onCheckedLogin(std::function<void(const QByteArray &)> notice)
{
    loginNotice = std::move(notice);
}

QByteArray HttpRequest::checkedLogin() const
{
    return login;
}
