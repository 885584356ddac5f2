/*
 * Keeps one port's settings in m_fields and converts them to and from two kinds of variant map.
 * toMap and setMap use short keys and plain numbers; toBeautyMap and setBeautyMap use full keys
 * and write parity, stop bits and flow control as names. Both setters replace the whole earlier
 * state: setMap writes each field with a default of its own, while setBeautyMap cleans first and
 * then applies the keys it finds.
 */
#include "rs232portsettings.h"

namespace brass {
namespace deprecated {

namespace {
// Keys of the compact map, shared by toMap and setMap; maps already stored can be read only while
// these stay unchanged.
const QString kPn = QStringLiteral("pn");
const QString kBr = QStringLiteral("br");
const QString kDb = QStringLiteral("db");
const QString kPar = QStringLiteral("par");
const QString kSb = QStringLiteral("sb");
const QString kFc = QStringLiteral("fc");

const QString kPortName = QStringLiteral("portName");
const QString kBaudrate = QStringLiteral("baudrate");
const QString kDataBits = QStringLiteral("dataBits");
const QString kParity = QStringLiteral("parity");
// Plural, unlike the "stopBit" of ComPortSettings and RS232Settings, so an entry stored under
// their key is not found by setBeautyMap.
const QString kStopBits = QStringLiteral("stopBits");
const QString kFlowControl = QStringLiteral("flowControl");

// The default applies only when the key is absent. A present value that is not a number converts
// to 0: "br" holding "fast" gives 0 baud, not 9600.
int compactNumber(const QMap<QString, QVariant> &map, const QString &key, int missing)
{
    const auto it = map.constFind(key);
    return it == map.constEnd() ? missing : it->toInt();
}

// A readable choice name, upper-cased and trimmed.
QString choiceText(const QVariant &value) { return value.toString().toUpper().trimmed(); }

// Number of a readable choice name; names outside the table give the fallback.
int choiceNumber(const QVariantMap &choices, const QVariant &value, int fallback)
{
    // The lookup is exact after the clean-up of the text: " even " is searched as "EVEN", so the
    // table's keys have to be upper case to be found.
    const auto it = choices.constFind(choiceText(value));
    return it == choices.constEnd() ? fallback : it->toInt();
}

// A number without a name leaves its key out of the map; setBeautyMap then keeps the reset value
// for that field.
void putChoice(QMap<QString, QVariant> &map, const QString &key, const QVariantMap &choices, int number)
{
    const QString name = detail::choiceName(choices, number);
    if (!name.isEmpty())
        map.insert(key, name);
}
} // namespace

Rs232PortSettings::Rs232PortSettings() = default;

Rs232PortSettings::Rs232PortSettings(QString portName, int baudRate, QSerialPort::DataBits dataBits,
                                     QSerialPort::Parity parity, QSerialPort::StopBits stopBits,
                                     QSerialPort::FlowControl flowControl)
    : m_fields(portName, baudRate, dataBits, parity, stopBits, flowControl)
{
}

// setMap writes each field, so nothing from the initial state of m_fields remains.
Rs232PortSettings::Rs232PortSettings(const QMap<QString, QVariant> &map) { setMap(map); }

Rs232PortSettings::Rs232PortSettings(const Rs232PortSettings &other) = default;
Rs232PortSettings::Rs232PortSettings(Rs232PortSettings &&other) noexcept = default;
Rs232PortSettings &Rs232PortSettings::operator=(const Rs232PortSettings &other) = default;
Rs232PortSettings &Rs232PortSettings::operator=(Rs232PortSettings &&other) noexcept = default;
Rs232PortSettings::~Rs232PortSettings() = default;

bool Rs232PortSettings::operator==(const Rs232PortSettings &other) const { return m_fields == other.m_fields; }
bool Rs232PortSettings::operator!=(const Rs232PortSettings &other) const { return !(*this == other); }
bool Rs232PortSettings::isValid() const { return !m_fields.portName.isEmpty(); }

QString Rs232PortSettings::portName() const { return m_fields.portName; }
int Rs232PortSettings::baudRate() const { return m_fields.baudRate; }
QSerialPort::DataBits Rs232PortSettings::dataBits() const { return m_fields.dataBits; }
QSerialPort::Parity Rs232PortSettings::parity() const { return m_fields.parity; }
QSerialPort::StopBits Rs232PortSettings::stopBits() const { return m_fields.stopBits; }
QSerialPort::FlowControl Rs232PortSettings::flowControl() const { return m_fields.flowControl; }

void Rs232PortSettings::setPortName(const QString &portName) { m_fields.portName = portName; }
void Rs232PortSettings::setBaudRate(const int &baudRate) { m_fields.baudRate = baudRate; }
void Rs232PortSettings::setDataBits(const QSerialPort::DataBits &dataBits) { m_fields.dataBits = dataBits; }
void Rs232PortSettings::setParity(const QSerialPort::Parity &parity) { m_fields.parity = parity; }
void Rs232PortSettings::setStopBits(const QSerialPort::StopBits &stopBits) { m_fields.stopBits = stopBits; }
void Rs232PortSettings::setFlowControl(const QSerialPort::FlowControl &flowControl)
{
    m_fields.flowControl = flowControl;
}

void Rs232PortSettings::clean() { m_fields = detail::SerialFields(); }

// The caller gets a separate object; later changes to either one do not reach the other.
QSharedPointer<Rs232PortSettings> Rs232PortSettings::clone() const
{
    return QSharedPointer<Rs232PortSettings>(new Rs232PortSettings(*this));
}

QMap<QString, QVariant> Rs232PortSettings::toMap() const
{
    // The enums are stored as plain ints because setMap reads them back with toInt(). COM1 at 9600
    // baud with 8 data bits, no parity, one stop bit and no flow control gives pn "COM1", br 9600,
    // db 8, par 0, sb 1, fc 0.
    return {{kPn, m_fields.portName},
            {kBr, m_fields.baudRate},
            {kDb, int(m_fields.dataBits)},
            {kPar, int(m_fields.parity)},
            {kSb, int(m_fields.stopBits)},
            {kFc, int(m_fields.flowControl)}};
}

void Rs232PortSettings::setMap(const QMap<QString, QVariant> &map)
{
    // Every field is written: a missing "pn" empties the name, a missing
    // number takes the compact map's own default (9600 baud).
    m_fields.portName = map.value(kPn).toString();
    m_fields.baudRate = compactNumber(map, kBr, 9600);
    // The remaining defaults are 8 data bits, no parity, one stop bit and no flow control. Numbers
    // that are present are cast without a range check.
    m_fields.dataBits = static_cast<QSerialPort::DataBits>(compactNumber(map, kDb, QSerialPort::Data8));
    m_fields.parity = static_cast<QSerialPort::Parity>(compactNumber(map, kPar, QSerialPort::NoParity));
    m_fields.stopBits = static_cast<QSerialPort::StopBits>(compactNumber(map, kSb, QSerialPort::OneStop));
    m_fields.flowControl =
        static_cast<QSerialPort::FlowControl>(compactNumber(map, kFc, QSerialPort::NoFlowControl));
}

QMap<QString, QVariant> Rs232PortSettings::toBeautyMap() const
{
    QMap<QString, QVariant> map;
    // Without a name, blanks included, the result is an empty map and the other settings are not
    // written. Otherwise the trimmed name is stored, so " COM1 " becomes "COM1".
    const QString name = m_fields.portName.trimmed();
    if (name.isEmpty())
        return map;
    map.insert(kPortName, name);
    map.insert(kBaudrate, m_fields.baudRate);
    map.insert(kDataBits, int(m_fields.dataBits));
    // These three are written as names and may be left out, whereas baud rate and data bits above
    // are always written as numbers once there is a name.
    putChoice(map, kParity, detail::parityChoices(), m_fields.parity);
    putChoice(map, kStopBits, detail::stopBitsChoices(), m_fields.stopBits);
    putChoice(map, kFlowControl, detail::flowControlChoices(), m_fields.flowControl);
    return map;
}

void Rs232PortSettings::setBeautyMap(const QMap<QString, QVariant> &map)
{
    // Needed because the keys below are applied only when present; without it, a partial map would
    // mix with the earlier settings.
    clean();
    if (map.contains(kPortName))
        m_fields.portName = map.value(kPortName).toString();
    // A key that is present overrides the reset value even when its text is not a number: "fast"
    // gives 0.
    if (map.contains(kBaudrate))
        m_fields.baudRate = static_cast<int>(map.value(kBaudrate).toUInt());
    if (map.contains(kDataBits))
        m_fields.dataBits = static_cast<QSerialPort::DataBits>(map.value(kDataBits).toUInt());
    // An unknown name gives 0, which is NoParity, while a missing key keeps the value set by
    // clean().
    if (map.contains(kParity))
        m_fields.parity =
            static_cast<QSerialPort::Parity>(choiceNumber(detail::parityChoices(), map.value(kParity), 0));
    // The fallback is 1, OneStop, because QSerialPort has no stop-bits value 0.
    if (map.contains(kStopBits))
        m_fields.stopBits =
            static_cast<QSerialPort::StopBits>(choiceNumber(detail::stopBitsChoices(), map.value(kStopBits), 1));
    // Here the fallback 0 is NoFlowControl.
    if (map.contains(kFlowControl))
        m_fields.flowControl = static_cast<QSerialPort::FlowControl>(
            choiceNumber(detail::flowControlChoices(), map.value(kFlowControl), 0));
}

} // namespace deprecated
} // namespace brass
