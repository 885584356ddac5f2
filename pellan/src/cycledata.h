#pragma once

#include "pellan_global.h"
#include "numbers/fixnumber.h"

#include <QDateTime>
#include <QFlags>

namespace pellan {

/// A register's current or last shift: number, state, opening and closing
/// times, cash payouts and introductions with their sums, cash in the drawer
/// and the last receipt number.
class PELLAN_EXPORT CycleData
{
public:
    enum Flag {
        CycleClosed = 1 ///< the shift is closed; flags 0 describe an open shift
    };
    Q_DECLARE_FLAGS(Flags, Flag)

    CycleData();
    CycleData(const CycleData &other);
    CycleData(CycleData &&other);
    CycleData &operator=(const CycleData &other);
    CycleData &operator=(CycleData &&other);
    ~CycleData();

    quint16 number() const;
    void setNumber(const quint16 &number);
    QFlags<Flag> flags() const;
    void setFlags(const QFlags<Flag> &flags);
    QDateTime opened() const;
    void setOpened(const QDateTime &opened);
    QDateTime closed() const;
    void setClosed(const QDateTime &closed);
    quint16 payouts() const;
    void setPayouts(const quint16 &payouts);
    quint16 introductions() const;
    void setIntroductions(const quint16 &introductions);
    brass::FixNumber payoutsSumm() const;
    void setPayoutsSumm(const brass::FixNumber &summ);
    brass::FixNumber introductionsSumm() const;
    void setIntroductionsSumm(const brass::FixNumber &summ);
    brass::FixNumber cash() const;
    void setCash(const brass::FixNumber &cash);
    quint16 lastCheckNumber() const;
    void setLastCheckNumber(const quint16 &number);

    bool operator==(const CycleData &other) const;
    bool operator!=(const CycleData &other) const;

private:
    quint16 m_number;
    QFlags<Flag> m_flags;
    QDateTime m_opened;
    QDateTime m_closed;
    quint16 m_payouts;
    quint16 m_introductions;
    brass::FixNumber m_payoutsSumm;
    brass::FixNumber m_introductionsSumm;
    brass::FixNumber m_cash;
    quint16 m_lastCheckNumber;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(CycleData::Flags)

} // namespace pellan
