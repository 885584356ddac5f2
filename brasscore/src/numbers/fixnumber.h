#pragma once

#include "brasscore_global.h"

#include <QString>
#include <QVariantMap>

namespace brass {

// Decimal fixed-point number: a signed 64-bit raw value scaled by a power of
// ten ("multiplier"). Money uses multiplier 100. A multiplier of 0 marks an
// unset number. Construction, copying, comparison and arithmetic never
// allocate; only the text and map forms do.
class BRASSCORE_EXPORT FixNumber
{
public:
    FixNumber();
    explicit FixNumber(quint32 multiplier);
    FixNumber(quint32 multiplier, qint64 value);
    FixNumber(quint32 multiplier, double value);
    FixNumber(quint32 multiplier, const QString &value);
    FixNumber(const FixNumber &other) = default;
    FixNumber(FixNumber &&other) = default;
    FixNumber &operator=(const FixNumber &other) = default;
    FixNumber &operator=(FixNumber &&other) = default;
    virtual ~FixNumber();

    virtual double toDouble() const;
    virtual QString toString() const;
    virtual QString toString(const QChar &point, const QChar &group) const;
    virtual FixNumber round(quint32 newMultiplier) const;
    virtual void setDouble(double value);
    virtual void setString(QString value);
    virtual bool setAllFromString(QString value);
    virtual int decimals() const;
    virtual void setDecimal(int decimals);

    const quint32 &realMultiplier() const { return m_multiplier; }
    void setRealMultiplier(const quint32 &multiplier) { m_multiplier = multiplier; }
    const qint64 &value() const { return m_value; }
    void setValue(const qint64 &value) { m_value = value; }

    bool operator==(const FixNumber &other) const;
    bool operator!=(const FixNumber &other) const;
    bool operator<(const FixNumber &other) const;
    bool operator<=(const FixNumber &other) const;
    bool operator>(const FixNumber &other) const;
    bool operator>=(const FixNumber &other) const;

    FixNumber operator+(const FixNumber &other) const;
    FixNumber operator-(const FixNumber &other) const;
    FixNumber &operator+=(const FixNumber &other);
    FixNumber &operator-=(const FixNumber &other);

    QVariantMap toMap() const;
    void setMap(const QVariantMap &map);

protected:
    // Rounding decision for a non-negative number split into the kept integer
    // and the dropped remainder, the remainder counted in 1/unit steps
    // (0 <= dropped < unit). Returns true when the kept integer goes up by one.
    using RoundDecision = bool (*)(qint64 kept, qint64 dropped, qint64 unit);
    void setDoubleWith(double value, RoundDecision decide);
    static FixNumber roundWith(const FixNumber &number, quint32 newMultiplier,
                               RoundDecision decide);
    static bool roundHalfEven(qint64 kept, qint64 dropped, qint64 unit);

    void addScaled(const FixNumber &other, bool subtract);

    quint32 m_multiplier;
    qint64 m_value;
};

// FixNumber with a selectable rounding rule for setDouble and round.
class BRASSCORE_EXPORT ExtFixNumber : public FixNumber
{
public:
    enum ERoundType {
        RoundHalfOdd = 0,
        RoundHalfEven = 1,
        RoundHalfUp = 2,
        RoundUp = 3,
        RoundDown = 4
    };

    explicit ExtFixNumber(ERoundType roundType = RoundHalfEven);
    ExtFixNumber(quint32 multiplier, ERoundType roundType = RoundHalfEven);
    ExtFixNumber(quint32 multiplier, qint64 value, ERoundType roundType = RoundHalfEven);
    ExtFixNumber(quint32 multiplier, double value, ERoundType roundType = RoundHalfEven);
    ExtFixNumber(quint32 multiplier, const QString &value, ERoundType roundType = RoundHalfEven);
    ExtFixNumber(const ExtFixNumber &other) = default;
    ExtFixNumber(ExtFixNumber &&other) = default;
    ExtFixNumber &operator=(const ExtFixNumber &other) = default;
    ExtFixNumber &operator=(ExtFixNumber &&other) = default;
    ~ExtFixNumber() override;

    FixNumber round(quint32 newMultiplier) const override;
    void setDouble(double value) override;

    ERoundType roundType() const { return m_roundType; }
    void setRoundType(ERoundType roundType) { m_roundType = roundType; }

    ExtFixNumber operator+(const FixNumber &other) const;
    ExtFixNumber operator-(const FixNumber &other) const;

private:
    RoundDecision decision() const;

    ERoundType m_roundType;
};

// Packed binary-coded decimal: two digits a byte, high digit in the high
// nibble, most significant byte first.
class BRASSCORE_EXPORT BCD
{
public:
    static QByteArray int2bcd(quint64 value, quint8 digits);
    static void bcd2int(unsigned char *data, unsigned char length);
    static quint64 bcd2int(const QByteArray &bcd);
};

} // namespace brass

Q_DECLARE_METATYPE(brass::FixNumber)
