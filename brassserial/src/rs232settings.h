#pragma once

#include "brassserial_global.h"
#include "rs232portsettings.h"

#include <QList>
#include <QMap>
#include <QSerialPort>
#include <QString>
#include <QVariant>

namespace brass {
namespace deprecated {

// A named settings section holding one port's settings, exchanged as rows
// {"group": section, "key": setting, "value": value}. A section takes only
// rows of its own name, so the rows of several sections can be offered to
// each in turn.
class BRASSSERIAL_EXPORT RS232Settings
{
public:
    explicit RS232Settings(const QString &section);
    virtual ~RS232Settings();

    static const QString PORT_NAME;         // "portName"
    static const QString PORT_BAUDRATE;     // "baudrate"
    static const QString PORT_FLOW_CONTROL; // "flowControl"
    static const QString PORT_PARITY;       // "parity"
    static const QString PORT_DATABITS;     // "dataBits"
    static const QString PORT_STOPBIT;      // "stopBit"

    QString section() const;
    void setSection(const QString &section);

    Rs232PortSettings portSettings() const;
    void setPortSettings(const Rs232PortSettings &settings);

    QString portName() const;
    void setPortName(const QString &portName);
    int baudrate() const;
    void setBaudrate(QSerialPort::BaudRate baudrate);
    QSerialPort::FlowControl flowControl() const;
    void setFlowControl(QSerialPort::FlowControl flowControl);
    QSerialPort::Parity parityType() const;
    void setParityType(QSerialPort::Parity parity);
    QSerialPort::DataBits dataBits() const;
    void setDataBitsType(QSerialPort::DataBits dataBits);
    QSerialPort::StopBits stopBits() const;
    void setStopBits(QSerialPort::StopBits stopBits);

    // Applies one row of this section; false for a row of another section,
    // without "group", or with a key that is none of the six.
    bool setValue(const QMap<QString, QVariant> &row);
    // Applies every row; elements that are not rows of this section are skipped.
    void setList(const QList<QVariant> &rows);
    QVariantList toList() const;

private:
    QString m_section;
    Rs232PortSettings m_portSettings;
};

} // namespace deprecated
} // namespace brass
