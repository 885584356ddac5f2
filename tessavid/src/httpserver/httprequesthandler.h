#pragma once

#include <QObject>

#include <functional>

class QHostAddress;

class HttpRequest;
class HttpResponse;

// Base of every request handler. The connection handlers call service() for
// each complete request, from many threads at the same time, each with its
// own request and response.
class HttpRequestHandler : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpRequestHandler)
public:
    explicit HttpRequestHandler(QObject *parent = nullptr);
    ~HttpRequestHandler() override;

    virtual void service(HttpRequest &request, HttpResponse &response);

    // Whether a request with this method and path (without its query) comes
    // first: the listener keeps handlers free for such requests, which wait
    // briefly for a handler rather than being refused at once. Called in the
    // listener's thread as soon as the request line has arrived. None by
    // default.
    virtual bool isPriorityRequest(const QByteArray &method, const QByteArray &path) const;
    // Whether a client of this address has proven itself there before
    // (credentials found good, remembered over restarts): a newcomer beyond
    // the address's connection limit is then kept on trial as where a
    // connection proved itself lately (HttpListener::kOverCapHeadMs), so
    // that a stranger filling the limit of a till's address keeps the till
    // out neither after a restart nor between its receipts. Called in the
    // listener's thread, at most once a second for an address. None by
    // default.
    virtual bool provenAddress(const QHostAddress &peer) const;

    // Whether a request with this method and path takes a multipart/form-data
    // body (uploaded files): one that does not is refused (415) before its
    // body is read. All do by default.
    virtual bool takesUploads(const QByteArray &method, const QByteArray &path) const;

    // A request whose head announces a body, looked at from its head alone
    // before any of the body is read or room is held for it: the whole
    // answer to send (status line, headers, page) when the request is
    // answered from what the head says (refused: another site's Host, no
    // credentials, say), the very answer service() would give it once its
    // body came, counted and logged as service() does; empty when the body
    // is to be read. The connection closes after it. Called in the
    // listener's thread: it must not block. None refused by default.
    virtual QByteArray refuseBeforeBody(HttpRequest &head) const;

    // Whether a request that refuseBeforeBody let through is still refused
    // from its head once its credentials are found good: its credentials
    // are then checked (checkBeforeBody, which refuses it) even when found
    // good lately, so that it is refused unread with the answer it would
    // get after its body. None by default.
    virtual bool refusesOnceChecked(HttpRequest &head) const;

    // The credentials of a request whose head refuseBeforeBody has let
    // through, checked before its body takes any room, as service() checks
    // them (the same budgets): the whole answer to send when they fail
    // (401, say; logged as service() logs it) or, good, still refuse the
    // request from its head (refusesOnceChecked), as service() would answer
    // it; empty when they are good and the body is to be read,
    // with the login they are good for set on the head
    // (HttpRequest::setCheckedLogin; service() sets it likewise, which
    // bounds the login's use beside its address's). Called on a thread of
    // the listener's own, one request at a time per thread: it may wait
    // briefly. None checked by default (every body takes room, counted by
    // address alone).
    virtual QByteArray checkBeforeBody(HttpRequest &head) const;

    // The server itself refused a request without serving it (503: no
    // handler, or no room for its body, came in time; too many connections
    // of its address): logged as the request handler logs its refusals.
    // `method` and `path` are empty when nothing of the request was read.
    // Any thread.
    virtual void refusedUnserved(const QHostAddress &peer, const QByteArray &method, const QByteArray &path,
                                 int status, const char *reason) const;

    // How the handler asks that the memory it has let go of (tables thinned
    // long after the requests that filled them) go back to the system, at
    // the server's next moment with no request in progress: set by whoever
    // runs it with a listener, before the first request; none by default.
    void setGiveBackMemory(std::function<void()> ask);

protected:
    // Any thread.
    void askToGiveBackMemory() const;

private:
    std::function<void()> giveBackMemory;
};
