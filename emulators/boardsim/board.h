#pragma once

#include "eeprom.h"
#include "fiscalmodule.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <mutex>

// One board: an i2c-tiny-usb adapter (vendor 0403h, product C631h) with the
// fiscal storage module at I2C address 02h and the EEPROM at 50h.
//
// Adapter requests (control transfers on endpoint 0; class types 20h/A0h and
// vendor types 40h/41h/C0h/C1h are accepted alike):
//   0  echo: returns the two bytes of wValue
//   1  functionality: four bytes
//   2  set bus delay: accepted and ignored
//   3  status of the last address phase: 0 idle, 1 acknowledged, 2 not
//   4+ I2C transfer with flags 1 (start condition; without it a repeated
//      start) and 2 (stop): 7 a whole transaction, 5 the first part, 6 the
//      last part of a read with repeated start. Every transfer has its own
//      address phase; wValue bit 0 = read, wIndex = 7-bit address.
class Board
{
public:
    static constexpr quint16 kVendor = 0x0403;
    static constexpr quint16 kProduct = 0xC631;
    static constexpr quint8 kFsAddress = 0x02;
    static constexpr quint8 kEepromAddress = 0x50;

    struct Result {
        int result = 0;  // bytes moved, or a negative errno
        QByteArray data; // device-to-host data
    };

    Board(int index, const QString& folder);
    bool open(const FiscalModule::Options& options, QString* error);

    Result control(quint8 requestType, quint8 request, quint16 value, quint16 index, const QByteArray& out,
                   quint16 size);

    // Held for every access to the board's state from any thread.
    std::mutex& mutex() { return m_mutex; }

    int index() const { return m_index; }
    QString folder() const { return m_folder; }
    Eeprom& eeprom() { return m_eeprom; }
    FiscalModule& module() { return m_module; }

    // Plug state: a replugged board is a new USB device with a new number
    // (so a new device file name); handles of the old device stay dead.
    bool plugged() const { return m_plugged; }
    quint32 generation() const { return m_generation; }
    // Control transfers the adapter received (for the benchmarks' cost figures).
    quint64 controlTransfers() const { return m_controlTransfers; }
    // The same transfers split by the device they serve: I2C transfers and the
    // address-phase status requests (3) after them count for the device of
    // the transfer. "storageByCommand" splits the storage module's share by
    // the command frame being written or answered (hex code; polls before a
    // write count for the command before): its transfers, those that moved
    // bytes ("acked", not busy polls nor status requests) and the module's
    // execution time. "statusReads" counts every request 3, "adapter" the
    // rest (echo, functionality, delay, other addresses, while unplugged).
    QJsonObject transferCounts() const;
    quint8 deviceNumber() const { return m_deviceNumber; }
    QString fileName() const;
    void unplug();
    void plug(quint8 deviceNumber);

private:
    I2cSlave* slave(quint8 address);
    void countFor(quint8 address, bool acked = false);

    std::mutex m_mutex;
    int m_index;
    QString m_folder;
    Eeprom m_eeprom;
    FiscalModule m_module;
    bool m_plugged = false;
    quint32 m_generation = 0;
    quint8 m_deviceNumber = 0;

    quint8 m_status = 0;
    quint64 m_controlTransfers = 0;
    quint64 m_storageTransfers = 0;
    quint64 m_eepromTransfers = 0;
    quint64 m_statusReads = 0;
    struct CommandCount {
        quint64 transfers = 0;
        quint64 acked = 0;
    };
    QMap<quint8, CommandCount> m_storageByCommand;
    quint8 m_lastAddress = 0; // of the last I2C transfer
    I2cSlave* m_current = nullptr;
};
