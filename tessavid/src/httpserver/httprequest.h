#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QMultiMap>
#include <QString>
#include <QTemporaryFile>

#include <functional>
#include <memory>

class HttpHeadScan;
class HttpRequestHandler;
class QBuffer;
class QIODevice;
class QSettings;
class QTcpSocket;

// The size limits a request is read with, from the listener's settings
// ("maxRequestSize", "maxMultiPartSize", "maxHeaderSize").
struct HttpRequestLimits
{
    qint64 maxSize = 0;
    qint64 maxMultiPartSize = 0;
    qint64 maxHeadSize = 0;
    // Asked whether the request's route takes a multipart body; none asked:
    // every route does.
    const HttpRequestHandler *routes = nullptr;

    static HttpRequestLimits fromSettings(QSettings *settings);
};

// One HTTP/1.1 request read incrementally from its connection: request line,
// header block, body (by Content-Length or chunked transfer coding), form
// parameters from the query and url-encoded bodies, multipart/form-data bodies
// streamed into a temporary file, and cookies.
//
// The parser never takes a line before its line end has arrived and never
// reads past the end of its own request, so pipelined requests stay in the
// socket for the next request object. Every failure ends in the state
// Aborted; getAbortStatus() tells the connection handler which answer fits.
class HttpRequest
{
    Q_DISABLE_COPY(HttpRequest)
public:
    // Header lines a head may have, and trailer lines a chunked body may
    // end with (more are refused 413 like a head beyond the head size
    // limit): each costs the parser a line of its own, however short.
    static constexpr int kMaxHeaderLines = 100;

    enum ParseState {
        AwaitingRequestLine = 0,
        AwaitingHeader = 1,
        AwaitingBody = 2,
        Complete = 3,
        Aborted = 4
    };

    explicit HttpRequest(QSettings *settings);
    explicit HttpRequest(const HttpRequestLimits &limits);
    virtual ~HttpRequest();

    // Reads as much of the request as the socket has buffered.
    void readFromSocket(QTcpSocket &socket);
    // The same on any device; answers such as "100 Continue" are written to it.
    void readFromDevice(QIODevice &device);
    // The same for a connection with the client at `peer`.
    void readFromDevice(QIODevice &device, const QHostAddress &peer);

    ParseState getStatus() const;
    // The status code that fits an aborted request: 400 (malformed),
    // 411 (length required), 413 (a limit: sizes, header lines), 415 (a
    // multipart body the route
    // takes none of), 501 (unsupported coding).
    int getAbortStatus() const;
    // Why the request was aborted, as the log may show it (bounded); empty
    // when no reason was given.
    QByteArray getAbortReason() const;

    QByteArray getMethod() const;
    QByteArray getPath() const;
    QByteArray getVersion() const;
    QByteArray getHeader(const QByteArray &name) const;
    QList<QByteArray> getHeaders(const QByteArray &name) const;
    QMultiMap<QByteArray, QByteArray> getHeaderMap() const;
    QByteArray getParameter(const QByteArray &name) const;
    QList<QByteArray> getParameters(const QByteArray &name) const;
    QMultiMap<QByteArray, QByteArray> getParameterMap() const;
    // The parameters of the query alone, without those of a form body.
    QMultiMap<QByteArray, QByteArray> getQueryParameterMap() const;
    QByteArray getParameterIgnoreCase(const QString &name);
    QByteArray getBody() const;
    QTemporaryFile *getUploadedFile(const QByteArray &fieldName) const;
    QByteArray getCookie(const QByteArray &name) const;
    const QMap<QByteArray, QByteArray> &getCookieMap() const;
    QHostAddress getPeerAddress() const;

    static QByteArray urlDecode(const QByteArray &source);

    // How much of a request the first bytes of a connection hold, once its
    // head is whole (HttpHeadScan::pending false).
    struct Extent
    {
        // Nothing more has to come before a handler parses it: the whole
        // request is there, or the parser refuses it from what is there.
        bool complete = true;
        // Where the body starts, and its announced size (-1 with chunked
        // transfer coding; 0 without a body, or one the parser refuses).
        int headEnd = 0;
        qint64 bodySize = 0;
        bool chunked = false;
        // The client waits for "100 Continue" before it sends the body.
        bool expectContinue = false;
    };
    // `chunkScan` keeps where the scan of a chunked body got to, so that a
    // body read piece by piece is scanned once: 0 at first.
    static Extent extentOf(const HttpRequestLimits &limits, const QByteArray &start, int *chunkScan = nullptr);

    // Method and path (without its query) of the request line a head starts
    // with, for choosing how to serve it before it is parsed.
    static void targetOf(const QByteArray &head, QByteArray &method, QByteArray &path);
    // The value of the first header `lowerName` (lower case) of a whole head,
    // trimmed; null when it has none. A quick scan, not a parse.
    static QByteArray headerOf(const QByteArray &head, const QByteArray &lowerName);

    // The login the request handler has found the request's credentials
    // good for (empty: none, or not checked): what the server bounds the
    // request's use by, beside its address.
    void setCheckedLogin(const QByteArray &login);
    QByteArray checkedLogin() const;
    // Called with the login as soon as the request handler has found the
    // credentials good (setCheckedLogin), before any of its answer goes out:
    // the connection handler notes them there, so that the client's next
    // requests, which may come as soon as it has the answer, count for the
    // login.
    void onCheckedLogin(std::function<void(const QByteArray &)> notice);

private:
    friend class HttpHeadScan;
    enum ChunkState { ChunkSize, ChunkData, ChunkDataEnd, ChunkTrailer };

    bool takeLine(QIODevice &device, qint64 budget, QByteArray &line, int tooLongStatus = 413);
    // The bytes the next line of the head may take.
    qint64 headLineBudget() const;
    // Parses the head in `start` silently from `from` on, up to its end;
    // false when it grows beyond the size limit. Where it got to is the
    // device's position.
    bool probeHead(const QByteArray &start, QBuffer &device, qint64 from = 0);
    bool readRequest(QIODevice &device);
    bool readHeader(QIODevice &device);
    bool readBody(QIODevice &device);
    bool readChunkedBody(QIODevice &device);
    // The rules of RFC 9112/9110 for the headers the server's checks rest
    // on (Host, Origin, Referer, Sec-Fetch-Site); false: aborted with 400.
    bool headerRulesHold();
    void headComplete(QIODevice &device);
    void abort(int status, const char *reason);
    // Keeps the first reason of a refusal for the log line the connection
    // handler, or the listener for a head its scan refused, writes (counted
    // with the other refusals of the address); noted, never logged here.
    void noteRefusal(const char *what, const QByteArray &item = QByteArray());
    void warnBrokenRequestLine(const QByteArray &line);
    void decodeRequestParams();
    static void decodeParameters(const QByteArray &raw, QMultiMap<QByteArray, QByteArray> &into);
    void extractCookies();
    void parseMultiPartFile();
    // Whether the route of this request takes a multipart body.
    bool uploadsTaken() const;

    QMap<QString, QByteArray> lowerCaseNames;
    QMultiMap<QByteArray, QByteArray> headers;
    QMultiMap<QByteArray, QByteArray> parameters;
    QMultiMap<QByteArray, QByteArray> queryParameters;
    QMap<QByteArray, QTemporaryFile *> uploadedFiles;
    QMap<QByteArray, QByteArray> cookies;
    QByteArray bodyData;
    QByteArray method;
    QByteArray path;
    QByteArray version;
    ParseState status = AwaitingRequestLine;
    // A silent parse of a head's start (HttpHeadScan) that stops at its end.
    bool probing = false;
    bool headEnded = false;
    qint64 maxSize = 0;
    qint64 maxMultiPartSize = 0;
    qint64 maxHeadSize = 0;
    const HttpRequestHandler *routes = nullptr;
    qint64 currentSize = 0;
    qint64 headSize = 0;
    int headerLines = 0;
    int trailerLines = 0;
    qint64 expectedBodySize = 0;
    QByteArray currentHeader;
    QByteArray boundary;
    // Created when a multipart body arrives; removed from disk with the request.
    std::unique_ptr<QTemporaryFile> tempFile;
    QHostAddress peerAddress;
    QByteArray login;
    std::function<void(const QByteArray &)> loginNotice;
    int abortStatus = 0;
    QByteArray abortReason;
    bool chunked = false;
    ChunkState chunkState = ChunkSize;
    qint64 chunkRemaining = 0;
};

// A request head looked at as its bytes come, in pieces: each piece costs the
// bytes it brings (and the line it completes), not the whole head again. The
// bytes are those of one buffer that only grows at its end, given each time
// (a connection's input). Whether the head is still pending is what its
// bytes say as a whole, however they came; once it is not, the head has been
// parsed once, and its extent (as HttpRequest::extentOf gives
// it) and its parsed form, for looking at it before its body has come, come
// from that parse.
class HttpHeadScan
{
    Q_DISABLE_COPY(HttpHeadScan)
public:
    explicit HttpHeadScan(const HttpRequestLimits &limits);
    ~HttpHeadScan();

    // Whether the head at the start of `input` is still pending: true while
    // more bytes could still make a well-formed head, false once the head
    // has ended (an empty line after its first line, whole or broken) or the
    // parser would refuse it. Logs nothing.
    bool pending(const QByteArray &input);
    // Once the head is not pending (or no more of it is read): how much of
    // a request `input` holds. `chunkScan` as for HttpRequest::extentOf.
    HttpRequest::Extent extent(const QByteArray &input, int *chunkScan = nullptr);
    // Once the head is not pending: the head parsed alone (headers, method,
    // path without its query, the query's parameters, the client's address
    // `peer`); none when it is not whole or the parser refuses it. Logs
    // nothing. The same object each time: one thread at a time looks at it.
    std::shared_ptr<HttpRequest> head(const QByteArray &input, const QHostAddress &peer);
    // Once the head is not pending: the status the parser refuses the head
    // with from what it has read of it (413 for a head of too many header
    // lines, say), and the refusal's log line (method, path and reason, each
    // escaped and bounded) in `logged`; 0 when it refuses nothing so far.
    int refusal(const QByteArray &input, QByteArray &logged);

private:
    // Parses what has come of the head's whole lines.
    void parse(const QByteArray &input);
    // The head has ended (or is refused, or no more is read): what it says
    // of the body is taken from the parse.
    void settle(const QByteArray &input);

    HttpRequestLimits limits;
    std::shared_ptr<HttpRequest> probe;
    // Bytes the parser has taken (whole lines), and how far a line end has
    // been looked for.
    int consumed = 0;
    int lineSearched = 0;
    // The first byte that is no line end (-1: none yet), and how far an
    // empty line after it has been looked for.
    int firstByte = -1;
    int blankSearched = 0;
    // The head grew beyond the size limit; the head is no longer pending;
    // its extent has been taken; its parameters decoded.
    bool failed = false;
    bool ended = false;
    bool settled = false;
    bool decoded = false;
    HttpRequest::Extent headExtent;
    // The body is refused from the head (nothing of it is waited for).
    bool bodyRefused = false;
    // Where the look at a chunked body's trailer got to, and the trailer
    // lines it has seen.
    int trailerScan = 0;
    int trailerLines = 0;
};
