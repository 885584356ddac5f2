#pragma once

// The fiscal data operator's session server, for tests and local runs.
//
// Listens on TCP, reads session messages (30-byte header, then the
// container), checks them and answers each accepted one with an operator
// receipt that the simulated storage module accepts. Every message is
// recorded for assertions.
//
// Header (little-endian): signature 2A 08 41 0A, session version 81 A2,
// application version 01 05, storage number (16 Latin-1 characters),
// container length, flags, CRC-16/CCITT-FALSE over bytes 0-27 and, when
// flag bit 1 is set, the container. A message is accepted when: the header
// has the signature and both versions; the flags are 0016h with a container
// (0011h without, which is refused as empty); the check code is right; the
// container opens under the operator key (length, CRC, type, HMAC); it is a
// document, not an operator receipt; and the container names the storage
// number of the header.
//
// Use in a test:
//   OfdEmulator ofd;                       // default operator key
//   QVERIFY(ofd.listen());                 // 127.0.0.1, free port
//   OfdEmulator::Script s; s.splitParts = 3; ofd.setScript(s);
//   ... point the client at ofd.port() ...
//   QTRY_COMPARE(ofd.records().size(), 1);
//
// Script (all settings apply to answers made after they are set):
//   closeAfterAnswer  close the connection after each answer (default, what
//                     real operators do)
//   delayMs           wait before answering
//   noAnswer          record the message and never answer (connection stays)
//   splitParts        write each answer in this many pieces, gapMs apart
//   joinReplies       hold answers back until this many are ready, then write
//                     them in one piece
//   garbage           bytes written before each answer's signature
//   wrongCrc          answer with a wrong check code
//   refuse            record the message as refused, close without answer

#include "ofdproto.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QTcpServer;
class QTcpSocket;

class OfdEmulator : public QObject
{
    Q_OBJECT
public:
    struct Script {
        bool closeAfterAnswer = true;
        int closeDelayMs = 0;   // between the answer and the close (closeAfterAnswer)
        int delayMs = 0;
        bool noAnswer = false;
        int splitParts = 1;
        int gapMs = 30;
        int joinReplies = 1;
        QByteArray garbage;
        bool wrongCrc = false;
        bool refuse = false;
    };

    struct Record {
        QDateTime received;
        QByteArray header;
        QByteArray container;
        QString fsNumber;       // from the header
        quint8 docType = 0;
        quint32 docNumber = 0;
        bool accepted = false;  // checked and answered (or to be answered)
        QString error;          // why it was not accepted
        QByteArray answer;      // the whole answer as written (header and receipt)
    };

    static const QByteArray SIGNATURE;
    static constexpr int HEADER_SIZE = 30;

    explicit OfdEmulator(const QByteArray& operatorKey = ofdproto::defaultOperatorKey(), QObject* parent = nullptr);
    ~OfdEmulator() override;

    bool listen(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
    quint16 port() const;
    QString errorString() const;

    void setScript(const Script& script);
    Script script() const { return m_script; }

    QList<Record> records() const { return m_records; }
    int acceptedCount() const;
    void clearRecords() { m_records.clear(); }
    int connectionsCount() const { return m_connections; }
    int openConnections() const;

    // Session message as the emulator writes it (flags 0016h, or 0011h for an
    // empty container).
    static QByteArray frame(const QString& fsNumber, const QByteArray& container, bool wrongCrc = false);

signals:
    void messageRecorded(int index);

private:
    struct Peer {
        QByteArray incoming;
        QList<QByteArray> held;
        bool closing = false;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void onDisconnected(QTcpSocket* socket);
    // Checks one complete message; fills the record and returns the answer
    // (empty when there is none).
    QByteArray check(const QByteArray& header, const QByteArray& container, Record& record) const;
    void deliver(QTcpSocket* socket, const QByteArray& answer);
    void writeAnswer(QTcpSocket* socket, const QByteArray& bytes);

    QByteArray m_key;
    QTcpServer* m_server;
    Script m_script;
    QList<Record> m_records;
    QHash<QTcpSocket*, Peer> m_peers;
    int m_connections = 0;
};
