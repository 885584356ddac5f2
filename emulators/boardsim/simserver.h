#pragma once

#include "board.h"

#include <QJsonObject>
#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QStringList>

#include <memory>

class QLocalSocket;

// Serves the boards of one state folder: the USB socket speaks the wire
// format of simwire.h to the substitute libusb; the control socket takes one
// text command per line and answers one line of JSON.
class SimServer : public QObject
{
    Q_OBJECT
public:
    struct Settings {
        QString folder;
        int boards = 2;
        QString usbSocket;
        QString controlSocket;
        QByteArray operatorKey;
        int eepromWriteCycleMs = 5;
    };

    explicit SimServer(QObject* parent = nullptr);
    bool start(const Settings& settings, QString* error);

    // Runs one control command (the words of one line); used by the control
    // socket and by tests.
    QJsonObject command(const QStringList& words);

private slots:
    void onUsbConnection();
    void onControlConnection();

private:
    void handleUsb(QLocalSocket* socket);
    QByteArray handleUsbRequest(QLocalSocket* socket, const QByteArray& request);
    Board* boardAt(const QString& word, QString* error);
    QJsonObject boardInfo(Board& board);
    QJsonObject provision(Board& board, const QStringList& args);
    QJsonObject fault(Board& board, const QStringList& args);

    Settings m_settings;
    QLocalServer m_usb;
    QLocalServer m_control;
    std::vector<std::unique_ptr<Board>> m_boards;
    quint8 m_nextDeviceNumber = 2;
    int m_transferLatencyUs = 0;
    FiscalModule::Timing m_timing;
};
