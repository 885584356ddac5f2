/*
 * Defines the settings a configuration can hold: an abstract base with a name and a kind, and
 * typed classes for whole numbers, text, bytes, doubles and keyed choices. Setters store what they
 * are given, and valueIsValid() is the separate check, so a caller sets or parses first and asks
 * afterwards. toMap() and parseMap() turn a setting into a variant map and back, and clone()
 * copies it through a base pointer, which lets a group hold mixed kinds. The whole-number class is
 * a template, so its parsing and range logic sits here in full.
 */
#pragma once

#include "brasscore_global.h"

#include <QByteArray>
#include <QDebug>
#include <QList>
#include <QPair>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <limits>
#include <type_traits>

namespace brass {

// A named, typed configuration setting with a map form ({"type": kind, ...})
// that a group nests under the setting's name.
class BRASSCORE_EXPORT AbstractConfigParameter
{
public:
    // The numbers are part of the stored form: a group reads "type" from a member's map and picks
    // the class to create from it. Renumbering an entry would make existing maps load as another
    // kind or be skipped.
    enum Type {
        TypeGroup = 1,
        TypeInt = 2,
        TypeLongLong = 3,
        TypeString = 4,
        TypeBytes = 5,
        TypeDouble = 6,
        TypeKeyVal = 7
    };

    explicit AbstractConfigParameter(Type type);
    AbstractConfigParameter(Type type, const QString &name);
    AbstractConfigParameter(const AbstractConfigParameter &other);
    AbstractConfigParameter(AbstractConfigParameter &&other) noexcept;
    AbstractConfigParameter &operator=(const AbstractConfigParameter &other);
    AbstractConfigParameter &operator=(AbstractConfigParameter &&other) noexcept;
    virtual ~AbstractConfigParameter();

    // A group relies on this check twice: it refuses to add a parameter that fails it, and leaves
    // such a member out of its map.
    virtual bool isValid() const;
    virtual bool valueIsValid() const = 0;
    virtual QVariantMap toMap() const;
    virtual void parseMap(const QVariantMap &map);
    // Must return a new object of the full derived type. Copying a group calls this through base
    // pointers, so a class that returned a shared or sliced object would break the independence of
    // the copy.
    virtual QSharedPointer<AbstractConfigParameter> clone() const = 0;

    QString name() const { return m_name; }
    // Changes the name here and nowhere else. A group that already holds this parameter keeps it
    // under the old key for lookups, yet writes it to its map under the new name.
    void setName(const QString &name) { m_name = name; }
    Type type() const { return static_cast<Type>(m_type); }

    // Not virtual, so a comparison through two base references runs this version, not the typed
    // one that also looks at the value.
    bool operator==(const AbstractConfigParameter &other) const;
    bool operator!=(const AbstractConfigParameter &other) const { return !(*this == other); }

    // Value conversions, whatever the kind; an invalid parameter gives 0 with
    // ok false, a null text or bytes, an invalid variant.
    int toInt(bool *ok = nullptr) const;
    qint64 toLongLong(bool *ok = nullptr) const;
    double toDouble(bool *ok = nullptr) const;
    QString toString() const;
    QByteArray toByteArray() const;
    QVariant valueToVariant() const;

protected:
    // Logs a map entry whose content cannot be taken; the field keeps the
    // value it has when the entry is missing.
    void warnMalformed(const QString &key, const QVariant &value) const;

private:
    QString m_name;
    // Kept as a plain int and cast back in type() without a check that the number is one of the
    // enumerators.
    int m_type;
};

using ConfigParameterPtr = QSharedPointer<AbstractConfigParameter>;

namespace configparametre_detail {
// Reads a whole number of type T from a variant; false when the variant holds
// no whole number or one outside T (no digits are dropped silently).
template <typename T>
bool readWhole(const QVariant &variant, T &out)
{
    bool ok = false;
    qlonglong n = 0;
    if (variant.userType() == QMetaType::Double || variant.userType() == QMetaType::Float) {
        const double d = variant.toDouble();
        // The range test must come first, because casting a double outside the 64-bit range is
        // undefined. The upper bound is exclusive since 2^63 itself does not fit, and the negated
        // form also turns NaN away. The second test catches fractions: 3.5 casts to 3, and 3.0
        // differs from 3.5, so it is refused.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != static_cast<double>(static_cast<qlonglong>(d)))
            return false;
        n = static_cast<qlonglong>(d);
        ok = true;
    } else {
        n = variant.toString().trimmed().toLongLong(&ok, 10);
    }
    // Narrowing to T happens after this check, so 3000000000 is refused for int instead of
    // wrapping. For long long the bounds cover the full range and ok alone decides.
    if (!ok || n < static_cast<qlonglong>(std::numeric_limits<T>::min())
        || n > static_cast<qlonglong>(std::numeric_limits<T>::max()))
        return false;
    out = static_cast<T>(n);
    return true;
}
} // namespace configparametre_detail

// Whole-number setting: int (type 2) or long long (type 3), with an inclusive
// range and an optional list of allowed values.
template <typename T>
class IntConfigParameter : public AbstractConfigParameter
{
    // kType knows two kinds, so another T would be labelled as long long.
    static_assert(std::is_same<T, int>::value || std::is_same<T, long long>::value,
                  "int or long long only");

public:
    static constexpr Type kType = std::is_same<T, int>::value ? TypeInt : TypeLongLong;

    // The value is not compared with the allowed list here; valueIsValid() does that on request.
    // The range starts as the full span of T.
    explicit IntConfigParameter(const QString &name = QString(), const QList<T> &allowed = QList<T>(),
                                T value = 0)
        : AbstractConfigParameter(kType, name), m_value(value), m_range(defaultRange()), m_allowed(allowed)
    {
    }
    IntConfigParameter(const IntConfigParameter &other) = default;
    IntConfigParameter(IntConfigParameter &&other) = default;
    IntConfigParameter &operator=(const IntConfigParameter &other) = default;
    IntConfigParameter &operator=(IntConfigParameter &&other) = default;
    ~IntConfigParameter() override = default;

    static QPair<T, T> defaultRange()
    {
        return qMakePair(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    }

    T value() const { return m_value; }
    void setValue(T value) { m_value = value; }
    QPair<T, T> range() const { return m_range; }
    void setRange(const QPair<T, T> &range) { m_range = range; }
    QList<T> enumerated() const { return m_allowed; }
    void setEnumerated(const QList<T> &allowed) { m_allowed = allowed; }

    // Range and allowed list take no part: two settings with the same base part and value are
    // equal even if their limits differ.
    bool operator==(const IntConfigParameter &other) const
    {
        return AbstractConfigParameter::operator==(other) && m_value == other.m_value;
    }
    bool operator!=(const IntConfigParameter &other) const { return !(*this == other); }

    bool isValid() const override { return AbstractConfigParameter::isValid() && type() == kType; }

    // Both ends of the range count as inside, and an empty list means no restriction. With range 1
    // to 10 and allowed values 5 and 20, 5 passes, 7 fails on the list and 20 fails on the range.
    bool valueIsValid() const override
    {
        return isValid() && m_range.first <= m_value && m_value <= m_range.second
               && (m_allowed.isEmpty() || m_allowed.contains(m_value));
    }

    QVariantMap toMap() const override
    {
        QVariantMap map = AbstractConfigParameter::toMap();
        // Numbers are written as decimal text, which keeps every digit of a 64-bit value; a double
        // is exact for whole numbers just up to 2^53. readWhole() takes the text back.
        map.insert(QStringLiteral("val"), QString::number(m_value));
        // Widened to qlonglong so that one expression can compare against the limits of either
        // kind, whatever T is.
        const qlonglong first = m_range.first;
        const qlonglong second = m_range.second;
        const bool isDefault =
            (type() == TypeInt && first == std::numeric_limits<int>::min()
             && second == std::numeric_limits<int>::max())
            || (type() == TypeLongLong && first == std::numeric_limits<qlonglong>::min()
                && second == std::numeric_limits<qlonglong>::max());
        // A full range is left out of the map, and parseMap() restores it when the entry is
        // missing, so the two must agree on what the default is.
        if (!isDefault) {
            map.insert(QStringLiteral("range"),
                       QVariantMap{{QStringLiteral("f"), QString::number(m_range.first)},
                                   {QStringLiteral("t"), QString::number(m_range.second)}});
        }
        if (!m_allowed.isEmpty()) {
            QVariantList list;
            for (const T v : m_allowed)
                list << QString::number(v);
            map.insert(QStringLiteral("enum"), list);
        }
        return map;
    }

    // Replaces value, range and allowed list together, so nothing from before the call survives in
    // them. A missing "val" gives 0 without a warning; one that cannot be read gives 0 with a
    // warning.
    void parseMap(const QVariantMap &map) override
    {
        AbstractConfigParameter::parseMap(map);
        m_value = 0;
        const auto val = map.constFind(QStringLiteral("val"));
        if (val != map.constEnd() && (type() == TypeInt || type() == TypeLongLong)) {
            // A value of type 2 must fit an int; any value must fit T.
            bool fits = false;
            // The limit follows type() and not T alone: a setting marked as int gets the int
            // limits even where T is wider.
            if (type() == TypeInt) {
                int n = 0;
                fits = configparametre_detail::readWhole(*val, n);
                m_value = fits ? static_cast<T>(n) : 0;
            } else {
                T n = 0;
                fits = configparametre_detail::readWhole(*val, n);
                m_value = fits ? n : 0;
            }
            if (!fits)
                warnMalformed(QStringLiteral("val"), *val);
        }
        m_range = defaultRange();
        const auto range = map.constFind(QStringLiteral("range"));
        if (range != map.constEnd()) {
            const QVariantMap bounds = range->toMap();
            // Once a "range" entry exists, a bound it lacks is 0 and not the limit of T. For
            // example, {"t": "10"} alone gives 0 to 10.
            m_range = qMakePair(T(0), T(0));
            readBound(bounds, QStringLiteral("f"), m_range.first);
            readBound(bounds, QStringLiteral("t"), m_range.second);
        }
        m_allowed.clear();
        const auto allowed = map.constFind(QStringLiteral("enum"));
        if (allowed != map.constEnd()) {
            const QVariantList list = allowed->toList();
            for (const QVariant &item : list) {
                T n = 0;
                // An item that cannot be read is logged and dropped, and the items after it are
                // still taken.
                if (configparametre_detail::readWhole(item, n))
                    m_allowed << n;
                else
                    warnMalformed(QStringLiteral("enum"), item);
            }
        }
    }

    QSharedPointer<AbstractConfigParameter> clone() const override
    {
        // The copy constructor carries over the base part, value, range and allowed list.
        return QSharedPointer<AbstractConfigParameter>(new IntConfigParameter<T>(*this));
    }

private:
    // A missing key returns early and keeps the bound the caller has set, so parseMap() must put
    // its fallback there first.
    void readBound(const QVariantMap &bounds, const QString &key, T &bound) const
    {
        const auto it = bounds.constFind(key);
        if (it == bounds.constEnd())
            return;
        if (!configparametre_detail::readWhole(*it, bound)) {
            bound = 0;
            warnMalformed(QStringLiteral("range.") + key, *it);
        }
    }

    T m_value;
    // First is the lower bound, second the upper. setRange() does not order them, and a reversed
    // pair lets no value pass valueIsValid().
    QPair<T, T> m_range;
    QList<T> m_allowed;
};

// Text setting with an optional list of allowed texts (compared ignoring case).
class BRASSCORE_EXPORT StringConfigParameter : public AbstractConfigParameter
{
public:
    StringConfigParameter();
    StringConfigParameter(const QString &name, const QString &value);
    StringConfigParameter(const QString &name, const QStringList &allowed, const QString &value);
    StringConfigParameter(const StringConfigParameter &other) = default;
    StringConfigParameter(StringConfigParameter &&other) = default;
    StringConfigParameter &operator=(const StringConfigParameter &other) = default;
    StringConfigParameter &operator=(StringConfigParameter &&other) = default;
    ~StringConfigParameter() override;

    QString value() const { return m_value; }
    void setValue(const QString &value) { m_value = value; }
    QStringList enumerated() const { return m_allowed; }
    void setEnumerated(const QStringList &allowed) { m_allowed = allowed; }
    // Lets the setting stand in where a QString is expected. It hands out the stored text without
    // checking it against the allowed list.
    operator QString() const { return m_value; }

    bool operator==(const StringConfigParameter &other) const;
    bool operator!=(const StringConfigParameter &other) const { return !(*this == other); }

    bool isValid() const override;
    bool valueIsValid() const override;
    QVariantMap toMap() const override;
    void parseMap(const QVariantMap &map) override;
    QSharedPointer<AbstractConfigParameter> clone() const override;

private:
    QString m_value;
    QStringList m_allowed;
};

// Byte-array setting, written as Base64 text.
class BRASSCORE_EXPORT BytesConfigParameter : public AbstractConfigParameter
{
public:
    BytesConfigParameter();
    BytesConfigParameter(const QString &name, const QByteArray &value);
    BytesConfigParameter(const BytesConfigParameter &other) = default;
    BytesConfigParameter(BytesConfigParameter &&other) = default;
    BytesConfigParameter &operator=(const BytesConfigParameter &other) = default;
    BytesConfigParameter &operator=(BytesConfigParameter &&other) = default;
    ~BytesConfigParameter() override;

    QByteArray value() const { return m_value; }
    void setValue(const QByteArray &value) { m_value = value; }
    // Gives the stored bytes as they are, like value(); the Base64 text belongs to the map form.
    operator QByteArray() const { return m_value; }

    bool operator==(const BytesConfigParameter &other) const;
    bool operator!=(const BytesConfigParameter &other) const { return !(*this == other); }

    bool isValid() const override;
    bool valueIsValid() const override;
    QVariantMap toMap() const override;
    void parseMap(const QVariantMap &map) override;
    QSharedPointer<AbstractConfigParameter> clone() const override;

private:
    QByteArray m_value;
};

// Floating-point setting with an inclusive range.
class BRASSCORE_EXPORT DoubleConfigParameter : public AbstractConfigParameter
{
public:
    DoubleConfigParameter();
    DoubleConfigParameter(const QString &name, double value);
    DoubleConfigParameter(const QString &name, const QPair<double, double> &range, double value);
    // Declaring the copy operations means no implicit move ones exist, so moving from a temporary
    // falls back to a copy.
    DoubleConfigParameter(const DoubleConfigParameter &other) = default;
    DoubleConfigParameter &operator=(const DoubleConfigParameter &other) = default;
    ~DoubleConfigParameter() override;

    static QPair<double, double> defaultRange();

    double value() const { return m_value; }
    void setValue(double value) { m_value = value; }
    QPair<double, double> range() const { return m_range; }
    // Leaves m_value alone, even if it now lies outside the new range.
    void setRange(const QPair<double, double> &range) { m_range = range; }
    bool rangeIsDefault() const;

    bool operator==(const DoubleConfigParameter &other) const;
    bool operator!=(const DoubleConfigParameter &other) const { return !(*this == other); }

    bool isValid() const override;
    bool valueIsValid() const override;
    QVariantMap toMap() const override;
    void parseMap(const QVariantMap &map) override;
    QSharedPointer<AbstractConfigParameter> clone() const override;

private:
    double m_value;
    QPair<double, double> m_range;
};

// A choice of one key out of a map of allowed keys, each standing for a value.
class BRASSCORE_EXPORT KeyValConfigParameter : public AbstractConfigParameter
{
public:
    KeyValConfigParameter();
    explicit KeyValConfigParameter(const QString &name);
    KeyValConfigParameter(const QString &name, const QVariantMap &allowed, const QString &key);
    KeyValConfigParameter(const KeyValConfigParameter &other) = default;
    KeyValConfigParameter(KeyValConfigParameter &&other) = default;
    KeyValConfigParameter &operator=(const KeyValConfigParameter &other) = default;
    KeyValConfigParameter &operator=(KeyValConfigParameter &&other) = default;
    ~KeyValConfigParameter() override;

    QString key() const { return m_key; }
    // Stores the key without looking it up, so the key and the map of allowed keys can be set in
    // either order.
    void setKey(const QString &key) { m_key = key; }
    QVariantMap enumerated() const { return m_allowed; }
    void setEnumerated(const QVariantMap &allowed) { m_allowed = allowed; }
    QVariant value() const;
    operator QVariant() const { return value(); }
    QVariant operator[](const QString &key) const;

    bool operator==(const KeyValConfigParameter &other) const;
    bool operator!=(const KeyValConfigParameter &other) const { return !(*this == other); }

    bool isValid() const override;
    bool valueIsValid() const override;
    QVariantMap toMap() const override;
    void parseMap(const QVariantMap &map) override;
    QSharedPointer<AbstractConfigParameter> clone() const override;

private:
    // The chosen key, not the value it stands for; the values live in m_allowed.
    QString m_key;
    QVariantMap m_allowed;
};

} // namespace brass
