#pragma once

#include "brasscore_global.h"

#include <QString>
#include <QVariantMap>

namespace brass {

// One currency: ISO 4217 codes, the multiplier of its minor unit, a locale
// for the locale-given symbol and name, and explicit symbols and names.
// Converts raw fixed-point values of the currency and spells amounts in
// Russian words.
class BRASSCORE_EXPORT Currency
{
public:
    Currency();
    explicit Currency(const QVariantMap &map);
    Currency(const Currency &other) = default;
    Currency(Currency &&other) = default;
    Currency &operator=(const Currency &other) = default;
    Currency &operator=(Currency &&other) = default;

    bool isValid() const;

    int number3() const { return m_number3; }
    void setNumber3(int number3) { m_number3 = number3; }
    QString alpha3() const { return m_alpha3; }
    void setAlpha3(const QString &alpha3) { m_alpha3 = alpha3; }
    quint32 realMultiplier() const { return m_multiplier; }
    void setRealMultiplier(quint32 multiplier) { m_multiplier = multiplier; }
    void setRealMultiplier(int multiplier) { m_multiplier = multiplier < 0 ? 0 : static_cast<quint32>(multiplier); }
    QString locale() const { return m_locale; }
    void setLocale(const QString &locale) { m_locale = locale; }
    QString currencySymbol() const;
    void setCurrencySymbol(const QString &symbol) { m_symbol = symbol; }
    QString extSymbol() const { return m_extSymbol; }
    void setExtSymbol(const QString &extSymbol) { m_extSymbol = extSymbol; }
    QString nameRu() const { return m_nameRu; }
    void setNameRu(const QString &name) { m_nameRu = name; }
    QString nameEn() const { return m_nameEn; }
    void setNameEn(const QString &name) { m_nameEn = name; }

    int decimals() const;
    QString currencyName() const;

    bool operator==(const Currency &other) const;
    bool operator!=(const Currency &other) const { return !(*this == other); }
    bool operator<(const Currency &other) const { return m_number3 < other.m_number3; }
    bool operator<=(const Currency &other) const { return m_number3 <= other.m_number3; }
    bool operator>(const Currency &other) const { return m_number3 > other.m_number3; }
    bool operator>=(const Currency &other) const { return m_number3 >= other.m_number3; }

    double valueToDouble(qint64 value) const;
    qint64 doubleToValue(double value) const;
    QString valueToString(qint64 value) const;
    QString valueToString(qint64 value, bool useCode, const QChar &group) const;

    QVariantMap toMap() const;
    void setMap(const QVariantMap &map);

    // The amount in Russian words: major units, the unit name (already
    // declined by the caller) with a comma, then the minor units as two
    // digits and the subunit name. The result ends in a space.
    static QString sumAsString(double amount, const QString &unitName, const QString &subunitName);

private:
    int m_number3;
    QString m_alpha3;
    quint32 m_multiplier;
    QString m_locale;
    QString m_symbol;
    QString m_extSymbol;
    QString m_nameRu;
    QString m_nameEn;
};

} // namespace brass
