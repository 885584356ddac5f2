#pragma once

#include "records/ofddata.h"
#include "workers/abstractworker.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QString>

class QTcpSocket;

// The link of one register to its fiscal data operator. Runs on a thread of
// its own; the register thread reaches it only through queued signals.
// Each storage message handed to sendDocument() goes out wrapped in the
// session header; every complete, checked answer that arrives is handed back
// with receiptRecieved(). Incoming bytes are kept until a message is
// complete, so an answer split or joined by TCP is never lost.
class OfdWorker : public brass::AbstractWorker
{
    Q_OBJECT
public:
    static const QString DEFAULT_DUMP_FILE;
    static constexpr int SEND_CONNECT_TIMEOUT = 5000;
    static constexpr int STOP_DISCONNECT_TIMEOUT = 5000;

    OfdWorker(const QString& key, const OfdData& data);
    ~OfdWorker() override;

    OfdData ofdData() const;
    QString key() const { return m_key; }

    // Where sendDocument() keeps a copy of the last message; process-wide.
    static QString dumpFileName();
    static void setDumpFileName(const QString& fileName);

protected:
    bool doStart() override;
    bool doStop() override;

signals:
    void connectionStateChanged(bool conneced);
    void receiptRecieved(QByteArray data);
    // Messages handed to sendDocument that will get no answer: not written,
    // or written on a connection that closed before answering them. Emitted
    // before the connection's state change.
    void messagesLost(int count);

public slots:
    bool open(int wait);
    bool open() { return open(0); }
    void close(int wait);
    void close() { close(0); }
    void sendDocument(QByteArray data);
    void socketStateChanged(QAbstractSocket::SocketState state);
    void socketReadyRead();
    void socketError(QAbstractSocket::SocketError error);

private:
    void takeFsNumber();
    bool connectForSending();
    void processIncoming();
    void finishIncoming();
    void dropIncoming(const char* reason);

    QString m_key;
    OfdData m_data;
    QTcpSocket* m_socket = nullptr;
    QString m_fsNumber;
    QByteArray m_incoming;
    // Messages sent on the current connection and not answered yet.
    int m_unanswered = 0;
};
