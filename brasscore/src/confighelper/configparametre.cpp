/*
 * Holds named, typed configuration values and converts them to and from QVariantMap. The base
 * class keeps the name and type, and its conversions find the concrete class by dynamic_cast to
 * read the value. Each concrete toMap() and parseMap() calls the base version first and then
 * handles its own entries. Parsing replaces the earlier state: an absent entry falls back to a
 * default, and refused ones are logged. The name is not part of the map, so it has to come from
 * elsewhere. Values outside the allowed set or range are stored as they are and reported by
 * valueIsValid().
 */
#include "confighelper/configparametre.h"

#include "confighelper/configparametresgroup.h"
#include "logger/logadaptors.h"

#include <cmath>

namespace brass {

namespace {

// Whole part of a double for the integer conversions; values beyond the
// target type saturate, NaN gives 0.
template <typename T>
T truncated(double d)
{
    // NaN has to be caught first, because it fails both comparisons below and would reach the
    // cast.
    if (std::isnan(d))
        return 0;
    const double t = std::trunc(d);
    // Converting a double the target type cannot hold is undefined, so the limits are tested
    // before the cast. For 64 bits the maximum rounds up to 2^63 as a double, which no longer
    // fits, hence >= and not >. With int, 3e9 gives 2147483647 and -2.9 gives -2.
    if (t <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    if (t >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(t);
}

// Lets the conversions accept a null ok pointer, as Qt's own do.
inline void setOk(bool *ok, bool value)
{
    if (ok)
        *ok = value;
}

} // namespace

// ------------------------------------------------------------------ base

AbstractConfigParameter::AbstractConfigParameter(Type type) : m_type(type) {}

AbstractConfigParameter::AbstractConfigParameter(Type type, const QString &name) : m_name(name), m_type(type) {}

AbstractConfigParameter::AbstractConfigParameter(const AbstractConfigParameter &other) = default;

// The source ends up without a name and therefore fails isValid(); its type stays.
AbstractConfigParameter::AbstractConfigParameter(AbstractConfigParameter &&other) noexcept
    : m_name(std::move(other.m_name)), m_type(other.m_type)
{
    other.m_name = QString();
}

AbstractConfigParameter &AbstractConfigParameter::operator=(const AbstractConfigParameter &other) = default;

// Swapping hands this object's old name to the source, which so keeps a name, unlike after move
// construction. Assigning an object to itself changes nothing.
AbstractConfigParameter &AbstractConfigParameter::operator=(AbstractConfigParameter &&other) noexcept
{
    m_type = other.m_type;
    m_name.swap(other.m_name);
    return *this;
}

AbstractConfigParameter::~AbstractConfigParameter() = default;

// Relies on the Type values lying without foreign ones between TypeGroup and TypeKeyVal; a new
// type outside these bounds would count as invalid.
bool AbstractConfigParameter::isValid() const
{
    return m_type >= TypeGroup && m_type <= TypeKeyVal && !m_name.isEmpty();
}

QVariantMap AbstractConfigParameter::toMap() const
{
    return QVariantMap{{QStringLiteral("type"), m_type}};
}

// A missing or non-numeric type reads as 0. If the type read differs from that of the concrete
// class, that class's isValid() fails, although its other entries are still parsed.
void AbstractConfigParameter::parseMap(const QVariantMap &map)
{
    m_type = map.value(QStringLiteral("type")).toInt();
}

// Compares no values; the concrete classes add that.
bool AbstractConfigParameter::operator==(const AbstractConfigParameter &other) const
{
    return m_type == other.m_type && m_name == other.m_name;
}

// Only logs. The callers have already put the default value in place or do so themselves.
void AbstractConfigParameter::warnMalformed(const QString &key, const QVariant &value) const
{
    qWarning().noquote() << "Configuration parameter" << m_name << "refuses the malformed entry" << key
                         << ":" << value.toString();
}

// Sets ok to false at the start, so each path that does not touch it again reports failure,
// including an invalid parameter and a type without a value.
int AbstractConfigParameter::toInt(bool *ok) const
{
    setOk(ok, false);
    if (!isValid())
        return 0;
    if (auto p = dynamic_cast<const IntConfigParameter<int> *>(this)) {
        setOk(ok, true);
        return p->value();
    }
    if (auto p = dynamic_cast<const IntConfigParameter<long long> *>(this)) {
        const long long v = p->value();
        // A value beyond int still returns its low 32 bits, with ok false: 4294967301 gives 5.
        // Going through unsigned types makes the cut a plain modulo.
        setOk(ok, v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max());
        return static_cast<int>(static_cast<quint32>(static_cast<quint64>(v)));
    }
    if (auto p = dynamic_cast<const StringConfigParameter *>(this))
        return p->value().toInt(ok, 10);
    // Reads the bytes as decimal text, not as a binary number: the two bytes "42" give 42.
    if (auto p = dynamic_cast<const BytesConfigParameter *>(this))
        return p->value().toInt(ok, 10);
    // ok stays false here although the whole part is returned, so 2.9 gives 2 with ok false.
    // Callers that test ok treat a double as not convertible.
    if (auto p = dynamic_cast<const DoubleConfigParameter *>(this))
        return truncated<int>(p->value());
    // Converts the value behind the chosen key, not the key. An unknown key yields an invalid
    // QVariant, hence 0 and ok false.
    if (auto p = dynamic_cast<const KeyValConfigParameter *>(this))
        return p->value().toInt(ok);
    return 0;
}

// Works like toInt(), but integers of both widths fit, so they always report success.
qint64 AbstractConfigParameter::toLongLong(bool *ok) const
{
    setOk(ok, false);
    if (!isValid())
        return 0;
    if (auto p = dynamic_cast<const IntConfigParameter<int> *>(this)) {
        setOk(ok, true);
        return p->value();
    }
    if (auto p = dynamic_cast<const IntConfigParameter<long long> *>(this)) {
        setOk(ok, true);
        return p->value();
    }
    if (auto p = dynamic_cast<const StringConfigParameter *>(this))
        return p->value().toLongLong(ok, 10);
    if (auto p = dynamic_cast<const BytesConfigParameter *>(this))
        return p->value().toLongLong(ok, 10);
    // As in toInt(), the value is saturated and ok stays false.
    if (auto p = dynamic_cast<const DoubleConfigParameter *>(this))
        return truncated<qint64>(p->value());
    if (auto p = dynamic_cast<const KeyValConfigParameter *>(this))
        return p->value().toLongLong(ok);
    return 0;
}

double AbstractConfigParameter::toDouble(bool *ok) const
{
    setOk(ok, false);
    if (!isValid())
        return 0.0;
    if (auto p = dynamic_cast<const IntConfigParameter<int> *>(this)) {
        setOk(ok, true);
        return p->value();
    }
    if (auto p = dynamic_cast<const IntConfigParameter<long long> *>(this)) {
        setOk(ok, true);
        // Integers beyond 2^53 may lose their last digits here, still with ok true:
        // 9007199254740993 becomes 9007199254740992.
        return static_cast<double>(p->value());
    }
    if (auto p = dynamic_cast<const StringConfigParameter *>(this))
        return p->value().toDouble(ok);
    if (auto p = dynamic_cast<const BytesConfigParameter *>(this))
        return p->value().toDouble(ok);
    if (auto p = dynamic_cast<const DoubleConfigParameter *>(this)) {
        setOk(ok, true);
        return p->value();
    }
    if (auto p = dynamic_cast<const KeyValConfigParameter *>(this))
        return p->value().toDouble(ok);
    return 0.0;
}

QString AbstractConfigParameter::toString() const
{
    if (!isValid())
        return QString();
    if (auto p = dynamic_cast<const IntConfigParameter<int> *>(this))
        return QString::number(p->value(), 10);
    if (auto p = dynamic_cast<const IntConfigParameter<long long> *>(this))
        return QString::number(p->value(), 10);
    if (auto p = dynamic_cast<const StringConfigParameter *>(this))
        return p->value();
    // Bytes come out as Base64, the form toMap() stores, so binary content survives as text.
    // toInt() and its siblings read the raw bytes instead.
    if (auto p = dynamic_cast<const BytesConfigParameter *>(this))
        return QString::fromLatin1(p->value().toBase64());
    // Six significant digits, so the text can be less exact than the value: 1234567.0 gives
    // 1.23457e+06. valueToVariant() and toMap() keep the full double.
    if (auto p = dynamic_cast<const DoubleConfigParameter *>(this))
        return QString::number(p->value(), 'g', 6);
    if (auto p = dynamic_cast<const KeyValConfigParameter *>(this))
        return p->value().toString();
    return QString();
}

// Differs from toString() for bytes, which are returned raw rather than as Base64.
QByteArray AbstractConfigParameter::toByteArray() const
{
    if (!isValid())
        return QByteArray();
    if (auto p = dynamic_cast<const IntConfigParameter<int> *>(this))
        return QByteArray::number(p->value(), 10);
    if (auto p = dynamic_cast<const IntConfigParameter<long long> *>(this))
        return QByteArray::number(p->value(), 10);
    if (auto p = dynamic_cast<const StringConfigParameter *>(this))
        return p->value().toUtf8();
    if (auto p = dynamic_cast<const BytesConfigParameter *>(this))
        return p->value();
    if (auto p = dynamic_cast<const DoubleConfigParameter *>(this))
        return QByteArray::number(p->value(), 'g', 6);
    if (auto p = dynamic_cast<const KeyValConfigParameter *>(this))
        return p->value().toByteArray();
    return QByteArray();
}

QVariant AbstractConfigParameter::valueToVariant() const
{
    if (!isValid())
        return QVariant();
    if (auto p = dynamic_cast<const IntConfigParameter<int> *>(this))
        return QVariant(p->value());
    if (auto p = dynamic_cast<const IntConfigParameter<long long> *>(this))
        return QVariant(static_cast<qlonglong>(p->value()));
    if (auto p = dynamic_cast<const StringConfigParameter *>(this))
        return QVariant(p->value());
    // The Base64 text travels as a QByteArray here, while toMap() stores it as a QString.
    if (auto p = dynamic_cast<const BytesConfigParameter *>(this))
        return QVariant(p->value().toBase64());
    if (auto p = dynamic_cast<const DoubleConfigParameter *>(this))
        return QVariant(p->value());
    if (auto p = dynamic_cast<const KeyValConfigParameter *>(this))
        return p->value();
    return QVariant();
}

// ---------------------------------------------------------------- string

StringConfigParameter::StringConfigParameter() : AbstractConfigParameter(TypeString) {}

StringConfigParameter::StringConfigParameter(const QString &name, const QString &value)
    : AbstractConfigParameter(TypeString, name), m_value(value)
{
}

// The value is not checked against the allowed list here; valueIsValid() does that.
StringConfigParameter::StringConfigParameter(const QString &name, const QStringList &allowed, const QString &value)
    : AbstractConfigParameter(TypeString, name), m_value(value), m_allowed(allowed)
{
}

StringConfigParameter::~StringConfigParameter() = default;

// The allowed lists are left out: two strings with the same name and value are equal even if their
// choices differ.
bool StringConfigParameter::operator==(const StringConfigParameter &other) const
{
    return AbstractConfigParameter::operator==(other) && m_value == other.m_value;
}

bool StringConfigParameter::isValid() const
{
    return AbstractConfigParameter::isValid() && type() == TypeString;
}

// An empty list allows any value. Case is ignored, so "on" passes for a list of "On" and "Off",
// and m_value keeps its own spelling.
bool StringConfigParameter::valueIsValid() const
{
    return isValid() && (m_allowed.isEmpty() || m_allowed.contains(m_value, Qt::CaseInsensitive));
}

QVariantMap StringConfigParameter::toMap() const
{
    QVariantMap map = AbstractConfigParameter::toMap();
    // An empty value is left out, which loses nothing because parseMap() reads an absent entry as
    // empty.
    if (!m_value.isEmpty())
        map.insert(QStringLiteral("val"), m_value);
    if (!m_allowed.isEmpty()) {
        QVariantList list;
        for (const QString &s : m_allowed)
            list << s;
        map.insert(QStringLiteral("enum"), list);
    }
    return map;
}

void StringConfigParameter::parseMap(const QVariantMap &map)
{
    AbstractConfigParameter::parseMap(map);
    m_value = map.value(QStringLiteral("val")).toString();
    // Without this, parsing a second map would add its choices to those of the first.
    m_allowed.clear();
    const auto allowed = map.constFind(QStringLiteral("enum"));
    if (allowed != map.constEnd()) {
        const QVariantList list = allowed->toList();
        for (const QVariant &item : list)
            m_allowed << item.toString();
    }
}

// Copies the object directly, which keeps the name; a round trip through toMap() would drop it.
QSharedPointer<AbstractConfigParameter> StringConfigParameter::clone() const
{
    return QSharedPointer<AbstractConfigParameter>(new StringConfigParameter(*this));
}

// ----------------------------------------------------------------- bytes

BytesConfigParameter::BytesConfigParameter() : AbstractConfigParameter(TypeBytes) {}

BytesConfigParameter::BytesConfigParameter(const QString &name, const QByteArray &value)
    : AbstractConfigParameter(TypeBytes, name), m_value(value)
{
}

BytesConfigParameter::~BytesConfigParameter() = default;

bool BytesConfigParameter::operator==(const BytesConfigParameter &other) const
{
    return AbstractConfigParameter::operator==(other) && m_value == other.m_value;
}

bool BytesConfigParameter::isValid() const
{
    return AbstractConfigParameter::isValid() && type() == TypeBytes;
}

bool BytesConfigParameter::valueIsValid() const
{
    return isValid();
}

QVariantMap BytesConfigParameter::toMap() const
{
    QVariantMap map = AbstractConfigParameter::toMap();
    if (!m_value.isEmpty())
        map.insert(QStringLiteral("val"), QString::fromLatin1(m_value.toBase64()));
    return map;
}

void BytesConfigParameter::parseMap(const QVariantMap &map)
{
    AbstractConfigParameter::parseMap(map);
    // Cleared before anything can return, so an absent or malformed entry leaves an empty value
    // and not the previous one.
    m_value.clear();
    const auto val = map.constFind(QStringLiteral("val"));
    if (val == map.constEnd())
        return;
    const QByteArray text = val->toString().toLatin1();
    // By default Qt skips characters outside the alphabet and decodes the rest. With the abort
    // flag "QUJD" gives "ABC", while "QU*D" is refused as a whole and logged.
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (decoded)
        m_value = decoded.decoded;
    else
        warnMalformed(QStringLiteral("val"), *val);
}

QSharedPointer<AbstractConfigParameter> BytesConfigParameter::clone() const
{
    return QSharedPointer<AbstractConfigParameter>(new BytesConfigParameter(*this));
}

// ---------------------------------------------------------------- double

DoubleConfigParameter::DoubleConfigParameter()
    : AbstractConfigParameter(TypeDouble), m_value(0.0), m_range(defaultRange())
{
}

DoubleConfigParameter::DoubleConfigParameter(const QString &name, double value)
    : AbstractConfigParameter(TypeDouble, name), m_value(value), m_range(defaultRange())
{
}

DoubleConfigParameter::DoubleConfigParameter(const QString &name, const QPair<double, double> &range, double value)
    : AbstractConfigParameter(TypeDouble, name), m_value(value), m_range(range)
{
}

DoubleConfigParameter::~DoubleConfigParameter() = default;

// Uses -max() because min() of a double is the smallest positive normal number. Infinities lie
// outside even this range.
QPair<double, double> DoubleConfigParameter::defaultRange()
{
    return qMakePair(-std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
}

// Lets toMap() leave out a range that parseMap() would restore by itself.
bool DoubleConfigParameter::rangeIsDefault() const
{
    const QPair<double, double> d = defaultRange();
    return qFuzzyCompare(m_range.first, d.first) && qFuzzyCompare(m_range.second, d.second);
}

// The comparison is relative, to about 12 digits, so 0.0 equals nothing but zero, however small
// the other value. The ranges are not compared.
bool DoubleConfigParameter::operator==(const DoubleConfigParameter &other) const
{
    return AbstractConfigParameter::operator==(other) && qFuzzyCompare(m_value, other.m_value);
}

bool DoubleConfigParameter::isValid() const
{
    return AbstractConfigParameter::isValid() && type() == TypeDouble;
}

// Both bounds belong to the range. NaN fails, as does every value when the bounds are reversed.
bool DoubleConfigParameter::valueIsValid() const
{
    return isValid() && m_range.first <= m_value && m_value <= m_range.second;
}

QVariantMap DoubleConfigParameter::toMap() const
{
    QVariantMap map = AbstractConfigParameter::toMap();
    // Written even when 0.0, unlike the empty values of strings and bytes.
    map.insert(QStringLiteral("val"), m_value);
    if (!rangeIsDefault())
        map.insert(QStringLiteral("range"),
                   QVariantMap{{QStringLiteral("f"), m_range.first}, {QStringLiteral("t"), m_range.second}});
    return map;
}

void DoubleConfigParameter::parseMap(const QVariantMap &map)
{
    AbstractConfigParameter::parseMap(map);
    // Leaves out untouched when the key is absent, so the caller sets the default beforehand. An
    // entry that is no number gives 0.0 and a warning under the shown name, such as "range.f".
    auto read = [this](const QVariantMap &from, const QString &key, const QString &shown, double &out) {
        const auto it = from.constFind(key);
        if (it == from.constEnd())
            return;
        bool ok = false;
        out = it->toDouble(&ok);
        if (!ok) {
            out = 0.0;
            warnMalformed(shown, *it);
        }
    };
    m_value = 0.0;
    read(map, QStringLiteral("val"), QStringLiteral("val"), m_value);
    m_range = defaultRange();
    const auto range = map.constFind(QStringLiteral("range"));
    if (range != map.constEnd()) {
        const QVariantMap bounds = range->toMap();
        // Once a range entry exists, an absent bound counts as 0 and not as unlimited: t = 10
        // alone gives 0 to 10, and f = 5 alone gives 5 to 0, which accepts no value.
        m_range = qMakePair(0.0, 0.0);
        read(bounds, QStringLiteral("f"), QStringLiteral("range.f"), m_range.first);
        read(bounds, QStringLiteral("t"), QStringLiteral("range.t"), m_range.second);
    }
}

QSharedPointer<AbstractConfigParameter> DoubleConfigParameter::clone() const
{
    return QSharedPointer<AbstractConfigParameter>(new DoubleConfigParameter(*this));
}

// ------------------------------------------------------------- key/value

KeyValConfigParameter::KeyValConfigParameter() : AbstractConfigParameter(TypeKeyVal) {}

// Without choices the parameter is not valid yet; parseMap() can supply them.
KeyValConfigParameter::KeyValConfigParameter(const QString &name) : AbstractConfigParameter(TypeKeyVal, name) {}

KeyValConfigParameter::KeyValConfigParameter(const QString &name, const QVariantMap &allowed, const QString &key)
    : AbstractConfigParameter(TypeKeyVal, name), m_key(key), m_allowed(allowed)
{
}

KeyValConfigParameter::~KeyValConfigParameter() = default;

// Looked up at each call, since only the key is stored as the choice. An unknown key gives an
// invalid QVariant.
QVariant KeyValConfigParameter::value() const
{
    return m_allowed.value(m_key);
}

QVariant KeyValConfigParameter::operator[](const QString &key) const
{
    return m_allowed.value(key);
}

// Counts the allowed map as part of the value, in contrast to the string class.
bool KeyValConfigParameter::operator==(const KeyValConfigParameter &other) const
{
    return AbstractConfigParameter::operator==(other) && m_key == other.m_key && m_allowed == other.m_allowed;
}

// Demands at least one choice, because a key means nothing without its map.
bool KeyValConfigParameter::isValid() const
{
    return AbstractConfigParameter::isValid() && type() == TypeKeyVal && !m_allowed.isEmpty();
}

// Keys must match exactly, including case, unlike the choices of a string parameter.
bool KeyValConfigParameter::valueIsValid() const
{
    return isValid() && m_allowed.contains(m_key);
}

QVariantMap KeyValConfigParameter::toMap() const
{
    QVariantMap map = AbstractConfigParameter::toMap();
    if (!m_key.isEmpty())
        map.insert(QStringLiteral("key"), m_key);
    if (!m_allowed.isEmpty())
        map.insert(QStringLiteral("enum"), m_allowed);
    return map;
}

void KeyValConfigParameter::parseMap(const QVariantMap &map)
{
    AbstractConfigParameter::parseMap(map);
    m_key = map.value(QStringLiteral("key")).toString();
    m_allowed.clear();
    const auto allowed = map.constFind(QStringLiteral("enum"));
    if (allowed != map.constEnd()) {
        // toMap() on a QVariant of another kind would quietly return an empty map, so the kind is
        // tested first to get a warning. A refused entry leaves no choices, and isValid() then
        // fails.
        const int kind = allowed->userType();
        if (kind == QMetaType::QVariantMap || kind == QMetaType::QVariantHash)
            m_allowed = allowed->toMap();
        else
            warnMalformed(QStringLiteral("enum"), *allowed);
    }
}

QSharedPointer<AbstractConfigParameter> KeyValConfigParameter::clone() const
{
    return QSharedPointer<AbstractConfigParameter>(new KeyValConfigParameter(*this));
}

} // namespace brass
