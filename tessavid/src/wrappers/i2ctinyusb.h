#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class I2CTinyUsbPrivate;

// Access to one board's i2c-tiny-usb adapter, named by its register key.
// The open USB handles live in a process-wide registry; an I2CTinyUsb object
// only borrows its key's handle for the duration of one transfer, so objects
// are cheap and deleting one never closes the adapter.
class I2CTinyUsb
{
public:
    static constexpr quint16 VENDOR_ID = 0x0403;
    static constexpr quint16 PRODUCT_ID = 0xC631;
    static constexpr quint8 FS_ADDRESS = 0x02;
    static constexpr quint8 EEPROM_ADDRESS = 0x50;
    static constexpr int EEPROM_SIZE = 4096;
    static constexpr int EEPROM_PAGE = 32;

    explicit I2CTinyUsb(const QString& key);
    ~I2CTinyUsb();

    QString key() const;

    bool isPresent(quint8 address);

    qint32 rawWrite(quint8 address, const QByteArray& data, qint32 timeoutMs);
    quint16 rawRead(quint8 address, quint16 size, QByteArray& out, qint32 timeoutMs);

    qint32 readMem(quint8 address, quint16 memAddress, qint16 size, QByteArray& out);
    qint32 readMem(int address, int memAddress, int size, QByteArray& out);
    bool readMemByte(quint8 address, quint16 memAddress, quint8& out);
    bool readMemByte(int address, int memAddress, quint8& out);
    qint32 writeMem(quint8 address, quint16 memAddress, const QByteArray& data);
    qint32 writeMem(int address, int memAddress, const QByteArray& data);
    bool writeMemByte(quint8 address, quint16 memAddress, quint8 value);
    bool writeMemByte(int address, int memAddress, int value);

    qint32 writeReg(quint8 address, quint8 reg, const QByteArray& data);
    qint32 writeReg(int address, int reg, const QByteArray& data);
    bool writeRegByte(quint8 address, quint8 reg, quint8 value);
    bool writeRegByte(int address, int reg, int value);
    quint8 readReg(quint8 address, quint8 reg, quint8 size, QByteArray& out);
    quint8 readReg(int address, int reg, int size, QByteArray& out);
    bool readRegByte(quint8 address, quint8 reg, quint8& out);
    bool readRegByte(int address, int reg, quint8& out);

    // Finds and registers every adapter; keys receives their register keys
    // in bus order. Returns how many were found.
    static quint32 scanAdapters(QStringList& keys);
    // Finds the adapters that appeared since the last scan (plugged in while
    // the server runs): only a device file no adapter of the registry was
    // found under is opened and read, so a call costs one enumeration of the
    // bus when nothing changed. keys receives the keys of the new boards
    // (also a known board plugged back under another device file); a device
    // whose key cannot be read is tried again after a while.
    static quint32 scanNewAdapters(QStringList& keys);
    // Closes and forgets every registered adapter.
    static bool closeAllAdapters();
    // Re-opens the adapter last known under key (after a re-plug it may sit
    // under another device file). key is left unchanged on success and
    // cleared on failure.
    static bool rescanByKey(QString& key);
    // A number that moves on whenever an adapter is opened, replaced (after
    // a replug) or closed: what was learnt of a board before may be stale.
    static quint64 handleEpoch();

private:
    Q_DISABLE_COPY(I2CTinyUsb)
    I2CTinyUsbPrivate* d;
};
