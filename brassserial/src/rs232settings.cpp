/*
 * Exchanges one port's settings as a list of rows, each naming a section, a setting and a value.
 * setList passes its elements one by one to setValue, which refuses rows of other sections and
 * converts the value for the matching field; toList writes the six rows back. The settings
 * themselves live in an Rs232PortSettings, to which the single getters and setters forward.
 * Applying rows changes only the settings they name and resets nothing.
 */
#include "rs232settings.h"

namespace brass {
namespace deprecated {

// setValue compares against these keys and toList writes them, so a changed key makes rows stored
// earlier be refused.
const QString RS232Settings::PORT_NAME = QStringLiteral("portName");
const QString RS232Settings::PORT_BAUDRATE = QStringLiteral("baudrate");
const QString RS232Settings::PORT_FLOW_CONTROL = QStringLiteral("flowControl");
const QString RS232Settings::PORT_PARITY = QStringLiteral("parity");
const QString RS232Settings::PORT_DATABITS = QStringLiteral("dataBits");
const QString RS232Settings::PORT_STOPBIT = QStringLiteral("stopBit");

namespace {
const QString kGroup = QStringLiteral("group");
const QString kKey = QStringLiteral("key");
const QString kValue = QStringLiteral("value");

QVariantMap row(const QString &section, const QString &key, const QVariant &value)
{
    return {{kGroup, section}, {kKey, key}, {kValue, value}};
}

// Any value other than hardware or software control is written as "OFF". flowControlOf has no case
// for "OFF" and turns it into NoFlowControl through its last return.
QString flowControlName(int flow)
{
    switch (flow) {
    case QSerialPort::HardwareControl:
        return QStringLiteral("HARDWARE");
    case QSerialPort::SoftwareControl:
        return QStringLiteral("XON/XOFF");
    default:
        return QStringLiteral("OFF");
    }
}

// Mark parity has no name in the rows and reads as "NONE".
QString parityName(int parity)
{
    switch (parity) {
    case QSerialPort::OddParity:
        return QStringLiteral("ODD");
    case QSerialPort::SpaceParity:
        return QStringLiteral("SPACE");
    case QSerialPort::EvenParity:
        return QStringLiteral("EVEN");
    // Also covers NoParity. Since parityOf reads "NONE" as NoParity, mark parity does not survive
    // a pass through toList and setList.
    default:
        return QStringLiteral("NONE");
    }
}

// Expects upper-case text, which setValue provides: "xon/xoff" arrives as "XON/XOFF" and gives
// SoftwareControl. "DTR/STR" and "XONXOFF" are accepted on reading only; flowControlName does not
// write them.
QSerialPort::FlowControl flowControlOf(const QString &upper)
{
    if (upper == QLatin1String("HARDWARE") || upper == QLatin1String("DTR/STR"))
        return QSerialPort::HardwareControl;
    if (upper == QLatin1String("XONXOFF") || upper == QLatin1String("XON/XOFF"))
        return QSerialPort::SoftwareControl;
    return QSerialPort::NoFlowControl;
}

// Unknown text gives NoParity and is not reported as an error.
QSerialPort::Parity parityOf(const QString &upper)
{
    if (upper == QLatin1String("ODD"))
        return QSerialPort::OddParity;
    if (upper == QLatin1String("EVEN"))
        return QSerialPort::EvenParity;
    if (upper == QLatin1String("SPACE"))
        return QSerialPort::SpaceParity;
    return QSerialPort::NoParity;
}

// An unsigned decimal number, 0 when the text is not one.
uint unsignedOf(const QString &text) { return text.toUInt(nullptr, 10); }
} // namespace

RS232Settings::RS232Settings(const QString &section) : m_section(section) {}
RS232Settings::~RS232Settings() = default;

QString RS232Settings::section() const { return m_section; }
// Changes which rows setValue accepts and the group toList writes; the port settings held so far
// stay.
void RS232Settings::setSection(const QString &section) { m_section = section; }

// Returns a copy, so changes to it take effect here only after setPortSettings.
Rs232PortSettings RS232Settings::portSettings() const { return m_portSettings; }
void RS232Settings::setPortSettings(const Rs232PortSettings &settings) { m_portSettings = settings; }

QString RS232Settings::portName() const { return m_portSettings.portName(); }
void RS232Settings::setPortName(const QString &portName) { m_portSettings.setPortName(portName); }
int RS232Settings::baudrate() const { return m_portSettings.baudRate(); }
// Takes the enum's rates, whereas a row read by setValue can store other numbers too.
void RS232Settings::setBaudrate(QSerialPort::BaudRate baudrate) { m_portSettings.setBaudRate(baudrate); }
QSerialPort::FlowControl RS232Settings::flowControl() const { return m_portSettings.flowControl(); }
void RS232Settings::setFlowControl(QSerialPort::FlowControl flowControl)
{
    m_portSettings.setFlowControl(flowControl);
}
QSerialPort::Parity RS232Settings::parityType() const { return m_portSettings.parity(); }
void RS232Settings::setParityType(QSerialPort::Parity parity) { m_portSettings.setParity(parity); }
QSerialPort::DataBits RS232Settings::dataBits() const { return m_portSettings.dataBits(); }
void RS232Settings::setDataBitsType(QSerialPort::DataBits dataBits) { m_portSettings.setDataBits(dataBits); }
QSerialPort::StopBits RS232Settings::stopBits() const { return m_portSettings.stopBits(); }
void RS232Settings::setStopBits(QSerialPort::StopBits stopBits) { m_portSettings.setStopBits(stopBits); }

bool RS232Settings::setValue(const QMap<QString, QVariant> &row)
{
    const auto group = row.constFind(kGroup);
    // The test for a missing "group" is separate from the comparison, so such a row is refused
    // even when the section name is empty.
    if (group == row.constEnd() || group->toString() != m_section)
        return false;
    // A missing "key" reads as empty text and matches no setting. A missing "value" also reads as
    // empty, yet is applied: it clears the port name or sets a number to 0.
    const QString key = row.value(kKey).toString();
    const QString value = row.value(kValue).toString();

    if (key == PORT_NAME)
        m_portSettings.setPortName(value);
    else if (key == PORT_BAUDRATE)
        m_portSettings.setBaudRate(static_cast<int>(unsignedOf(value)));
    else if (key == PORT_FLOW_CONTROL)
        m_portSettings.setFlowControl(flowControlOf(value.toUpper()));
    else if (key == PORT_PARITY)
        m_portSettings.setParity(parityOf(value.toUpper()));
    else if (key == PORT_DATABITS)
        m_portSettings.setDataBits(static_cast<QSerialPort::DataBits>(unsignedOf(value)));
    else if (key == PORT_STOPBIT)
        // Only the two lowest bits are kept, as the stored rows have always been read.
        m_portSettings.setStopBits(static_cast<QSerialPort::StopBits>(unsignedOf(value) & 0x3u));
    else
        return false;
    // True means the key was known, not that the value made sense: "baudrate" with "fast" stores 0
    // and still returns true. For "stopBit", "6" becomes 6 & 3 = 2, which is TwoStop.
    return true;
}

void RS232Settings::setList(const QList<QVariant> &rows)
{
    // An element that holds no map converts to an empty one, which setValue refuses. Results are
    // ignored, so one refused row does not stop the rest, and of two rows with the same key the
    // later wins.
    for (const QVariant &element : rows)
        setValue(element.toMap());
}

QVariantList RS232Settings::toList() const
{
    // Baud rate, data bits and stop bits go out as numbers. setValue turns them into text before
    // parsing, so Data8 is written as 8, read as "8" and becomes Data8 again.
    return {row(m_section, PORT_NAME, m_portSettings.portName()),
            row(m_section, PORT_BAUDRATE, m_portSettings.baudRate()),
            row(m_section, PORT_FLOW_CONTROL, flowControlName(m_portSettings.flowControl())),
            row(m_section, PORT_PARITY, parityName(m_portSettings.parity())),
            row(m_section, PORT_DATABITS, int(m_portSettings.dataBits())),
            row(m_section, PORT_STOPBIT, int(m_portSettings.stopBits()))};
}

} // namespace deprecated
} // namespace brass
