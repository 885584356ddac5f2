#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class SyncEepromPrivate;

// The 4096-byte board EEPROM behind a register's adapter. Numbers are
// big-endian; every write is checked by reading the bytes back. The EEPROM
// must answer the probe when the object is made, else every call fails.
class SyncEeprom
{
public:
    static constexpr int SIZE = 4096;

    explicit SyncEeprom(const QString& key);
    ~SyncEeprom();

    bool isPresent();

    bool read(quint16 address, quint16 size, QByteArray& out);
    bool readByte(quint16 address, quint8& out);
    bool readByte(quint16 address, char& out);
    bool write(quint16 address, const QByteArray& data);
    bool writeByte(quint16 address, quint8 value);
    bool writeByte(int address, int value);

    bool readUInt16(quint16 address, quint16& out);
    bool readInt16(quint16 address, qint16& out);
    bool readInt32(quint16 address, qint32& out);
    bool readUInt32(quint16 address, quint32& out);
    bool readInt64(quint16 address, qint64& out);
    bool readUInt64(quint16 address, quint64& out);
    bool readDouble(quint16 address, double& out);

    bool writeUInt16(quint16 address, quint16 value);
    bool writeInt16(quint16 address, qint16 value);
    bool writeInt32(quint16 address, qint32 value);
    bool writeUInt32(quint16 address, quint32 value);
    bool writeInt64(quint16 address, qint64 value);
    bool writeUInt64(quint16 address, quint64 value);
    bool writeDouble(quint16 address, double value);

    // Fills the whole EEPROM with FFh, without probe or read-back.
    static bool erase(const QString& key);
    static bool readOnce(const QString& key, quint16 address, quint16 size, QByteArray& out);

private:
    Q_DISABLE_COPY(SyncEeprom)
    template <typename T> bool readNumber(quint16 address, T& out);
    template <typename T> bool writeNumber(quint16 address, T value);
    SyncEepromPrivate* d;
};
