#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class SyncEepromPrivate;

// The 4096-byte board EEPROM behind a register's adapter. Numbers are
// big-endian; every write is checked by reading the bytes back from the
// chip. The EEPROM must answer the probe when the object is made, else every
// call fails.
//
// Inside a task scope (below) the thread that holds it probes the EEPROM once
// per task and is served the bytes it read or wrote and verified before from
// memory; outside one every call goes to the chip.
class SyncEeprom
{
public:
    static constexpr int SIZE = 4096;

    // One task of the register thread on its board's EEPROM. At its start
    // the given range (bytes every document changes) is read from the chip
    // and compared with memory: a difference, a failed transfer, a replug
    // or a write from another thread makes the EEPROM be read afresh.
    class TaskScope
    {
    public:
        TaskScope(const QString& key, quint16 checkAddress, quint16 checkSize);
        ~TaskScope();

    private:
        Q_DISABLE_COPY(TaskScope)
        QString m_key;
    };

    // Drops what is held in memory for the key (the register's start).
    static void forget(const QString& key);
    // Whether the EEPROM answers: one probe, none when it answered earlier
    // in the calling thread's task.
    static bool probe(const QString& key);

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
    // read() from the chip, never from memory.
    bool readDevice(quint16 address, quint16 size, QByteArray& out);
    template <typename T> bool readNumber(quint16 address, T& out);
    template <typename T> bool writeNumber(quint16 address, T value);
    SyncEepromPrivate* d;
};
