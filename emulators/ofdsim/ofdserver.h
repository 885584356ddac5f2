#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

// Operator (OFD) stand-in: accepts the fiscal server's session messages over
// TCP and answers each storage module message with an operator receipt.
//
// Session message: a 30-byte header, then the container.
//   offset size field
//   0      4    signature 2A 08 41 0A
//   4      2    session protocol version 81 A2
//   6      2    application protocol version (not checked)
//   8      16   storage module number, Latin-1
//   24     2    container length (LE)
//   26     2    flags (LE): bits 0-1 say what the check code covers:
//                1 the header, 2 header and container, 0 nothing; 3 is refused
//   28     2    check code: CRC-16/CCITT-FALSE over bytes 0-27, continued over
//                the container when bits 0-1 are 2
// Answers carry flags 0016h (container present, check over both).
class OfdServer : public QObject
{
    Q_OBJECT
public:
    struct Settings {
        QByteArray operatorKey;
        bool answer = true; // false: accept messages but send no receipts
    };

    explicit OfdServer(const Settings& settings, QObject* parent = nullptr);
    bool listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const { return m_server.serverPort(); }

    static QByteArray sessionMessage(const QByteArray& fsNumber, const QByteArray& container);

signals:
    // One storage module message was received and checked.
    void documentReceived(const QString& fsNumber, quint32 docNumber, int docType, bool accepted);

private:
    void onConnection();
    void onReadyRead(QTcpSocket* socket);

    Settings m_settings;
    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};
