/*
 * Holds the identity behind a request: it cleans the ids, decides which cabinet applies, and
 * moves, swaps and compares the whole set. The setters for the cabinet and client ids pass through
 * normalisedId, so later comparisons see the cleaned form.
 */
#include "records/logindata.h"

#include <utility>

// The source's texts are left empty, but its cashier record and brief flag are copied and stay as
// they were.
LoginData::LoginData(LoginData&& other) noexcept
    : m_cabinetId(std::exchange(other.m_cabinetId, QString()))
    , m_clientId(std::exchange(other.m_clientId, QString()))
    , m_regNumber(std::exchange(other.m_regNumber, QString()))
    , m_serial(std::exchange(other.m_serial, QString()))
    , m_model(std::exchange(other.m_model, QString()))
    , m_cashierData(other.m_cashierData)
    , m_inn(std::exchange(other.m_inn, QString()))
    , m_brief(other.m_brief)
{
}

QString LoginData::normalisedId(const QString& id)
{
    const auto loose = [](QChar c) { return c.isSpace() || c.category() == QChar::Other_Control; };
    int begin = 0;
    int end = id.size();
    // If every character is loose, begin reaches end, the second loop does not run and the result
    // is empty.
    while (begin < end && loose(id.at(begin)))
        ++begin;
    while (end > begin && loose(id.at(end - 1)))
        --end;
    return begin == 0 && end == id.size() ? id : id.mid(begin, end - begin);
}

bool LoginData::hasControlCharacter(const QString& text)
{
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control)
            return true;
    return false;
}

QString LoginData::cabinetId() const
{
    const qint64 cabinet = m_cashierData.idCabinet();
    // With record cabinet 7 and requested "9" the answer is "7"; with record cabinet -1 it is "9",
    // or "-1" if nothing was requested.
    if (cabinet > 0 || m_cabinetId.isEmpty())
        return QString::number(cabinet);
    return m_cabinetId;
}

void LoginData::swap(LoginData& other) noexcept
{
    m_cabinetId.swap(other.m_cabinetId);
    m_clientId.swap(other.m_clientId);
    m_regNumber.swap(other.m_regNumber);
    m_serial.swap(other.m_serial);
    m_model.swap(other.m_model);
    std::swap(m_cashierData, other.m_cashierData);
    m_inn.swap(other.m_inn);
    std::swap(m_brief, other.m_brief);
}

bool LoginData::operator==(const LoginData& other) const
{
    return m_cabinetId == other.m_cabinetId && m_clientId == other.m_clientId && m_regNumber == other.m_regNumber
        && m_serial == other.m_serial && m_model == other.m_model && m_cashierData == other.m_cashierData
        && m_inn == other.m_inn && m_brief == other.m_brief;
}
