/*
 * Holds one serial port's settings as a value and carries them to and from a
 * ConfigParametresGroup. The accessors, the comparisons and both conversions work on the single
 * member m_fields. toGroup pairs the current values with the choices offered for them and asks for
 * the machine's ports anew on each call. parseGroup resets the fields and then takes over the
 * parameters the group contains, without comparing them with the offered choices itself.
 */
#include "comportsettings.h"

#include "confighelper/configparametresgroup.h"

#include <QSerialPortInfo>
#include <QStringList>

#include <utility>

namespace brass {

// toGroup and parseGroup meet through these keys. A group stored under a renamed key would read as
// if that setting were missing.
const char *const ComPortSettings::KEY_PORT_NAME = "portName";
const char *const ComPortSettings::KEY_BAUDRATE = "baudrate";
const char *const ComPortSettings::KEY_DATA_BITS = "dataBits";
const char *const ComPortSettings::KEY_PARITY = "parity";
const char *const ComPortSettings::KEY_STOP_BIT = "stopBit";
const char *const ComPortSettings::KEY_FLOW_CONTROL = "flowControl";

ComPortSettings::ComPortSettings() = default;

ComPortSettings::ComPortSettings(QString portName, int baudRate, QSerialPort::DataBits dataBits,
                                 QSerialPort::Parity parity, QSerialPort::StopBits stopBits,
                                 QSerialPort::FlowControl flowControl)
    : m_fields(portName, baudRate, dataBits, parity, stopBits, flowControl)
{
}

ComPortSettings::ComPortSettings(const ComPortSettings &other) = default;
ComPortSettings::ComPortSettings(ComPortSettings &&other) noexcept = default;
ComPortSettings &ComPortSettings::operator=(const ComPortSettings &other) = default;
ComPortSettings &ComPortSettings::operator=(ComPortSettings &&other) noexcept = default;
ComPortSettings::~ComPortSettings() = default;

bool ComPortSettings::operator==(const ComPortSettings &other) const { return m_fields == other.m_fields; }
bool ComPortSettings::operator!=(const ComPortSettings &other) const { return !(*this == other); }
// Looks at the name alone and does not trim it: a name of blanks given to setPortName counts as
// valid, while parseGroup trims the same text to empty.
bool ComPortSettings::isValid() const { return !m_fields.portName.isEmpty(); }

QString ComPortSettings::portName() const { return m_fields.portName; }
int ComPortSettings::baudRate() const { return m_fields.baudRate; }
QSerialPort::DataBits ComPortSettings::dataBits() const { return m_fields.dataBits; }
QSerialPort::Parity ComPortSettings::parity() const { return m_fields.parity; }
QSerialPort::StopBits ComPortSettings::stopBits() const { return m_fields.stopBits; }
QSerialPort::FlowControl ComPortSettings::flowControl() const { return m_fields.flowControl; }

void ComPortSettings::setPortName(const QString &portName) { m_fields.portName = portName; }
void ComPortSettings::setBaudRate(const int &baudRate) { m_fields.baudRate = baudRate; }
void ComPortSettings::setDataBits(const QSerialPort::DataBits &dataBits) { m_fields.dataBits = dataBits; }
void ComPortSettings::setParity(const QSerialPort::Parity &parity) { m_fields.parity = parity; }
void ComPortSettings::setStopBits(const QSerialPort::StopBits &stopBits) { m_fields.stopBits = stopBits; }
void ComPortSettings::setFlowControl(const QSerialPort::FlowControl &flowControl)
{
    m_fields.flowControl = flowControl;
}

// Replaces all fields at once; parseGroup relies on this for the settings a group lacks.
void ComPortSettings::clean() { m_fields = detail::SerialFields(); }

namespace {

// Turns the stored number into its choice name. When choiceName gives an empty name, the fallback
// is selected instead, so the parameter is added in either case.
void addChoice(ConfigParametresGroup &group, const char *key, const QVariantMap &choices, int number,
               const char *fallback)
{
    QString selected = detail::choiceName(choices, number);
    if (selected.isEmpty())
        selected = QLatin1String(fallback);
    group.addParameter(KeyValConfigParameter(QLatin1String(key), choices, selected).clone());
}

} // namespace

ConfigParametresGroup ComPortSettings::toGroup() const
{
    ConfigParametresGroup group;

    // Ports as the platform lists them, unsorted; the current name stays the
    // value even when that port is absent.
    QStringList ports;
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : infos) {
        if (!info.isNull())
            ports << info.portName();
    }
    // The parameter is a temporary that ends with this statement, so the group is handed a clone.
    group.addParameter(StringConfigParameter(QLatin1String(KEY_PORT_NAME), ports, m_fields.portName).clone());

    const QList<qint32> rates = QSerialPortInfo::standardBaudRates();
    // The current rate is passed on as it is, even when the platform's list of standard rates does
    // not contain it.
    group.addParameter(IntConfigParameter<int>(QLatin1String(KEY_BAUDRATE), rates, m_fields.baudRate).clone());
    group.addParameter(
        IntConfigParameter<int>(QLatin1String(KEY_DATA_BITS), QList<int>{5, 6, 7, 8}, m_fields.dataBits).clone());

    // A parity number without a name is shown as "NONE"; m_fields itself keeps its number.
    addChoice(group, KEY_PARITY, detail::parityChoices(), m_fields.parity, "NONE");
    addChoice(group, KEY_STOP_BIT, detail::stopBitsChoices(), m_fields.stopBits, "STOP_1");
    addChoice(group, KEY_FLOW_CONTROL, detail::flowControlChoices(), m_fields.flowControl, "NO");
    return group;
}

void ComPortSettings::parseGroup(const ConfigParametresGroup &group)
{
    // Has to come before the reads below: a setting missing from the group then takes its reset
    // value instead of keeping the one from before the call.
    clean();
    // Asks contains() before indexing, so an absent key gives a null pointer and the matching "if"
    // below skips that field.
    auto present = [&group](const char *key) {
        const QString name = QLatin1String(key);
        return group.contains(name) ? group[name] : QSharedPointer<AbstractConfigParameter>();
    };
    if (auto p = present(KEY_PORT_NAME))
        m_fields.portName = p->toString().trimmed();
    if (auto p = present(KEY_BAUDRATE))
        m_fields.baudRate = p->toInt();
    if (auto p = present(KEY_DATA_BITS))
        m_fields.dataBits = static_cast<QSerialPort::DataBits>(p->toInt());
    // toGroup selects a choice by name, but here a number is read, so the parameter's toInt() has
    // to give the number behind the name. The cast does not check the range.
    if (auto p = present(KEY_PARITY))
        m_fields.parity = static_cast<QSerialPort::Parity>(p->toInt());
    if (auto p = present(KEY_STOP_BIT))
        m_fields.stopBits = static_cast<QSerialPort::StopBits>(p->toInt());
    if (auto p = present(KEY_FLOW_CONTROL))
        m_fields.flowControl = static_cast<QSerialPort::FlowControl>(p->toInt());
}

} // namespace brass
