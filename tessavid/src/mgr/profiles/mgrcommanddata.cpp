/*
 * Converts a cloud command between its map form, its JSON parameters and the fields kept in
 * memory. setMap() starts from a cleared object and derives the two states from the keys present,
 * so the order of its steps matters; toMap() writes back what is set, with parameters and status
 * on request. Times are read as ISO text with milliseconds and written to the second.
 */
#include "mgr/profiles/mgrcommanddata.h"
#include "mgr/mgrnames.h"

#include <QDebug>
#include <QJsonDocument>

namespace {
// A key holding null counts as missing, so a JSON null date or result leaves the default in place.
bool present(const QVariantMap& map, const QString& key)
{
    const auto it = map.constFind(key);
    return it != map.constEnd() && !it.value().isNull();
}

QDateTime withZone(const QDateTime& dt, const QTimeZone& zone)
{
    // The clock digits stay and the instant moves: 10:00 UTC given a +03:00 zone becomes
    // 10:00+03:00, which is 07:00 UTC.
    QDateTime result = dt;
    if (result.isValid())
        result.setTimeZone(zone);
    return result;
}
} // namespace

MgrCommandData::MgrCommandData(const QVariantMap& map)
{
    setMap(map);
}

void MgrCommandData::setExecDt(const QDateTime& dt, const QTimeZone& zone)
{
    m_execDt = withZone(dt, zone);
}

void MgrCommandData::setReceiveDt(const QDateTime& dt, const QTimeZone& zone)
{
    m_receiveDt = withZone(dt, zone);
}

QDateTime MgrCommandData::parseDateTime(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return QDateTime();
    return QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
}

QString MgrCommandData::isoDateTime(const QDateTime& dt)
{
    if (!dt.isValid())
        return QString();
    QDateTime seconds = dt;
    seconds.setTime(QTime(dt.time().hour(), dt.time().minute(), dt.time().second()));
    return seconds.toString(Qt::ISODate);
}

QString MgrCommandData::paramsJson() const
{
    const int type = m_params.userType();
    if (type != QMetaType::QVariantMap && type != QMetaType::QVariantList)
        return QString();
    return QString::fromUtf8(QJsonDocument::fromVariant(m_params).toJson(QJsonDocument::Compact));
}

void MgrCommandData::setParamsJson(const QString& json)
{
    // Cleared first, so text that does not parse leaves null parameters rather than the former
    // ones.
    m_params = QVariant();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return;
    m_params = doc.toVariant();
}

void MgrCommandData::setMap(const QVariantMap& map)
{
    clear();
    if (map.contains(QStringLiteral("id")))
        m_id = map.value(QStringLiteral("id")).toString();
    if (map.contains(QStringLiteral("command")))
        m_command = map.value(QStringLiteral("command")).toString();
    if (present(map, QStringLiteral("createDt"))) {
        const QVariant text = map.value(QStringLiteral("createDt"));
        m_createDt = parseDateTime(text);
        qWarning() << "command createDt" << text.toString() << m_createDt;
    }
    if (present(map, QStringLiteral("execDt")))
        m_execDt = parseDateTime(map.value(QStringLiteral("execDt")));
    if (present(map, QStringLiteral("receiveDt")))
        m_receiveDt = parseDateTime(map.value(QStringLiteral("receiveDt")));
    if (map.contains(QStringLiteral("params")))
        m_params = map.value(QStringLiteral("params"));
    if (present(map, QStringLiteral("resultCode")))
        m_resultCode = map.value(QStringLiteral("resultCode")).toInt();
    // No result yet means received (1); otherwise true gives 4 and false gives 3.
    if (!present(map, QStringLiteral("resultIsError")))
        m_resultIsError = MgrCommandReceived;
    else
        setResultIsError(map.value(QStringLiteral("resultIsError")).toBool());
    if (map.contains(QStringLiteral("resultMsg")))
        m_resultMsg = map.value(QStringLiteral("resultMsg")).toString();
    // The low byte is kept and a value above 4 falls back to 1: 260 is read as 4, 9 as 1.
    if (map.contains(QStringLiteral("status")))
        m_status = static_cast<quint8>(map.value(QStringLiteral("status")).toUInt() & 0xFF);
    if (m_status > MgrCommandFailed)
        m_status = MgrCommandReceived;
    // The dates overrule the status sent, so this has to follow the result state. With a valid
    // execDt the status is that state, 3 for an executed command with resultIsError false; with a
    // receiveDt alone it is 1.
    if (m_execDt.isValid())
        m_status = m_resultIsError;
    else if (m_receiveDt.isValid())
        m_status = MgrCommandReceived;
}

QVariantMap MgrCommandData::toMap(bool withParams, bool withStatus) const
{
    QVariantMap map;
    if (!m_id.isEmpty())
        map.insert(QStringLiteral("id"), m_id);
    if (!m_command.isEmpty())
        map.insert(QStringLiteral("command"), m_command);
    if (m_createDt.isValid())
        map.insert(QStringLiteral("createDt"), isoDateTime(m_createDt));
    if (m_execDt.isValid())
        map.insert(QStringLiteral("execDt"), isoDateTime(m_execDt));
    if (withParams && !m_params.isNull())
        map.insert(QStringLiteral("params"), m_params);
    if (m_receiveDt.isValid())
        map.insert(QStringLiteral("receiveDt"), isoDateTime(m_receiveDt));
    // -1 is the default for no code, so it is left out while 0 is written.
    if (m_resultCode >= 0)
        map.insert(QStringLiteral("resultCode"), m_resultCode);
    // States 0 to 2 have no result yet and omit the key; setMap() then reads the map as received,
    // so a taken state does not survive the round trip.
    if (m_resultIsError > MgrCommandTaken)
        map.insert(QStringLiteral("resultIsError"), m_resultIsError != MgrCommandDone);
    if (!m_resultMsg.isEmpty())
        map.insert(QStringLiteral("resultMsg"), m_resultMsg);
    if (withStatus)
        map.insert(QStringLiteral("status"), int(m_status));
    return map;
}

MgrCommandType MgrCommandData::commandType() const
{
    return MgrCommandType(MgrNames::commandType(m_command));
}

bool MgrCommandData::operator==(const MgrCommandData& other) const
{
    // QDateTime compares instants, so 10:00+03:00 equals 07:00Z.
    return m_id == other.m_id && m_command == other.m_command && m_createDt == other.m_createDt
        && m_execDt == other.m_execDt && m_params == other.m_params && m_receiveDt == other.m_receiveDt
        && m_resultCode == other.m_resultCode && m_resultIsError == other.m_resultIsError
        && m_resultMsg == other.m_resultMsg && m_status == other.m_status;
}
