#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

// One connection to the guard port. It reads the first line (at most
// MAX_LINE bytes, within TIMEOUT_MS), then closes the connection and deletes
// itself; commandReceived() carries the trimmed line (or, without a line
// end, what came within the time) when it fits the limit; rejected() tells
// why nothing usable came. Nothing is written back.
class GuardSession : public QObject
{
    Q_OBJECT
public:
    static const int MAX_LINE = 256;
    static const int TIMEOUT_MS = 1000;

    GuardSession(QTcpSocket *socket, QObject *parent);
    ~GuardSession() override;

signals:
    void commandReceived(const QByteArray &line);
    void rejected(const QString &reason);

private slots:
    void readLine();
    void timedOut();

private:
    void finish();

    QPointer<QTcpSocket> socket_;
    QTimer timer_;
    QByteArray buffer_;
    bool done_ = false;
};
