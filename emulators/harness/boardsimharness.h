#pragma once

// Test harness for the board simulator: starts the simulator process with N
// boards in a folder, provisions board identities, points the substitute
// libusb at it and drives its control commands.
//
// Use in a Qt test (link the static library boardsim_harness):
//
//   QTemporaryDir tmp;
//   BoardSimHarness sim(tmp.filePath("boards"));
//   QVERIFY2(sim.start(2), qPrintable(sim.errorString()));
//   QVERIFY(sim.provision(0, 5, 123));   // model code 5, serial 123: key 5##123
//   QVERIFY(sim.provision(1, 5, 124));
//   // usb_init(); usb_find_busses(); usb_find_devices(); ... now see two
//   // adapters 0403h:C631h.
//   sim.unplug(0);  sim.replug(0);       // handles of board 0 fail, it comes
//                                        // back under a new device file name
//   sim.fault(0, {"answer", "0x15", "0x16"});  // see the knobs below
//   sim.restart();                       // state folder is kept
//
// start() sets NALVEX_BOARDSIM_SOCKET for the calling process, so the
// substitute libusb finds the simulator at its next usb_init /
// usb_find_busses. The program under test must load the substitute instead of
// the real libusb: give the test the CTest environment
// LD_LIBRARY_PATH=<build>/simusb, e.g. in tests/<name>/test.cmake:
//   set_property(TEST ${TEST_NAME} APPEND PROPERTY ENVIRONMENT
//                "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/simusb")
// The simulator program is taken from $NALVEX_BUILD_DIR/bin (CTest sets it
// for every test), else from the build folder this library was built in.
//
// Boards are numbered from 0. Fault knobs (fault(board, {...})):
//   {"answer", "<command>", "<code>"[, "<times>"]}  forced answer code
//   {"warning", "on|off"}        warning flag (bit 7) on every answer
//   {"slow", "<command>", "<ms>"}  execution time (no acknowledge meanwhile)
//   {"nack", "fs|eeprom", "<n>"}   next n address phases not acknowledged
//   {"busy", "on|off|<n>"}       report over 20000 (or n more) unsent documents
//   {"message-size", "<n>"}      operator messages padded or cut to n bytes
//                                (0: as built); the blocks read show in
//                                state(board)["module"]["messageBlocks"]
//   {"expired", "on|off"}        lifetime ended: document commands refused
//   {"eeprom-flip", "<address>", "<bit>"}   invert a stored EEPROM bit
//   {"eeprom-writefail", "<n>"}  next n EEPROM page writes are lost
//   {"plant", "<type>"}          file a signed document of that type next
//   {"clear"}                    remove all faults of the board
// Numbers may be decimal or 0x-prefixed hex. Latency: setLatency(transfer
// microseconds, signing command ms, other command ms); all zero by default,
// about (1000, 30, 2) behaves like real boards.

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

class QLocalSocket;

class BoardSimHarness
{
public:
    explicit BoardSimHarness(const QString& folder);
    ~BoardSimHarness();
    BoardSimHarness(const BoardSimHarness&) = delete;
    BoardSimHarness& operator=(const BoardSimHarness&) = delete;

    // Starts the simulator with the given number of boards and waits until it
    // listens; sets NALVEX_BOARDSIM_SOCKET. EEPROM write cycle in ms (the chip
    // ignores its address that long after a page write).
    bool start(int boards, int eepromWriteCycleMs = 5);
    void stop();
    bool restart();
    bool isRunning() const;
    QString errorString() const { return m_error; }

    QString folder() const { return m_folder; }
    QString usbSocket() const;
    QString controlSocket() const;
    static QString buildDir();
    static QString programPath(const QString& name);
    static QString usbLibraryDir();
    // For a program that drives the boards itself: when LD_LIBRARY_PATH does
    // not start with usbLibraryDir() yet, puts it first and starts the program
    // again with the same arguments. Returns only when that start failed
    // (with the reason on stderr, under `program`), or when nothing was to do.
    static bool runWithSimulatedUsb(char** argv, const char* program);

    // One control command; the answer object has "ok" and, on failure, "error".
    QJsonObject command(const QStringList& words);

    bool provision(int board, quint16 modelCode, qint64 serial, const QString& modelName = QString(),
                   const QString& version = QString(), bool longForm = false);
    QJsonArray boards();
    QJsonObject state(int board);        // board info plus "module" state
    QString fileName(int board);         // current USB device file name
    bool unplug(int board);
    bool replug(int board);
    bool fault(int board, const QStringList& knob);
    bool clearFaults(int board);
    bool setLatency(int transferUs, int signingMs = 0, int otherMs = 0);
    bool setEepromWriteCycle(int board, int ms);
    QByteArray eepromRead(int board, int address, int size);
    bool eepromWrite(int board, int address, const QByteArray& data);

private:
    bool ok(const QJsonObject& reply);

    QString m_folder;
    int m_boards = 0;
    int m_writeCycleMs = 5;
    QProcess m_process;
    QLocalSocket* m_control = nullptr;
    QString m_error;
};
