#include "wrappers/synceeprom.h"
#include "wrappers/i2ctinyusb.h"

#include "logger/logadaptors.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QtEndian>

#include <cstring>
#include <vector>

namespace {

// What the register thread's current task knows of one board's EEPROM.
// Only the thread that holds the key's task scope uses it: the EEPROM
// answered once in the task (no further probes), and the bytes read or
// written and verified since the image was last dropped are served from
// memory. Any failure, a replug (the adapter's handle epoch moves on),
// a write from outside the scope and a difference found by the check at a
// task's start drop the image; it is empty at start.
struct KeyState
{
    QThread* owner = nullptr;
    bool present = false;
    quint64 epoch = 0;
    quint64 version = 0; // moves on with every drop
    QByteArray image;
    std::vector<bool> known;
};

struct EepromStates
{
    QMutex mutex;
    QHash<QString, KeyState> keys;
};

EepromStates& states()
{
    static EepromStates instance;
    return instance;
}

// The caller holds the mutex.
void dropImage(KeyState& state)
{
    state.present = false;
    state.image.clear();
    state.known.clear();
    ++state.version;
}

// After a replug (the adapter's handle epoch moved on) nothing held is
// trusted. The caller holds the mutex.
void followEpoch(KeyState& state)
{
    const quint64 epoch = I2CTinyUsb::handleEpoch();
    if (state.epoch != epoch) {
        dropImage(state);
        state.epoch = epoch;
    }
}

} // namespace

class SyncEepromPrivate
{
public:
    QString key;
    I2CTinyUsb* adapter = nullptr;

    // Whether the calling thread holds the key's task scope (the caller
    // holds the mutex); a replug drops the image first.
    bool scopedLocked()
    {
        KeyState& state = states().keys[key];
        if (state.owner != QThread::currentThread())
            return false;
        followEpoch(state);
        return true;
    }
    bool knownPresent()
    {
        QMutexLocker lock(&states().mutex);
        return scopedLocked() && states().keys[key].present;
    }
    void setPresent()
    {
        QMutexLocker lock(&states().mutex);
        if (scopedLocked())
            states().keys[key].present = true;
    }
    void drop()
    {
        QMutexLocker lock(&states().mutex);
        dropImage(states().keys[key]);
    }
    // Before a write: the range is no longer known until it is read back.
    // A write from outside the scope drops the whole image, as the thread
    // that holds the scope could not tell.
    void unknown(quint16 address, int size)
    {
        QMutexLocker lock(&states().mutex);
        KeyState& state = states().keys[key];
        if (!scopedLocked()) {
            dropImage(state);
            return;
        }
        if (state.known.empty())
            return;
        for (int i = address; i < address + size; ++i)
            state.known[size_t(i)] = false;
    }
    // The version of the image before a transfer: bytes are kept only when
    // nothing dropped the image meanwhile.
    quint64 version()
    {
        QMutexLocker lock(&states().mutex);
        return states().keys[key].version;
    }
    bool cached(quint16 address, quint16 size, QByteArray& out)
    {
        QMutexLocker lock(&states().mutex);
        if (!scopedLocked())
            return false;
        const KeyState& state = states().keys[key];
        if (state.known.empty())
            return false;
        for (int i = address; i < address + size; ++i)
            if (!state.known[size_t(i)])
                return false;
        out = state.image.mid(address, size);
        return true;
    }
    void keep(quint16 address, const QByteArray& bytes, quint64 since)
    {
        QMutexLocker lock(&states().mutex);
        if (!scopedLocked())
            return;
        KeyState& state = states().keys[key];
        if (state.version != since)
            return;
        if (state.known.empty()) {
            state.image = QByteArray(SyncEeprom::SIZE, char(0xFF));
            state.known.assign(SyncEeprom::SIZE, false);
        }
        state.image.replace(address, bytes.size(), bytes);
        for (int i = address; i < address + bytes.size(); ++i)
            state.known[size_t(i)] = true;
        state.present = true;
    }
    // The probe at construction and in isPresent, skipped when the EEPROM
    // answered earlier in the thread's task.
    bool probe()
    {
        if (knownPresent())
            return true;
        if (!adapter->isPresent(I2CTinyUsb::EEPROM_ADDRESS)) {
            drop();
            return false;
        }
        setPresent();
        return true;
    }
};

SyncEeprom::SyncEeprom(const QString& key) : d(new SyncEepromPrivate)
{
    d->key = key;
    d->adapter = new I2CTinyUsb(key);
    if (!d->probe()) {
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
    return d->adapter && d->probe();
}

bool SyncEeprom::read(quint16 address, quint16 size, QByteArray& out)
{
    out.clear();
    if (static_cast<int>(address) + size > SIZE)
        return false;
    if (d->adapter && size > 0 && d->cached(address, size, out))
        return true;
    return readDevice(address, size, out);
}

bool SyncEeprom::readDevice(quint16 address, quint16 size, QByteArray& out)
{
    out.clear();
    if (static_cast<int>(address) + size > SIZE || !isPresent())
        return false;
    const quint64 since = d->version();
    QByteArray bytes;
    if (d->adapter->readMem(I2CTinyUsb::EEPROM_ADDRESS, address, static_cast<qint16>(size), bytes) != size) {
        d->drop();
        return false;
    }
    d->keep(address, bytes, since);
    out = bytes;
    return true;
}

bool SyncEeprom::readByte(quint16 address, quint8& out)
{
    out = 0;
    if (address >= SIZE)
        return false;
    QByteArray byte;
    if (!read(address, 1, byte))
        return false;
    out = static_cast<quint8>(byte.at(0));
    return true;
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
    d->unknown(address, data.size());
    QElapsedTimer clock;
    clock.start();
    // The paged write returns once the chip acknowledges again after the
    // write cycle of its last page, so the bytes can be read back at once.
    const qint32 written = d->adapter->writeMem(I2CTinyUsb::EEPROM_ADDRESS, address, data);
    QByteArray back;
    // The read-back always asks the chip: the check must not see memory.
    if (readDevice(address, static_cast<quint16>(data.size()), back) && back == data)
        return true;
    qWarning() << "ADDITIONAL_SLEEP";
    QThread::msleep(10);
    if (readDevice(address, static_cast<quint16>(data.size()), back) && back == data)
        return true;
    d->drop();
    qWarning() << "EEPROM WRITE CHECK FAILED" << address << data.size() << written << clock.elapsed()
               << logbinary(back, "UTF-8") << logbinary(data, "UTF-8");
    return false;
}

bool SyncEeprom::writeByte(quint16 address, quint8 value)
{
    if (address >= SIZE || !isPresent())
        return false;
    d->unknown(address, 1);
    // The byte write waits for the chip's write cycle like every page.
    if (!d->adapter->writeMemByte(I2CTinyUsb::EEPROM_ADDRESS, address, value)) {
        d->drop();
        return false;
    }
    QByteArray back;
    if (readDevice(address, 1, back) && static_cast<quint8>(back.at(0)) == value)
        return true;
    d->drop();
    return false;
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
    forget(key);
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

void SyncEeprom::forget(const QString& key)
{
    QMutexLocker lock(&states().mutex);
    auto it = states().keys.find(key);
    if (it != states().keys.end())
        dropImage(it.value());
}

bool SyncEeprom::probe(const QString& key)
{
    SyncEepromPrivate p;
    p.key = key;
    I2CTinyUsb adapter(key);
    p.adapter = &adapter;
    return p.probe();
}

SyncEeprom::TaskScope::TaskScope(const QString& key, quint16 checkAddress, quint16 checkSize) : m_key(key)
{
    {
        QMutexLocker lock(&states().mutex);
        KeyState& state = states().keys[key];
        state.owner = QThread::currentThread();
        followEpoch(state);
        // Presence is asked again once in every task, by the check's read
        // below (without a probe of its own); a failed read drops it.
        state.present = true;
    }
    // The check: the bytes that every document changes, read from the chip,
    // must be those held in memory; else something else wrote the EEPROM
    // and nothing held is trusted.
    SyncEeprom eeprom(key);
    QByteArray held;
    const bool wasHeld = eeprom.d->adapter && eeprom.d->cached(checkAddress, checkSize, held);
    QByteArray chip;
    if (!eeprom.readDevice(checkAddress, checkSize, chip))
        return;
    if (wasHeld && held != chip) {
        qWarning().noquote() << "EEPROM" << key << "changed outside this register's tasks: read afresh";
        eeprom.d->drop();
        eeprom.d->keep(checkAddress, chip, eeprom.d->version());
    }
}

SyncEeprom::TaskScope::~TaskScope()
{
    QMutexLocker lock(&states().mutex);
    KeyState& state = states().keys[m_key];
    if (state.owner == QThread::currentThread()) {
        state.owner = nullptr;
        state.present = false;
    }
}
