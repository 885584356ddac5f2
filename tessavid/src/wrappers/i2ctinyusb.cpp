/*
 * Carries bytes to and from I2C chips through USB adapters, using libusb control requests, and
 * tells the adapters apart by a board key read from an EEPROM behind each one. Scans open matching
 * USB devices, read the key and record the handle in a process-wide registry. A transfer looks up
 * its key's entry with catchHandle, holds that adapter's mutex while it sends its requests and
 * checks the chip's acknowledge, then gives the mutex back with releaseHandle. Transfers on one
 * adapter therefore take turns, while different adapters can work at once. A key that no scan has
 * recorded has no handle, and its transfers fail.
 */
#include "wrappers/i2ctinyusb.h"
#include "wrappers/i2ctinyusb_p.h"
#include "wrappers/boardidentity.h"
#include "logger/logadaptors.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QHash>
#include <QMutexLocker>
#include <QSet>
#include <QThread>

#include <usb.h>

#include <atomic>
#include <iterator>

namespace {

// i2c-tiny-usb control requests.
constexpr int REQ_OUT = 0x20; // class request, device, host to device
constexpr int REQ_IN = 0xA0;  // class request, device, device to host
constexpr int CMD_GET_STATUS = 3;
// The two flags below are added to this code to put a start before the data and a stop after it: 4
// + 1 + 2 = 7 is a whole transaction, while 4 + 1 leaves the bus open for a following 4 + 2.
constexpr int CMD_I2C_IO = 4;
constexpr int I2C_BEGIN = 1;
constexpr int I2C_END = 2;
constexpr int I2C_READ_FLAG = 1;
constexpr int STATUS_ADDRESS_ACK = 1;
constexpr int STEP_TIMEOUT_MS = 1000;
// Acknowledge polling after an EEPROM page write: the pause between polls,
// the longest write cycle waited for (data sheets give 5-10 ms) and the
// longest wait before the first poll.
constexpr int WRITE_POLL_MS = 1;
constexpr int WRITE_CYCLE_LIMIT_MS = 100;
constexpr qint64 WRITE_GUESS_LIMIT_US = 10000;

// The adapter registry. Lock order: usbMutex (enumeration, scans and
// closing), then registryMutex, which is only ever held for map look-ups
// and never while waiting on an adapter's own mutex; an adapter's mutex is
// taken with no other lock held, or under usbMutex alone.
struct AdapterRegistry
{
    // Also guards libusb's own bus and device lists, which findDevices rebuilds and the scans then
    // walk.
    QMutex usbMutex;
    QMutex registryMutex;
    QHash<QString, QSharedPointer<I2CAdapterEntry>> entries;
    // Board key to the device file it was last opened under. A key listed here has been read from
    // a board since the last closeAllAdapters, and only such a key is searched for again by
    // catchHandle and rescanByKey.
    QHash<QString, QString> fileNames;
    // Device files of adapters whose key could not be read, with when
    // (steady clock, ms) the scan for new adapters reads them again; held
    // under usbMutex.
    QHash<QString, qint64> unreadable;
};

AdapterRegistry& registry()
{
    static AdapterRegistry instance;
    return instance;
}

// How long after a page write the chip last answered its first poll (us).
std::atomic<qint64> g_writeCycleGuessUs{ 0 };

// A device file whose key could not be read is read again this much later
// by the scan for new adapters (a board being plugged in may not answer yet).
constexpr qint64 UNREADABLE_RETRY_MS = 30000;

// Moves on whenever a handle is opened, replaced or closed.
std::atomic<quint64> g_handleEpoch{ 0 };

// The entry of key, made when there is none yet. The caller holds registryMutex.
QSharedPointer<I2CAdapterEntry> findOrCreate(AdapterRegistry& r, const QString& key)
{
    // The reference points into the map: a missing key is inserted with a null pointer first, and
    // the new entry is then stored in place.
    QSharedPointer<I2CAdapterEntry>& entry = r.entries[key];
    if (!entry)
        entry.reset(new I2CAdapterEntry);
    return entry;
}

// The entry of key (made when there is none yet) and the device file name
// the adapter was last found under.
QSharedPointer<I2CAdapterEntry> entryFor(const QString& key, QString& fileName)
{
    AdapterRegistry& r = registry();
    QMutexLocker lock(&r.registryMutex);
    // The name and the entry are taken under one lock, so they belong to the same state of the
    // registry. The name is empty when no scan has recorded the key.
    fileName = r.fileNames.value(key);
    return findOrCreate(r, key);
}

// Records handle under key, closing a different handle recorded before.
void storeHandle(const QString& key, const QString& fileName, usb_dev_handle* handle, bool warnReplaced)
{
    // The entry is fetched under registryMutex, but its own mutex is taken only after that lock is
    // gone. Waiting here for a long transfer while holding registryMutex would stall look-ups for
    // every other adapter.
    QSharedPointer<I2CAdapterEntry> entry;
    {
        AdapterRegistry& r = registry();
        QMutexLocker lock(&r.registryMutex);
        entry = findOrCreate(r, key);
        r.fileNames.insert(key, fileName);
    }
    usb_dev_handle* old = nullptr;
    {
        // Waits for a transfer under way on this adapter. Transfers use the handle only while they
        // hold this mutex, so after the swap nobody can still be using the old one and it can be
        // closed outside the lock.
        QMutexLocker lock(&entry->mutex);
        old = entry->handle;
        entry->handle = handle;
    }
    ++g_handleEpoch;
    if (old && old != handle) {
        if (warnReplaced)
            qWarning().noquote() << "INVALID HANDLE" << key;
        usb_close(old);
    }
}

bool isAdapter(const struct usb_device* dev)
{
    return dev->descriptor.idVendor == I2CTinyUsb::VENDOR_ID
        && dev->descriptor.idProduct == I2CTinyUsb::PRODUCT_ID;
}

// Has to run before usb_get_busses, which returns the lists built here. Callers hold usbMutex, as
// a second enumeration would change those lists during the walk.
void findDevices()
{
    usb_init();
    usb_find_busses();
    usb_find_devices();
}

} // namespace

// A handle passed in here is used without the registry or any lock, which suits readKey, whose
// device is not registered yet. Otherwise the handle stays null until catchHandle fills it.
I2CTinyUsbPrivate::I2CTinyUsbPrivate(I2CTinyUsb* owner, const QString& key, usb_dev_handle* handle)
    : owner(owner), key(key), handle(handle)
{
}

// Looks up the adapter and leaves its mutex locked on return, even when no handle was found,
// except for an empty key and after a re-scan. Every call must be paired with releaseHandle, which
// knows from m_locked whether there is something to unlock. Callers test the handle afterwards,
// since failure is reported in no other way.
void I2CTinyUsbPrivate::catchHandle(const QString& k)
{
    handle = nullptr;
    if (k.isEmpty()) {
        qWarning() << "EMPTY KEY";
        return;
    }
    QString fileName;
    m_entry = entryFor(k, fileName);
    m_entry->mutex.lock();
    m_locked = true;
    if (m_entry->handle) {
        handle = m_entry->handle;
        return;
    }
    if (!fileName.isEmpty()) {
        // The adapter was lost: try to find it again. This transfer fails;
        // the next one finds the re-opened handle. The adapter's mutex is
        // given back first, as the re-scan stores the new handle under it.
        releaseHandle();
        // The search clears its key argument when it finds nothing, so it gets a copy and the
        // wanted key remains available for the warning.
        QString found = k;
        const bool ok = scanByFileName(found, fileName);
        qWarning().noquote() << (ok ? "true" : "false") << k << fileName << found;
        return;
    }
    qWarning().noquote() << "NO_HANDLE_FOR_KEY " + k;
}

// May be called again or without a held lock, as after an empty key or a re-scan. The mutex is
// unlocked before the entry is dropped, because this may be the last reference to the entry that
// contains it.
void I2CTinyUsbPrivate::releaseHandle()
{
    handle = nullptr;
    if (m_entry && m_locked)
        m_entry->mutex.unlock();
    m_locked = false;
    m_entry.reset();
}

// Returns the byte count from libusb or a negative error. A missing handle gives -1, so callers
// can treat it like a failed transfer.
int I2CTinyUsbPrivate::control(int requestType, int request, int value, int index, char* bytes, int size, int timeoutMs)
{
    if (!handle)
        return -1;
    return usb_control_msg(handle, requestType, request, value, index, bytes, size, timeoutMs);
}

// Asks the adapter how the preceding transfer ended; a successful USB request alone does not prove
// that the chip acknowledged. The optional result is the status byte as 0 to 255, or the negative
// USB error. The cast through quint8 keeps a byte such as FFh at 255 instead of -1, which would
// look like an error.
bool I2CTinyUsbPrivate::statusOk(int* status)
{
    char byte = 0;
    int st = control(REQ_IN, CMD_GET_STATUS, 0, 0, &byte, 1, STEP_TIMEOUT_MS);
    if (st >= 0)
        st = static_cast<quint8>(byte);
    if (status)
        *status = st;
    return st == STATUS_ADDRESS_ACK;
}

// With take set the adapter is locked for this call; without it the caller must already have a
// handle in place. The result is 0 when there is no handle, and negative when the request itself
// failed.
int I2CTinyUsbPrivate::getStatus(bool take)
{
    if (take)
        catchHandle(key);
    int st = 0;
    if (handle)
        statusOk(&st);
    if (take)
        releaseHandle();
    return st;
}

// All or nothing: the result is the full size or 0, never a partial count. The buffer must have
// room for size bytes and may have been partly written when 0 is returned.
qint32 I2CTinyUsbPrivate::i2cRead(bool take, quint8 address, quint16 memAddress, int size, quint8* buffer)
{
    if (take)
        catchHandle(key);
    const bool ok = readMem(address, memAddress, size, buffer);
    if (take)
        releaseHandle();
    return ok ? size : 0;
}

// Writes the two-byte memory address without a stop, then reads the data in the same transaction.
// The number at the end of each warning's fixed part (1 to 5) tells which step failed.
bool I2CTinyUsbPrivate::readMem(quint8 address, quint16 memAddress, int size, quint8* buffer)
{
    // High byte first: address 0123h goes out as 01h, 23h.
    char addr[2] = { static_cast<char>(memAddress >> 8), static_cast<char>(memAddress & 0xFF) };
    // With nothing to read no second transfer follows, so the stop is sent along with the address.
    // The call still ends as a failure at step 3.
    const int request = CMD_I2C_IO + I2C_BEGIN + (size == 0 ? I2C_END : 0);
    if (!handle || control(REQ_OUT, request, 0, address, addr, 2, STEP_TIMEOUT_MS) <= 0) {
        qWarning() << "I2C READ" << address << memAddress << 1;
        return false;
    }
    int st = 0;
    if (!statusOk(&st)) {
        qWarning() << "I2C READ" << address << memAddress << 2;
        return false;
    }
    if (size <= 0) {
        qWarning() << "I2C READ" << address << memAddress << 3;
        return false;
    }
    // One second for each started or exactly filled block of 128 bytes: 100 bytes get 1000 ms, 128
    // get 2000 ms and 300 get 3000 ms.
    const int timeout = (size / 128 + 1) * 1000;
    const int got = control(REQ_IN, CMD_I2C_IO + I2C_END, I2C_READ_FLAG, address,
                            reinterpret_cast<char*>(buffer), size, timeout);
    if (got != size) {
        qWarning() << "I2C READ" << address << memAddress << 4 << size << timeout << got;
        return false;
    }
    // The data has already arrived here, so a bad status is asked for once more after 100 ms
    // before the read is given up.
    if (!statusOk(&st)) {
        qWarning() << "I2C READ" << address << memAddress << 5 << st;
        QThread::msleep(100);
        if (!statusOk(&st)) {
            qWarning() << "I2C READ" << address << memAddress << 5 << st;
            return false;
        }
    }
    return true;
}

// Writes to memory across page boundaries. A size below 1 is returned unchanged without touching
// the adapter; otherwise the result is size or 0. After a 0, earlier pages may already be
// programmed, as nothing is rolled back.
qint32 I2CTinyUsbPrivate::i2cWrite(bool take, quint8 address, quint16 memAddress, qint32 size, const quint8* data)
{
    if (size < 1)
        return size;
    if (take)
        catchHandle(key);
    const bool ok = handle && writePages(address, memAddress, size, data);
    if (take)
        releaseHandle();
    return ok ? size : 0;
}

bool I2CTinyUsbPrivate::writePages(quint8 address, quint16 memAddress, qint32 size, const quint8* data)
{
    quint16 current = memAddress;
    qint32 pos = 0;
    char buffer[2 + I2CTinyUsb::EEPROM_PAGE];
    while (pos < size) {
        // Up to the next page boundary: a page write that ran past it would
        // wrap round to the start of its page.
        const qint32 room = I2CTinyUsb::EEPROM_PAGE - current % I2CTinyUsb::EEPROM_PAGE;
        // With 10 bytes starting 3 before a page boundary, room is 3 and the first write takes 3
        // bytes; the next starts on the boundary and takes the other 7, provided a page holds that
        // many.
        const qint32 n = qMin<qint32>(size - pos, room);
        const int failure = writePage(buffer, address, current, data + pos, n);
        if (failure == 1) {
            qWarning() << "I2C WRITE" << current << (size - pos) << (pos == 0 ? 1 : 4)
                       << logbinary(QByteArray(buffer, sizeof(buffer)), "UTF-8");
            return false;
        }
        if (failure == 2) {
            qWarning() << "I2C WRITE" << current << (size - pos) << (pos == 0 ? 2 : 5);
            return false;
        }
        // The chip programs the page after the stop condition and ignores
        // its address meanwhile: the next transfer waits for its acknowledge.
        if (!waitWriteCycle(address)) {
            qWarning() << "I2C WRITE" << current << (size - pos) << 6;
            return false;
        }
        pos += n;
        current = static_cast<quint16>(current + n);
    }
    return true;
}

// Polls the chip with empty reads until it acknowledges its address again, and tunes the wait
// before the first poll from one call to the next. The guess is shared by all adapters and starts
// at 0, which means polling at once.
bool I2CTinyUsbPrivate::waitWriteCycle(quint8 address)
{
    QElapsedTimer clock;
    clock.start();
    // The first poll goes out when the last write cycle had ended; each
    // further one after a short pause. The guess follows the chip: a first
    // poll that finds it ready brings the next one earlier.
    const qint64 guessUs = g_writeCycleGuessUs.load();
    if (guessUs > 0)
        QThread::usleep(static_cast<unsigned long>(guessUs));
    bool first = true;
    for (;;) {
        // Taken before the poll is sent, so the time the poll itself needs does not lengthen the
        // next guess.
        const qint64 sentUs = clock.nsecsElapsed() / 1000;
        if (handle && control(REQ_IN, CMD_I2C_IO + I2C_BEGIN + I2C_END, 0, address, nullptr, 0, STEP_TIMEOUT_MS) >= 0
            && statusOk()) {
            // A guess of 4000 us that succeeds on the first poll becomes 3000. If the first poll
            // then fails and one sent at 4200 us succeeds, the guess becomes 4200. The cap of
            // 10000 us keeps one slow cycle from delaying all later writes.
            g_writeCycleGuessUs = first ? guessUs * 3 / 4 : qMin(sentUs, WRITE_GUESS_LIMIT_US);
            return true;
        }
        // The limit is tested only after a failed poll, so a chip is polled at least once however
        // long the initial sleep was.
        if (!handle || clock.elapsed() >= WRITE_CYCLE_LIMIT_MS)
            return false;
        first = false;
        QThread::msleep(WRITE_POLL_MS);
    }
}

// Returns 0 on success, 1 when the USB transfer failed or was short, and 2 when the chip did not
// acknowledge. The data must lie within one page, which writePages ensures, and n may not exceed
// EEPROM_PAGE, the room behind the two address bytes.
int I2CTinyUsbPrivate::writePage(char* buffer, quint8 address, quint16 memAddress, const quint8* data, qint32 n)
{
    // The whole buffer is cleared because the warning in writePages prints all of it, while only 2
    // + n bytes are sent.
    memset(buffer, 0, 2 + I2CTinyUsb::EEPROM_PAGE);
    buffer[0] = static_cast<char>(memAddress >> 8);
    buffer[1] = static_cast<char>(memAddress & 0xFF);
    memcpy(buffer + 2, data, static_cast<size_t>(n));
    if (!handle || control(REQ_OUT, CMD_I2C_IO + I2C_BEGIN + I2C_END, 0, address, buffer, 2 + n, STEP_TIMEOUT_MS) != 2 + n)
        return 1;
    return statusOk() ? 0 : 2;
}

// Sends the bytes as they are in one transaction, with no memory address, page splitting or wait
// for a write cycle. Unlike the memory variant it returns 0 for a size below 1.
qint32 I2CTinyUsbPrivate::i2cWrite(bool take, quint8 address, qint32 size, const quint8* data, qint32 timeoutMs)
{
    if (size < 1)
        return 0;
    if (take)
        catchHandle(key);
    qint32 result = 0;
    if (handle) {
        const int sent = control(REQ_OUT, CMD_I2C_IO + I2C_BEGIN + I2C_END, 0, address,
                                 const_cast<char*>(reinterpret_cast<const char*>(data)), size, timeoutMs);
        // A short write leaves a truncated frame on the bus: it is a failure.
        if (sent == size && statusOk())
            result = size;
    }
    if (!result)
        qWarning() << "false";
    if (take)
        releaseHandle();
    return result;
}

// Builds the board key in three reads: a locator that tells where the identity record lies, the
// record itself, and the two model bytes. If any read fails or the record is not accepted as
// genuine, the key is empty. The handle stays open and remains the caller's to close.
QString I2CTinyUsbPrivate::readKey(usb_dev_handle* h)
{
    if (!h)
        return QString();
    // This temporary object works on the given handle, so its reads pass take as false: there is
    // no registry entry to lock yet.
    I2CTinyUsbPrivate p(nullptr, QString(), h);
    QByteArray locBytes(boardidentity::LOCATOR_SIZE, '\0');
    QByteArray loc;
    if (p.i2cRead(false, I2CTinyUsb::EEPROM_ADDRESS, boardidentity::LOCATOR_ADDRESS, locBytes.size(),
                  reinterpret_cast<quint8*>(locBytes.data())) == locBytes.size())
        loc = locBytes;
    // After a failed read loc is empty, and that is what is parsed; a resulting length of 0 skips
    // the record.
    const boardidentity::Locator where = boardidentity::parseLocator(loc);
    QString key;
    QByteArray record(where.length, '\0');
    if (where.length > 0
        && p.i2cRead(false, I2CTinyUsb::EEPROM_ADDRESS, where.address, record.size(),
                     reinterpret_cast<quint8*>(record.data())) == record.size()) {
        qint64 serial = 0;
        if (boardidentity::parseRecord(record, serial) == boardidentity::RecordState::Genuine) {
            quint8 model[2] = { 0, 0 };
            // The model is stored high byte first: 01h, 02h gives 0102h, which is 258.
            if (p.i2cRead(false, I2CTinyUsb::EEPROM_ADDRESS, boardidentity::MODEL_ADDRESS, 2, model) == 2)
                key = boardidentity::makeKey(static_cast<quint16>((model[0] << 8) | model[1]), serial);
        }
    }
    qWarning().noquote() << "BOARD KEY" << key;
    return key;
}

// Opens every adapter found, including those already registered, and replaces their handles. The
// result and keys cover only adapters whose key could be read; a handle without a key is closed at
// once, as nothing else would own it.
quint32 I2CTinyUsbPrivate::scan(QStringList& keys)
{
    keys.clear();
    AdapterRegistry& r = registry();
    QMutexLocker usbLock(&r.usbMutex);
    findDevices();
    for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device* dev = bus->devices; dev; dev = dev->next) {
            if (!isAdapter(dev))
                continue;
            const QString fileName = QString::fromLocal8Bit(dev->filename);
            qWarning().noquote() << "ADAPTER" << bus->location << bus->dirname
                                 << dev->descriptor.iSerialNumber << fileName << dev->devnum;
            usb_dev_handle* h = usb_open(dev);
            if (!h)
                continue;
            const QString key = readKey(h);
            if (key.isEmpty()) {
                usb_close(h);
                continue;
            }
            qWarning().noquote() << "ADAPTER KEY" << key << bus->location << bus->dirname
                                 << dev->descriptor.iSerialNumber << fileName << dev->devnum;
            storeHandle(key, fileName, h, false);
            keys.append(key);
        }
    }
    return static_cast<quint32>(keys.size());
}

// Opens only adapters whose device file is not registered yet, so adapters in use are left
// undisturbed. keys receives just the newly added ones.
quint32 I2CTinyUsbPrivate::scanNew(QStringList& keys)
{
    keys.clear();
    AdapterRegistry& r = registry();
    QMutexLocker usbLock(&r.usbMutex);
    findDevices();
    QSet<QString> known;
    {
        QMutexLocker lock(&r.registryMutex);
        for (auto it = r.fileNames.cbegin(); it != r.fileNames.cend(); ++it)
            known.insert(it.value());
    }
    // The clock starts with the first scan and is shared by all later ones; usbMutex, held here,
    // guards it.
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    const qint64 now = clock.elapsed();
    QSet<QString> present;
    for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device* dev = bus->devices; dev; dev = dev->next) {
            const QString fileName = QString::fromLocal8Bit(dev->filename).trimmed();
            if (fileName.isEmpty() || !isAdapter(dev))
                continue;
            present.insert(fileName);
            // A file never marked unreadable yields -1, which is never later than now. One that
            // failed at 5000 ms is marked 35000: a scan at 20000 passes over it, one at 35000
            // reads it again.
            if (known.contains(fileName) || r.unreadable.value(fileName, -1) > now)
                continue;
            usb_dev_handle* h = usb_open(dev);
            // A failed open leaves h null, for which readKey returns an empty key, so it gets the
            // same delay as an unreadable board.
            const QString key = readKey(h);
            if (key.isEmpty()) {
                qWarning().noquote() << "ADAPTER" << fileName << "plugged in: no board key read; read again in"
                                     << UNREADABLE_RETRY_MS << "ms";
                r.unreadable.insert(fileName, now + UNREADABLE_RETRY_MS);
                if (h)
                    usb_close(h);
                continue;
            }
            r.unreadable.remove(fileName);
            qWarning().noquote() << "ADAPTER KEY" << key << fileName << "plugged in";
            storeHandle(key, fileName, h, false);
            keys.append(key);
        }
    }
    // A device file that is gone is a new device when it comes back.
    for (auto it = r.unreadable.begin(); it != r.unreadable.end();)
        it = present.contains(it.key()) ? std::next(it) : r.unreadable.erase(it);
    return static_cast<quint32>(keys.size());
}

// Searches for one adapter by its key, as a device plugged in again may appear under another file
// name. On entry key is the wanted key; on return it is that key or empty. The caller may not hold
// an adapter's mutex, since storeHandle takes it.
bool I2CTinyUsbPrivate::scanByFileName(QString& key, QString& fileName)
{
    qWarning().noquote() << "RESCAN" << key;
    const QString wanted = key;
    key.clear();
    AdapterRegistry& r = registry();
    QMutexLocker usbLock(&r.usbMutex);
    findDevices();
    QHash<QString, QString> byFile;
    {
        QMutexLocker lock(&r.registryMutex);
        for (auto it = r.fileNames.cbegin(); it != r.fileNames.cend(); ++it)
            byFile.insert(it.value(), it.key());
    }
    for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
        for (struct usb_device* dev = bus->devices; dev; dev = dev->next) {
            const QString name = QString::fromLocal8Bit(dev->filename).trimmed();
            if (name.isEmpty() || !isAdapter(dev))
                continue;
            // A file registered to another key is passed over, so that adapter is not opened a
            // second time. The wanted adapter's old file and unregistered files are tried.
            if (name != fileName && byFile.contains(name))
                continue;
            qWarning().noquote() << "FOUND DEVICE " + name << wanted;
            usb_dev_handle* h = usb_open(dev);
            const QString found = readKey(h);
            // The key decides, not the file name: another board may now sit under the old name.
            if (!found.isEmpty() && found == wanted) {
                storeHandle(found, name, h, true);
                key = found;
                // Leaves only the inner loop; the test of key after it ends the walk over the
                // buses.
                break;
            }
            qWarning().noquote() << "INVALID HANDLE " + found + " : " + wanted;
            if (h)
                usb_close(h);
        }
        if (!key.isEmpty())
            break;
    }
    qWarning().noquote() << "FINISHED " + key;
    return !key.isEmpty();
}

// ---------------------------------------------------------------------------

I2CTinyUsb::I2CTinyUsb(const QString& key) : d(new I2CTinyUsbPrivate(this, key)) {}

I2CTinyUsb::~I2CTinyUsb()
{
    delete d;
}

QString I2CTinyUsb::key() const
{
    return d ? d->key : QString();
}

// Addresses the chip with a read of no bytes, so nothing is transferred, and reports whether it
// acknowledged. False can equally mean that the adapter has no handle.
bool I2CTinyUsb::isPresent(quint8 address)
{
    if (!d)
        return false;
    d->catchHandle(d->key);
    bool ok = false;
    if (d->handle && d->control(REQ_IN, CMD_I2C_IO + I2C_BEGIN + I2C_END, 0, address, nullptr, 0, STEP_TIMEOUT_MS) >= 0)
        ok = d->statusOk();
    d->releaseHandle();
    return ok;
}

qint32 I2CTinyUsb::rawWrite(quint8 address, const QByteArray& data, qint32 timeoutMs)
{
    if (!d || data.isEmpty())
        return 0;
    return d->i2cWrite(true, address, data.size(), reinterpret_cast<const quint8*>(data.constData()), timeoutMs);
}

// Reads without sending a memory or register address first. The result is size or 0. out has size
// bytes even after a failure, so only the result tells whether they are valid.
quint16 I2CTinyUsb::rawRead(quint8 address, quint16 size, QByteArray& out, qint32 timeoutMs)
{
    out.clear();
    if (!d)
        return 0;
    QByteArray buffer(size, '\0');
    quint16 result = 0;
    d->catchHandle(d->key);
    if (d->handle && size > 0) {
        const int got = d->control(REQ_IN, CMD_I2C_IO + I2C_BEGIN + I2C_END, I2C_READ_FLAG, address,
                                   buffer.data(), size, timeoutMs);
        if (got == size && d->statusOk())
            result = size;
    }
    d->releaseHandle();
    out = buffer;
    return result;
}

qint32 I2CTinyUsb::readMem(quint8 address, quint16 memAddress, qint16 size, QByteArray& out)
{
    out.clear();
    if (!d || size < 0)
        return 0;
    out = QByteArray(size, '\0');
    return d->i2cRead(true, address, memAddress, size, reinterpret_cast<quint8*>(out.data()));
}

// The int overloads narrow their arguments unchecked: callers keep address within 0 to 255,
// memAddress within 0 to 65535 and size within 0 to 32767. The casts also select the narrow
// overload; without them this method would call itself.
qint32 I2CTinyUsb::readMem(int address, int memAddress, int size, QByteArray& out)
{
    return readMem(static_cast<quint8>(address), static_cast<quint16>(memAddress), static_cast<qint16>(size), out);
}

bool I2CTinyUsb::readMemByte(quint8 address, quint16 memAddress, quint8& out)
{
    if (!d)
        return false;
    // Read into a local first, so out keeps its old value when the read fails.
    quint8 byte = 0;
    if (d->i2cRead(true, address, memAddress, 1, &byte) != 1)
        return false;
    out = byte;
    return true;
}

bool I2CTinyUsb::readMemByte(int address, int memAddress, quint8& out)
{
    return readMemByte(static_cast<quint8>(address), static_cast<quint16>(memAddress), out);
}

qint32 I2CTinyUsb::writeMem(quint8 address, quint16 memAddress, const QByteArray& data)
{
    if (!d)
        return 0;
    return d->i2cWrite(true, address, memAddress, data.size(), reinterpret_cast<const quint8*>(data.constData()));
}

qint32 I2CTinyUsb::writeMem(int address, int memAddress, const QByteArray& data)
{
    return writeMem(static_cast<quint8>(address), static_cast<quint16>(memAddress), data);
}

bool I2CTinyUsb::writeMemByte(quint8 address, quint16 memAddress, quint8 value)
{
    if (!d)
        return false;
    return d->i2cWrite(true, address, memAddress, 1, &value) == 1;
}

bool I2CTinyUsb::writeMemByte(int address, int memAddress, int value)
{
    return writeMemByte(static_cast<quint8>(address), static_cast<quint16>(memAddress), static_cast<quint8>(value));
}

// Sends the register number and the data as one transaction. The result counts the data alone, so
// 3 bytes written return 3 although 4 went out; a failure returns 0.
qint32 I2CTinyUsb::writeReg(quint8 address, quint8 reg, const QByteArray& data)
{
    if (!d || data.isEmpty())
        return 0;
    QByteArray buffer;
    buffer.append(static_cast<char>(reg)).append(data);
    d->catchHandle(d->key);
    qint32 result = 0;
    if (d->handle
        && d->control(REQ_OUT, CMD_I2C_IO + I2C_BEGIN + I2C_END, 0, address, buffer.data(), buffer.size(), STEP_TIMEOUT_MS) == buffer.size()
        && d->statusOk())
        result = data.size();
    d->releaseHandle();
    return result;
}

qint32 I2CTinyUsb::writeReg(int address, int reg, const QByteArray& data)
{
    return writeReg(static_cast<quint8>(address), static_cast<quint8>(reg), data);
}

bool I2CTinyUsb::writeRegByte(quint8 address, quint8 reg, quint8 value)
{
    return writeReg(address, reg, QByteArray(1, static_cast<char>(value))) == 1;
}

bool I2CTinyUsb::writeRegByte(int address, int reg, int value)
{
    return writeRegByte(static_cast<quint8>(address), static_cast<quint8>(reg), static_cast<quint8>(value));
}

// Selects the register without a stop and reads in the same transaction; the chain stops at the
// first step that fails. out is filled with size zeros beforehand, so its length says nothing
// about success.
quint8 I2CTinyUsb::readReg(quint8 address, quint8 reg, quint8 size, QByteArray& out)
{
    out = QByteArray(size, '\0');
    if (!d)
        return 0;
    quint8 result = 0;
    d->catchHandle(d->key);
    char regByte = static_cast<char>(reg);
    const int request = CMD_I2C_IO + I2C_BEGIN + (size == 0 ? I2C_END : 0);
    if (d->handle && d->control(REQ_OUT, request, 0, address, &regByte, 1, STEP_TIMEOUT_MS) == 1 && d->statusOk()
        && size > 0
        && d->control(REQ_IN, CMD_I2C_IO + I2C_END, I2C_READ_FLAG, address, out.data(), size, STEP_TIMEOUT_MS) == size
        && d->statusOk())
        result = size;
    d->releaseHandle();
    return result;
}

quint8 I2CTinyUsb::readReg(int address, int reg, int size, QByteArray& out)
{
    return readReg(static_cast<quint8>(address), static_cast<quint8>(reg), static_cast<quint8>(size), out);
}

bool I2CTinyUsb::readRegByte(quint8 address, quint8 reg, quint8& out)
{
    QByteArray bytes;
    // The explicit quint8(1) matters: a plain 1 is an int and would make the call ambiguous
    // between the two readReg overloads.
    const bool ok = readReg(address, reg, quint8(1), bytes) == 1;
    out = ok ? static_cast<quint8>(bytes.at(0)) : 0;
    return ok;
}

bool I2CTinyUsb::readRegByte(int address, int reg, quint8& out)
{
    return readRegByte(static_cast<quint8>(address), static_cast<quint8>(reg), out);
}

quint32 I2CTinyUsb::scanAdapters(QStringList& keys)
{
    return I2CTinyUsbPrivate::scan(keys);
}

quint32 I2CTinyUsb::scanNewAdapters(QStringList& keys)
{
    return I2CTinyUsbPrivate::scanNew(keys);
}

bool I2CTinyUsb::closeAllAdapters()
{
    AdapterRegistry& r = registry();
    QMutexLocker usbLock(&r.usbMutex);
    QHash<QString, QSharedPointer<I2CAdapterEntry>> entries;
    {
        QMutexLocker lock(&r.registryMutex);
        // The swap empties the registry in one step, so registryMutex need not be held while
        // waiting for the transfers of each adapter below.
        entries.swap(r.entries);
        r.fileNames.clear();
    }
    r.unreadable.clear();
    ++g_handleEpoch;
    // Each adapter is closed once its transfer under way has ended; entries
    // stay alive while another thread still waits on them.
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        QMutexLocker lock(&it.value()->mutex);
        if (it.value()->handle) {
            usb_close(it.value()->handle);
            // Cleared under the adapter's mutex, so a thread that was waiting for it finds no
            // handle instead of a closed one.
            it.value()->handle = nullptr;
        }
    }
    return true;
}

quint64 I2CTinyUsb::handleEpoch()
{
    return g_handleEpoch.load();
}

// Without a recorded file name the key is cleared and no USB scan is made. Otherwise key comes
// back unchanged when the adapter was found and empty when it was not.
bool I2CTinyUsb::rescanByKey(QString& key)
{
    QString fileName;
    {
        AdapterRegistry& r = registry();
        QMutexLocker lock(&r.registryMutex);
        fileName = r.fileNames.value(key);
    }
    if (fileName.isEmpty()) {
        key.clear();
        return false;
    }
    return I2CTinyUsbPrivate::scanByFileName(key, fileName);
}
