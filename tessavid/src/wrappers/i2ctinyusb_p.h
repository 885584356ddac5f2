#pragma once

#include <QByteArray>
#include <QMutex>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

struct usb_dev_handle;
class I2CTinyUsb;

// One registered adapter. The mutex is held for one whole transfer; the
// handle is read and replaced only while it is held. Entries are shared so
// that one removed from the registry stays alive while a thread still holds
// or waits for its mutex.
struct I2CAdapterEntry
{
    QMutex mutex;
    usb_dev_handle* handle = nullptr;
};

class I2CTinyUsbPrivate
{
public:
    I2CTinyUsbPrivate(I2CTinyUsb* owner, const QString& key, usb_dev_handle* handle = nullptr);

    I2CTinyUsb* owner;
    QString key;
    usb_dev_handle* handle;

    // Takes the adapter of key: locks its entry and borrows its handle.
    void catchHandle(const QString& key);
    // Gives back the adapter taken by catchHandle.
    void releaseHandle();

    int getStatus(bool take);
    qint32 i2cRead(bool take, quint8 address, quint16 memAddress, int size, quint8* buffer);
    qint32 i2cWrite(bool take, quint8 address, quint16 memAddress, qint32 size, const quint8* data);
    qint32 i2cWrite(bool take, quint8 address, qint32 size, const quint8* data, qint32 timeoutMs);

    // One control request on the borrowed handle; negative on failure.
    int control(int requestType, int request, int value, int index, char* bytes, int size, int timeoutMs);
    // Sends the status request and tells whether the last address was acknowledged.
    bool statusOk(int* status = nullptr);

    static quint32 scan(QStringList& keys);
    static quint32 scanNew(QStringList& keys);
    static bool scanByFileName(QString& key, QString& fileName);
    static QString readKey(usb_dev_handle* handle);

private:
    // The memory read of i2cRead on the borrowed handle: the two address
    // bytes, then size bytes into buffer; false (with a warning) at any failed step.
    bool readMem(quint8 address, quint16 memAddress, int size, quint8* buffer);
    // The memory write of i2cWrite on the borrowed handle, page by page;
    // each page is followed by the chip's write cycle (waitWriteCycle), so
    // the memory can be read back as soon as the write returns.
    bool writePages(quint8 address, quint16 memAddress, qint32 size, const quint8* data);
    // One page write: the two memory address bytes and n data bytes, put in
    // `buffer` (two address bytes plus a page, zero-filled behind the data).
    // 0 when sent and acknowledged, 1 when the transfer failed, 2 when the
    // status after it was not good.
    int writePage(char* buffer, quint8 address, quint16 memAddress, const quint8* data, qint32 n);

    // Probes address until it is acknowledged again after a page write
    // (the chip's write cycle); false when it is not within the limit.
    bool waitWriteCycle(quint8 address);

    QSharedPointer<I2CAdapterEntry> m_entry;
    bool m_locked = false;
};
