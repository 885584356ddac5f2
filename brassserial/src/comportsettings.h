#pragma once

#include "brassserial_global.h"
#include "serialfields.h"

#include <QSerialPort>
#include <QString>

namespace brass {

class ConfigParametresGroup;

// The settings of one serial port as a plain value, convertible into a
// configuration-parameter group (with the machine's ports, the standard baud
// rates and named choices as allowed values) and back. Values are stored
// unchecked; a value is valid when its port name is not empty.
class BRASSSERIAL_EXPORT ComPortSettings
{
public:
    ComPortSettings();
    ComPortSettings(QString portName, int baudRate, QSerialPort::DataBits dataBits, QSerialPort::Parity parity,
                    QSerialPort::StopBits stopBits, QSerialPort::FlowControl flowControl);
    ComPortSettings(const ComPortSettings &other);
    ComPortSettings(ComPortSettings &&other) noexcept;
    ComPortSettings &operator=(const ComPortSettings &other);
    ComPortSettings &operator=(ComPortSettings &&other) noexcept;
    ~ComPortSettings();

    bool operator==(const ComPortSettings &other) const;
    bool operator!=(const ComPortSettings &other) const;

    bool isValid() const;

    QString portName() const;
    int baudRate() const;
    QSerialPort::DataBits dataBits() const;
    QSerialPort::Parity parity() const;
    QSerialPort::StopBits stopBits() const;
    QSerialPort::FlowControl flowControl() const;

    void setPortName(const QString &portName);
    void setBaudRate(const int &baudRate);
    void setDataBits(const QSerialPort::DataBits &dataBits);
    void setParity(const QSerialPort::Parity &parity);
    void setStopBits(const QSerialPort::StopBits &stopBits);
    void setFlowControl(const QSerialPort::FlowControl &flowControl);

    void clean();

    // Group keys ("stopBit" is singular by design: stored settings use it).
    static const char *const KEY_PORT_NAME;    // "portName"
    static const char *const KEY_BAUDRATE;     // "baudrate"
    static const char *const KEY_DATA_BITS;    // "dataBits"
    static const char *const KEY_PARITY;       // "parity"
    static const char *const KEY_STOP_BIT;     // "stopBit"
    static const char *const KEY_FLOW_CONTROL; // "flowControl"

    ConfigParametresGroup toGroup() const;
    void parseGroup(const ConfigParametresGroup &group);

private:
    detail::SerialFields m_fields;
};

} // namespace brass
