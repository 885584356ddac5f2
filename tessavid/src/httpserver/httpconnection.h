#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QtGlobal>

// The operating system's socket handle as it travels between threads.
typedef qintptr tSocketDescriptor;

// Where an answer's bytes go.
class HttpAnswerSink
{
public:
    virtual ~HttpAnswerSink() = default;
    // Whether bytes can still reach the client.
    virtual bool isOpen() const = 0;
    // Sends what the connection takes now and keeps the rest, without
    // waiting for the client while the bytes held before are within a bound
    // (HttpConnection::kHeldAnswerBytes); beyond it, so that a streamed
    // answer never piles up in memory, it first waits until the client has
    // taken them down to the bound. A client that takes nothing for
    // `timeoutMs` then, or a stop of the server
    // (QThread::isInterruptionRequested), breaks the connection; false then.
    virtual bool sendAll(const char *data, qint64 size, int timeoutMs) = 0;
    // The answer has no length: the connection ends once it is out.
    virtual void closeAfterAnswer() = 0;
    // Waits until every byte sent but `keep` has left this process (see
    // sendAll).
    virtual bool flush(int timeoutMs, qint64 keep = 0) = 0;
};

// A client connection as a handler thread serves it: reads and writes on the
// descriptor itself, without waiting, and waits with poll() in short slices,
// so that a stop of the server is seen at once. Closes nothing: whoever
// holds the descriptor decides where the connection goes next.
class HttpConnection : public HttpAnswerSink
{
    Q_DISABLE_COPY(HttpConnection)
public:
    explicit HttpConnection(tSocketDescriptor descriptor);

    tSocketDescriptor descriptor() const { return socket; }

    // The client's address; an IPv4 client of a dual-stack listener by its
    // IPv4 address, so that both forms count as one client.
    static QHostAddress peerOf(tSocketDescriptor descriptor);
    // Small answers on kept-alive connections must not wait for Nagle's delay.
    static void setLowDelay(tSocketDescriptor descriptor);
    // Closes a descriptor (none below 0).
    static void closeDescriptor(tSocketDescriptor descriptor);
    // Writes "100 Continue", which a client that asked for it
    // (Expect: 100-continue) waits for before it sends the body, on a
    // connection whose earlier answers have all gone (so the system takes
    // its few bytes at once).
    static void sendContinue(tSocketDescriptor descriptor);
    // Whether the client has stopped taking its answers: the system still
    // holds answer bytes for it unsent while its receive window has been
    // shut for seconds.
    static bool stoppedTaking(tSocketDescriptor descriptor);
    // What a connection waiting for its next request holds, looked at
    // without taking anything: bytes of a request the system has received,
    // the client's close (or a failed connection), answer bytes the system
    // has not sent yet, or nothing at all (idle).
    enum class Holding { Request, Closed, Answer, Nothing };
    static Holding holding(tSocketDescriptor descriptor);
    // Ends the connection with a reset (none below 0), for a client the
    // server ends for taking too slowly: the system keeps nothing of it.
    static void resetDescriptor(tSocketDescriptor descriptor);

    // Appends what has arrived to `into`, at most `limit` bytes: how many
    // came, 0 when nothing has come yet, -1 once the client has closed its
    // side or the connection failed.
    qint64 receive(QByteArray &into, qint64 limit);

    enum class Wait { Ready, TimedOut, Stopped };
    // Waits at most `ms` until something can be read (or the end is seen).
    Wait waitReadable(int ms);

    bool isOpen() const override { return socket >= 0 && !broken; }
    bool sendAll(const char *data, qint64 size, int timeoutMs) override;
    void closeAfterAnswer() override { closing = true; }
    bool flush(int timeoutMs, qint64 keep = 0) override;

    // Sends what the connection takes now of the bytes held, without
    // waiting; false once the connection has failed.
    bool sendHeld();
    // The bytes the client has not taken yet, handed over to whoever writes
    // them from now on.
    QByteArray takeHeld();
    bool hasHeld() const { return !pending.isEmpty(); }

    // A new answer begins: its time to be taken counts from its first byte
    // sent (see answerDue).
    void startAnswer()
    {
        answerStart = -1;
        answerSize = 0;
    }
    // When the client must have taken the answer begun last, on
    // HttpHandlerShare::clockMs(): `timeoutMs` after its first byte went,
    // plus a second for each `bytesPerSecond` bytes of it, at most `capMs`
    // after its start; 0 without an answer.
    qint64 answerDue(int timeoutMs, qint64 bytesPerSecond, qint64 capMs) const;

    // The answer asked to end the connection.
    bool closeRequested() const { return closing; }
    // A write failed or timed out: nothing more goes out.
    bool isBroken() const { return broken; }
    // The client took nothing for a write's whole time-out.
    bool timedOut() const { return writeTimedOut; }
    void markBroken() { broken = true; }
    // The rate (bytes a second) at which a client must take an answer the
    // handler waits on; 0: any progress renews the whole time-out.
    void setMinimumRate(qint64 bytesPerSecond) { minRate = bytesPerSecond; }

    // Longest single wait, between two looks at whether the server stops.
    static constexpr int kWaitSlice = 100;
    // Bytes of an answer held without waiting for the client: an answer up
    // to this size never keeps its handler waiting on a slow reader.
    static constexpr qint64 kHeldAnswerBytes = qint64(4) << 20;

private:
    // Sends what the connection takes now: the count, -1 on failure.
    qint64 sendSome(const char *data, qint64 size);

    tSocketDescriptor socket;
    bool broken = false;
    bool writeTimedOut = false;
    qint64 minRate = 0;
    bool closing = false;
    // When the answer begun last started (-1: none yet), and its bytes.
    qint64 answerStart = -1;
    qint64 answerSize = 0;
    // Bytes the connection has not taken yet.
    QByteArray pending;
};
