#include "cycledata.h"

namespace pellan {

CycleData::CycleData()
    : m_number(0)
    , m_flags(CycleClosed)
    , m_payouts(0)
    , m_introductions(0)
    , m_lastCheckNumber(0)
{
}

// Moving copies: a record moved from stays usable with its values.
CycleData::CycleData(const CycleData &other) = default;
CycleData::CycleData(CycleData &&other) : CycleData(static_cast<const CycleData &>(other)) {}
CycleData &CycleData::operator=(const CycleData &other) = default;
CycleData &CycleData::operator=(CycleData &&other) { return *this = static_cast<const CycleData &>(other); }
CycleData::~CycleData() = default;

quint16 CycleData::number() const { return m_number; }
void CycleData::setNumber(const quint16 &number) { m_number = number; }
QFlags<CycleData::Flag> CycleData::flags() const { return m_flags; }
void CycleData::setFlags(const QFlags<Flag> &flags) { m_flags = flags; }
QDateTime CycleData::opened() const { return m_opened; }
void CycleData::setOpened(const QDateTime &opened) { m_opened = opened; }
QDateTime CycleData::closed() const { return m_closed; }
void CycleData::setClosed(const QDateTime &closed) { m_closed = closed; }
quint16 CycleData::payouts() const { return m_payouts; }
void CycleData::setPayouts(const quint16 &payouts) { m_payouts = payouts; }
quint16 CycleData::introductions() const { return m_introductions; }
void CycleData::setIntroductions(const quint16 &introductions) { m_introductions = introductions; }
brass::FixNumber CycleData::payoutsSumm() const { return m_payoutsSumm; }
void CycleData::setPayoutsSumm(const brass::FixNumber &summ) { m_payoutsSumm = summ; }
brass::FixNumber CycleData::introductionsSumm() const { return m_introductionsSumm; }
void CycleData::setIntroductionsSumm(const brass::FixNumber &summ) { m_introductionsSumm = summ; }
brass::FixNumber CycleData::cash() const { return m_cash; }
void CycleData::setCash(const brass::FixNumber &cash) { m_cash = cash; }
quint16 CycleData::lastCheckNumber() const { return m_lastCheckNumber; }
void CycleData::setLastCheckNumber(const quint16 &number) { m_lastCheckNumber = number; }

bool CycleData::operator==(const CycleData &other) const
{
    return m_number == other.m_number && m_flags == other.m_flags && m_opened == other.m_opened
            && m_closed == other.m_closed && m_payouts == other.m_payouts
            && m_introductions == other.m_introductions && m_payoutsSumm == other.m_payoutsSumm
            && m_introductionsSumm == other.m_introductionsSumm && m_cash == other.m_cash
            && m_lastCheckNumber == other.m_lastCheckNumber;
}

bool CycleData::operator!=(const CycleData &other) const { return !(*this == other); }

} // namespace pellan
