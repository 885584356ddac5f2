#pragma once

#include "brassserial_global.h"
#include "serialfields.h"

#include <QMap>
#include <QSerialPort>
#include <QSharedPointer>
#include <QString>
#include <QVariant>

namespace brass {
namespace deprecated {

// Older form of the serial-port settings value, kept for settings stored as
// variant maps: a compact map ("pn", "br", "db", "par", "sb", "fc"; 9600 baud
// when "br" is missing) and a readable map with named choices ("stopBits",
// plural). Values are stored unchecked.
class BRASSSERIAL_EXPORT Rs232PortSettings
{
public:
    Rs232PortSettings();
    Rs232PortSettings(QString portName, int baudRate, QSerialPort::DataBits dataBits, QSerialPort::Parity parity,
                      QSerialPort::StopBits stopBits, QSerialPort::FlowControl flowControl);
    explicit Rs232PortSettings(const QMap<QString, QVariant> &map);
    Rs232PortSettings(const Rs232PortSettings &other);
    Rs232PortSettings(Rs232PortSettings &&other) noexcept;
    Rs232PortSettings &operator=(const Rs232PortSettings &other);
    Rs232PortSettings &operator=(Rs232PortSettings &&other) noexcept;
    ~Rs232PortSettings();

    bool operator==(const Rs232PortSettings &other) const;
    bool operator!=(const Rs232PortSettings &other) const;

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
    QSharedPointer<Rs232PortSettings> clone() const;

    QMap<QString, QVariant> toMap() const;
    void setMap(const QMap<QString, QVariant> &map);

    QMap<QString, QVariant> toBeautyMap() const;
    void setBeautyMap(const QMap<QString, QVariant> &map);

private:
    detail::SerialFields m_fields;
};

} // namespace deprecated
} // namespace brass
