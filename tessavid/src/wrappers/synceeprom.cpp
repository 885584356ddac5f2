#include "wrappers/synceeprom.h"
#include "wrappers/i2ctinyusb.h"

#include "logger/logadaptors.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QThread>
#include <QtEndian>

#include <cstring>

class SyncEepromPrivate
{
public:
    I2CTinyUsb* adapter = nullptr;
};

SyncEeprom::SyncEeprom(const QString& key) : d(new SyncEepromPrivate)
{
    d->adapter = new I2CTinyUsb(key);
    if (!d->adapter->isPresent(I2CTinyUsb::EEPROM_ADDRESS)) {
        delete d->adapter;
        d->adapter = nullptr;
    }
}

SyncEeprom::~SyncEeprom()
{
    delete d->adapter;
    delete d;
}

bool SyncEeprom::isPresent()
{
    return d->adapter && d->adapter->isPresent(I2CTinyUsb::EEPROM_ADDRESS);
}

bool SyncEeprom::read(quint16 address, quint16 size, QByteArray& out)
{
    out.clear();
    if (static_cast<int>(address) + size > SIZE || !isPresent())
        return false;
    QByteArray bytes;
    if (d->adapter->readMem(I2CTinyUsb::EEPROM_ADDRESS, address, static_cast<qint16>(size), bytes) != size)
        return false;
    out = bytes;
    return true;
}

bool SyncEeprom::readByte(quint16 address, quint8& out)
{
    out = 0;
    if (address >= SIZE || !isPresent())
        return false;
    return d->adapter->readMemByte(I2CTinyUsb::EEPROM_ADDRESS, address, out);
}

bool SyncEeprom::readByte(quint16 address, char& out)
{
    quint8 value = 0;
    const bool ok = readByte(address, value);
    out = static_cast<char>(value);
    return ok;
}

bool SyncEeprom::write(quint16 address, const QByteArray& data)
{
    if (static_cast<int>(address) + data.size() > SIZE || !isPresent())
        return false;
    QElapsedTimer clock;
    clock.start();
    // The paged write returns once the chip acknowledges again after the
    // write cycle of its last page, so the bytes can be read back at once.
    const qint32 written = d->adapter->writeMem(I2CTinyUsb::EEPROM_ADDRESS, address, data);
    QByteArray back;
    if (read(address, static_cast<quint16>(data.size()), back) && back == data)
        return true;
    qWarning() << "ADDITIONAL_SLEEP";
    QThread::msleep(10);
    if (read(address, static_cast<quint16>(data.size()), back) && back == data)
        return true;
    qWarning() << "EEPROM WRITE CHECK FAILED" << address << data.size() << written << clock.elapsed()
               << logbinary(back, "UTF-8") << logbinary(data, "UTF-8");
    return false;
}

bool SyncEeprom::writeByte(quint16 address, quint8 value)
{
    if (address >= SIZE || !isPresent())
        return false;
    // The byte write waits for the chip's write cycle like every page.
    const bool written = d->adapter->writeMemByte(I2CTinyUsb::EEPROM_ADDRESS, address, value);
    if (!written)
        return false;
    quint8 back = 0;
    return readByte(address, back) && back == value;
}

bool SyncEeprom::writeByte(int address, int value)
{
    return writeByte(static_cast<quint16>(address), static_cast<quint8>(value));
}

template <typename T> bool SyncEeprom::readNumber(quint16 address, T& out)
{
    QByteArray bytes;
    if (!read(address, sizeof(T), bytes) || bytes.size() != static_cast<int>(sizeof(T)))
        return false;
    out = qFromBigEndian<T>(bytes.constData());
    return true;
}

template <typename T> bool SyncEeprom::writeNumber(quint16 address, T value)
{
    QByteArray bytes(sizeof(T), '\0');
    qToBigEndian<T>(value, bytes.data());
    return write(address, bytes);
}

bool SyncEeprom::readUInt16(quint16 address, quint16& out) { return readNumber(address, out); }
bool SyncEeprom::readInt16(quint16 address, qint16& out) { return readNumber(address, out); }
bool SyncEeprom::readInt32(quint16 address, qint32& out) { return readNumber(address, out); }
bool SyncEeprom::readUInt32(quint16 address, quint32& out) { return readNumber(address, out); }
bool SyncEeprom::readInt64(quint16 address, qint64& out) { return readNumber(address, out); }
bool SyncEeprom::readUInt64(quint16 address, quint64& out) { return readNumber(address, out); }

bool SyncEeprom::readDouble(quint16 address, double& out)
{
    quint64 bits = 0;
    if (!readNumber(address, bits))
        return false;
    std::memcpy(&out, &bits, sizeof(out));
    return true;
}

bool SyncEeprom::writeUInt16(quint16 address, quint16 value) { return writeNumber(address, value); }
bool SyncEeprom::writeInt16(quint16 address, qint16 value) { return writeNumber(address, value); }
bool SyncEeprom::writeInt32(quint16 address, qint32 value) { return writeNumber(address, value); }
bool SyncEeprom::writeUInt32(quint16 address, quint32 value) { return writeNumber(address, value); }
bool SyncEeprom::writeInt64(quint16 address, qint64 value) { return writeNumber(address, value); }
bool SyncEeprom::writeUInt64(quint16 address, quint64 value) { return writeNumber(address, value); }

bool SyncEeprom::writeDouble(quint16 address, double value)
{
    quint64 bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return writeNumber(address, bits);
}

bool SyncEeprom::erase(const QString& key)
{
    I2CTinyUsb adapter(key);
    // The paged write waits for the chip after each of the 128 pages.
    adapter.writeMem(I2CTinyUsb::EEPROM_ADDRESS, quint16(0), QByteArray(SIZE, char(0xFF)));
    return true;
}

bool SyncEeprom::readOnce(const QString& key, quint16 address, quint16 size, QByteArray& out)
{
    SyncEeprom eeprom(key);
    return eeprom.read(address, size, out);
}
