/*
 * Simulates the USB side of one board: control() takes a control transfer and either answers it as
 * the adapter or turns it into I2C traffic with the storage module or the EEPROM. An I2C transfer
 * runs begin(), then readBytes() or writeBytes(), and stop() follows at once or, without the stop
 * flag, at the next transfer, with the slave held in m_current meanwhile. A slave acts on written
 * bytes in stop(), so faults that take the board off the bus are looked for right after it.
 */
#include "board.h"

#include <QDir>

#include <cerrno>

Board::Board(int index, const QString& folder)
    : m_index(index)
    , m_folder(folder)
{
}

bool Board::open(const FiscalModule::Options& options, QString* error)
{
    if (!QDir().mkpath(m_folder)) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(m_folder);
        return false;
    }
    QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The module is opened only once the EEPROM is, so the error text is that of the first one to
    // fail.
    return m_eeprom.open(QDir(m_folder).filePath(QStringLiteral("eeprom.bin")), error)
        && m_module.open(m_folder, options, error);
}

QString Board::fileName() const
{
    // Padded to three digits: device number 7 gives "007".
    return QStringLiteral("%1").arg(m_deviceNumber, 3, 10, QLatin1Char('0'));
}

void Board::unplug()
{
    // Ending the transaction through stop() lets bytes already written take effect before the
    // slave is let go.
    if (m_current)
        m_current->stop();
    m_current = nullptr;
    m_status = 0;
    m_plugged = false;
}

void Board::plug(quint8 deviceNumber)
{
    m_plugged = true;
    ++m_generation;
    m_deviceNumber = deviceNumber;
}

void Board::countFor(quint8 address, bool acked)
{
    if (address == kFsAddress) {
        ++m_storageTransfers;
        CommandCount& c = m_storageByCommand[m_module.currentCommand()];
        ++c.transfers;
        if (acked)
            ++c.acked;
    } else if (address == kEepromAddress) {
        ++m_eepromTransfers;
    }
}

QJsonObject Board::transferCounts() const
{
    QJsonObject byCommand;
    const QMap<quint8, quint64>& busy = m_module.busyMsByCommand();
    for (auto it = m_storageByCommand.constBegin(); it != m_storageByCommand.constEnd(); ++it)
        byCommand[QStringLiteral("%1").arg(it.key(), 2, 16, QLatin1Char('0'))] =
            QJsonObject{{"transfers", double(it.value().transfers)},
                        {"acked", double(it.value().acked)},
                        {"busyMs", double(busy.value(it.key()))}};
    // The adapter's share is what remains: of 100 transfers with 60 for storage and 30 for the
    // EEPROM, 10.
    return QJsonObject{{"total", double(m_controlTransfers)},
                       {"storage", double(m_storageTransfers)},
                       {"storageByCommand", byCommand},
                       {"eeprom", double(m_eepromTransfers)},
                       {"statusReads", double(m_statusReads)},
                       {"adapter", double(m_controlTransfers - m_storageTransfers - m_eepromTransfers)}};
}

I2cSlave* Board::slave(quint8 address)
{
    if (address == kFsAddress)
        return &m_module;
    if (address == kEepromAddress)
        return &m_eeprom;
    return nullptr;
}

Board::Result Board::control(quint8 requestType, quint8 request, quint16 value, quint16 index,
                             const QByteArray& out, quint16 size)
{
    Result r;
    ++m_controlTransfers;
    if (!m_plugged) {
        r.result = -ENODEV;
        return r;
    }
    // Bits 5 and 6 hold the request type, 20h for class and 40h for vendor; the direction bit is
    // masked out and read separately below.
    const quint8 kind = requestType & 0x60;
    if (kind != 0x20 && kind != 0x40) {
        r.result = -EPIPE; // standard requests are not modelled
        return r;
    }
    const bool in = (requestType & 0x80) != 0;
    switch (request) {
    case 0: // echo
        r.data = QByteArray(2, '\0');
        r.data[0] = char(value & 0xFF);
        r.data[1] = char(value >> 8);
        r.data = r.data.left(size);
        r.result = r.data.size();
        return r;
    case 1: // functionality: plain I2C and emulated SMBus
        r.data = QByteArray::fromHex("0900ff0e").left(size);
        r.result = r.data.size();
        return r;
    case 2:
        r.result = 0;
        return r;
    case 3:
        ++m_statusReads;
        // Before the first I2C transfer the last address is 0, which matches neither device, so
        // the request falls to the adapter's share.
        countFor(m_lastAddress);
        r.data = QByteArray(1, char(m_status)).left(size);
        r.result = r.data.size();
        return r;
    default:
        break;
    }
    if (request < 4 || request > 7) {
        r.result = -EPIPE;
        return r;
    }
    // Every transfer begins with an address phase: a start condition when
    // flag 1 is set, else a repeated start that continues the transaction.
    const bool stopFlag = request & 2;
    const bool read = value & 1;
    // Closes what a transfer without the stop flag left open. In an EEPROM read this ends the
    // address write, and the memory pointer it set survives for the read.
    if (m_current)
        m_current->stop();
    m_current = nullptr;
    if (m_module.takeUnplugRequest() || m_eeprom.takePowerLoss()) {
        unplug();
        r.result = -ENODEV;
        return r;
    }
    I2cSlave* s = slave(quint8(index & 0x7F));
    if (s && s->begin(read)) {
        m_current = s;
        m_status = 1;
    } else {
        m_status = 2;
    }
    if (in) {
        // The adapter returns the requested length even when nobody answered.
        r.data = (m_current && read) ? m_current->readBytes(size) : QByteArray(size, '\0');
        r.result = size;
    } else {
        if (m_current && !read && !out.isEmpty())
            m_current->writeBytes(out);
        // The full length is reported even without an acknowledgement; the host learns of that
        // through request 3.
        r.result = out.size();
    }
    // Noted before the stop clears m_current, or transfers with the stop flag would count as
    // unacknowledged.
    const bool acknowledged = m_current != nullptr;
    if (stopFlag && m_current) {
        m_current->stop();
        m_current = nullptr;
        // A cut EEPROM write took the board's power with it.
        if (m_module.takeUnplugRequest() || m_eeprom.takePowerLoss())
            unplug();
    }
    m_lastAddress = quint8(index & 0x7F);
    countFor(m_lastAddress, acknowledged);
    return r;
}
