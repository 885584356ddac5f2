#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <functional>

class QLocalSocket;

// One connection of the local command socket: it gathers bytes without
// blocking until they form one complete JSON text (an object or an array,
// brackets counted outside strings), hands that text to the handler and
// writes the handler's answer. Input that cannot start a JSON text is
// answered at once; what came within the deadline is answered as it stands
// when the deadline passes; more than the size limit is refused.
class LocalCommandConnection : public QObject
{
    Q_OBJECT
public:
    // The handler gets the request bytes and a note on why they are complete
    // (empty, or the reason the bytes were cut short) and returns the answer.
    using Handler = std::function<QByteArray(const QByteArray &request, const QString &cutShort)>;

    static const int MaxRequestBytes = 64 * 1024;
    static const int RequestTimeoutMs = 30000;

    // Takes the socket (it becomes this object's child).
    LocalCommandConnection(QLocalSocket *socket, Handler handler, QObject *parent);

    // Scans bytes for the end of the first JSON text: returns the number of
    // bytes it takes once complete (or once a closing bracket does not match
    // its opener: the parser then tells what is wrong), 0 while more is
    // needed, -1 when the bytes cannot start a JSON text.
    struct Scanner
    {
        QByteArray open;   // the brackets still open, innermost last
        bool started = false;
        bool inString = false;
        bool escaped = false;
        qint64 consumed = 0;
        qint64 feed(const QByteArray &bytes);
    };

signals:
    void finished();

private slots:
    void readMore();
    void timedOut();

private:
    void respond(const QString &cutShort);

    QLocalSocket *socket_;
    Handler handler_;
    QByteArray buffer_;
    Scanner scanner_;
    QTimer deadline_;
    bool answered_ = false;
};
