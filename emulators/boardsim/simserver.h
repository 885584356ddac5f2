#pragma once

#include "board.h"

#include <QJsonObject>
#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

class QLocalSocket;

// Serves the boards of one state folder: the USB socket speaks the wire
// format of simwire.h to the substitute libusb; the control socket takes one
// text command per line and answers one line of JSON.
//
// Each USB connection (the substitute libusb opens one per device handle) is
// served by a thread of its own with blocking socket calls, so that boards
// driven by different register threads are served in parallel. A board's
// state is guarded by its mutex (Board::mutex); the control commands run on
// the main thread and take the same mutex.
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
    ~SimServer() override;
    bool start(const Settings& settings, QString* error);

    // Runs one control command (the words of one line); used by the control
    // socket and by tests.
    QJsonObject command(const QStringList& words);

private slots:
    void onControlConnection();

private:
    // The device a USB connection was bound to by its open request.
    struct Binding {
        bool bound = false;
        quint32 board = 0;
        quint32 generation = 0;
    };
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    bool listenUsb(const QString& path, QString* error);
    void acceptUsb();
    void serveUsb(Connection* connection);
    // Joins the threads of ended connections (all of them when `all`, after
    // waking each) and closes their sockets. The caller holds m_connectionsMutex.
    void reapConnections(bool all);
    QByteArray handleUsbRequest(Binding& binding, const QByteArray& request);
    Board* boardAt(const QString& word, QString* error);
    QJsonObject boardInfo(Board& board);
    QJsonObject provision(Board& board, const QStringList& args);
    QJsonObject fault(Board& board, const QStringList& args);

    Settings m_settings;
    QLocalServer m_control;
    std::vector<std::unique_ptr<Board>> m_boards;
    quint8 m_nextDeviceNumber = 2;
    std::atomic<int> m_transferLatencyUs{0};
    // Read by the modules under their board's mutex; changed with every
    // board's mutex held.
    FiscalModule::Timing m_timing;

    int m_usbFd = -1;
    std::thread m_acceptThread;
    std::atomic<bool> m_stopping{false};
    std::mutex m_connectionsMutex;
    std::vector<std::unique_ptr<Connection>> m_connections;
};
