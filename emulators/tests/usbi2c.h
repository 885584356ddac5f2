#pragma once

// I2C over the i2c-tiny-usb control requests, written from the adapter's
// published protocol, for the simulator's own tests and benchmark. Goes
// through the libusb 0.1 API (the substitute library).

#include <usb.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QThread>
#include <QtEndian>

namespace usbi2c {

constexpr int kOut = 0x20; // class request, host to device
constexpr int kIn = 0xA0;  // class request, device to host

// Enumerates and returns the adapters (0403h:C631h) in bus order.
inline QList<struct usb_device*> adapters()
{
    usb_init();
    usb_find_busses();
    usb_find_devices();
    QList<struct usb_device*> out;
    for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
        for (struct usb_device* dev = bus->devices; dev; dev = dev->next)
            if (dev->descriptor.idVendor == 0x0403 && dev->descriptor.idProduct == 0xC631)
                out.append(dev);
    return out;
}

inline struct usb_device* adapterByFile(const QString& fileName)
{
    for (struct usb_device* dev : adapters())
        if (QString::fromLatin1(dev->filename) == fileName)
            return dev;
    return nullptr;
}

class Bus
{
public:
    explicit Bus(usb_dev_handle* h = nullptr) : m_h(h) {}
    usb_dev_handle* handle() const { return m_h; }

    // Status of the last address phase (0 idle, 1 acknowledged, 2 not); -1 on failure.
    int status()
    {
        char b = 0;
        return usb_control_msg(m_h, kIn, 3, 0, 0, &b, 1, 1000) == 1 ? quint8(b) : -1;
    }

    bool probe(quint8 address)
    {
        return usb_control_msg(m_h, kIn, 7, 0, address, nullptr, 0, 1000) >= 0 && status() == 1;
    }

    bool write(quint8 address, const QByteArray& data, int request = 7)
    {
        QByteArray d = data;
        return usb_control_msg(m_h, kOut, request, 0, address, d.data(), d.size(), 1000) > 0 && status() == 1;
    }

    // A whole read transaction; the bytes come back even when unacknowledged.
    bool read(quint8 address, int size, QByteArray* out, int request = 7)
    {
        QByteArray d(size, '\0');
        const int r = usb_control_msg(m_h, kIn, request, 1, address, d.data(), size, 1000);
        if (out)
            *out = d;
        return r > 0 && status() == 1;
    }

    bool memRead(quint8 address, quint16 memAddress, int size, QByteArray* out)
    {
        QByteArray a(2, '\0');
        qToBigEndian<quint16>(memAddress, a.data());
        return write(address, a, 5) && read(address, size, out, 6);
    }

    // Page writes of up to 32 bytes, each waiting for the chip's write cycle.
    bool memWrite(quint8 address, quint16 memAddress, const QByteArray& data)
    {
        int pos = 0;
        while (pos < data.size()) {
            const int room = 32 - ((memAddress + pos) % 32);
            const int n = qMin(room, data.size() - pos);
            QByteArray page(2, '\0');
            qToBigEndian<quint16>(quint16(memAddress + pos), page.data());
            page.append(data.mid(pos, n));
            if (!waitAck(address) || !write(address, page))
                return false;
            pos += n;
        }
        return waitAck(address);
    }

    bool waitAck(quint8 address, int timeoutMs = 5000)
    {
        QElapsedTimer t;
        t.start();
        while (!probe(address)) {
            if (t.elapsed() > timeoutMs)
                return false;
            QThread::usleep(200);
        }
        return true;
    }

private:
    usb_dev_handle* m_h;
};

inline quint16 crc16(const QByteArray& data)
{
    quint16 crc = 0xFFFF;
    for (char c : data) {
        crc ^= quint16(quint8(c)) << 8;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x1021) : quint16(crc << 1);
    }
    return crc;
}

inline QByteArray frame(quint8 code, const QByteArray& data = QByteArray())
{
    QByteArray body(2, '\0');
    qToLittleEndian<quint16>(quint16(data.size() + 1), body.data());
    body.append(char(code));
    body.append(data);
    QByteArray crc(2, '\0');
    qToLittleEndian<quint16>(crc16(body), crc.data());
    return QByteArray(1, char(0x04)) + body + crc;
}

struct Answer {
    bool ok = false;   // a well-formed frame came back
    quint8 code = 0xFF; // answer code byte (warning bit included)
    QByteArray data;
    QByteArray raw;
};

// How long a command may keep the module busy, as the server waits for it:
// 20 s for closing the storage, the archive and the reset, 10 s for the
// operator message exchange, 2 s for the rest. The test helper waits at
// least 5 s, and twice the command's time, so that a slow build (sanitizers,
// a loaded machine) still gets its answer.
inline int commandTimeoutMs(quint8 code)
{
    int ms = 2000;
    switch (code) {
    case 0x05: case 0x40: case 0x41: case 0x42: case 0x43: case 0x44: case 0x45: case 0x60:
        ms = 20000;
        break;
    case 0x23: case 0x25: case 0x26:
        ms = 10000;
        break;
    default:
        break;
    }
    return qMax(5000, 2 * ms);
}

// Sends a raw frame to the storage module and reads the answer frame: waits
// for the module to acknowledge, reads 6 bytes, then the whole frame. The
// waits follow the command's own time (commandTimeoutMs) unless given.
inline Answer exchangeRaw(Bus& bus, const QByteArray& raw, int timeoutMs = -1)
{
    if (timeoutMs < 0)
        timeoutMs = commandTimeoutMs(raw.size() > 3 ? quint8(raw[3]) : 0);
    Answer a;
    if (!bus.waitAck(0x02, timeoutMs) || !bus.write(0x02, raw))
        return a;
    if (!bus.waitAck(0x02, timeoutMs))
        return a;
    QByteArray head;
    if (!bus.read(0x02, 6, &head) || quint8(head[0]) != 0x04)
        return a;
    const int length = qFromLittleEndian<quint16>(head.constData() + 1);
    QByteArray all;
    if (!bus.read(0x02, length + 5, &all))
        return a;
    a.raw = all;
    const quint16 crc = qFromLittleEndian<quint16>(all.constData() + 3 + length);
    a.ok = crc == crc16(all.mid(1, length + 2));
    a.code = quint8(all[3]);
    a.data = all.mid(4, length - 1);
    return a;
}

inline Answer exchange(Bus& bus, quint8 code, const QByteArray& data = QByteArray())
{
    return exchangeRaw(bus, frame(code, data));
}

} // namespace usbi2c
