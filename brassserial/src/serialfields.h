#pragma once

#include <QSerialPort>
#include <QString>
#include <QVariantMap>

#include <utility>

namespace brass {
namespace detail {

// The six settings of a serial port as both settings values hold them, with
// the move rules those values keep for their callers: a move construction
// takes the port name over (the source is left with an empty name) and copies
// the numbers; a move assignment exchanges the two names and copies the numbers.
struct SerialFields
{
    SerialFields() = default;
    SerialFields(const QString &name, int baud, QSerialPort::DataBits data, QSerialPort::Parity par,
                 QSerialPort::StopBits stop, QSerialPort::FlowControl flow)
        : portName(name), baudRate(baud), dataBits(data), parity(par), stopBits(stop), flowControl(flow)
    {
    }
    SerialFields(const SerialFields &other) = default;
    SerialFields &operator=(const SerialFields &other) = default;
    SerialFields(SerialFields &&other) noexcept
        : portName(std::move(other.portName)), baudRate(other.baudRate), dataBits(other.dataBits),
          parity(other.parity), stopBits(other.stopBits), flowControl(other.flowControl)
    {
        other.portName = QString();
    }
    SerialFields &operator=(SerialFields &&other) noexcept
    {
        portName.swap(other.portName);
        copyNumbers(other);
        return *this;
    }

    void copyNumbers(const SerialFields &other)
    {
        baudRate = other.baudRate;
        dataBits = other.dataBits;
        parity = other.parity;
        stopBits = other.stopBits;
        flowControl = other.flowControl;
    }

    bool operator==(const SerialFields &other) const
    {
        return portName == other.portName && baudRate == other.baudRate && dataBits == other.dataBits
               && parity == other.parity && stopBits == other.stopBits && flowControl == other.flowControl;
    }

    QString portName;
    int baudRate = 115200;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;
    QSerialPort::FlowControl flowControl = QSerialPort::NoFlowControl;
};

// Named choices shared by the group form and the readable map: name to number.
inline QVariantMap parityChoices()
{
    return {{QStringLiteral("NONE"), int(QSerialPort::NoParity)},
            {QStringLiteral("EVEN"), int(QSerialPort::EvenParity)},
            {QStringLiteral("ODD"), int(QSerialPort::OddParity)},
            {QStringLiteral("SPACE"), int(QSerialPort::SpaceParity)},
            {QStringLiteral("MARK"), int(QSerialPort::MarkParity)}};
}

inline QVariantMap stopBitsChoices()
{
    return {{QStringLiteral("STOP_1"), int(QSerialPort::OneStop)},
            {QStringLiteral("STOP_15"), int(QSerialPort::OneAndHalfStop)},
            {QStringLiteral("STOP_2"), int(QSerialPort::TwoStop)}};
}

inline QVariantMap flowControlChoices()
{
    return {{QStringLiteral("NO"), int(QSerialPort::NoFlowControl)},
            {QStringLiteral("HARDWARE"), int(QSerialPort::HardwareControl)},
            {QStringLiteral("SOFTWARE"), int(QSerialPort::SoftwareControl)}};
}

// The first name, in key order, whose number is the given one; an empty text
// when no name has it.
inline QString choiceName(const QVariantMap &choices, int number)
{
    for (auto it = choices.constBegin(); it != choices.constEnd(); ++it) {
        if (it.value().toInt() == number)
            return it.key();
    }
    return QString();
}

} // namespace detail
} // namespace brass
