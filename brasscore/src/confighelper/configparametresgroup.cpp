/*
 * Implements the group: a parameter that holds other parameters by name, groups included, and so
 * forms a tree. Writing walks the members and nests their maps; reading goes the other way,
 * creating an object for the stored kind and letting it parse its own map. Members are held by
 * shared pointer, so adding or looking one up shares the object, while copying a group clones its
 * members.
 */
#include "confighelper/configparametresgroup.h"

#include "logger/logadaptors.h"

namespace brass {

namespace {

// Key under which a nested group's members sit. toMap() and parseMap() both use it and must stay
// in step.
const QString kNestedValue = QStringLiteral("val");

// Takes an int because the number comes from a map and may match no enumerator; the result is then
// a null pointer. The new object carries its name and an empty or zero value until parseMap()
// fills it.
QSharedPointer<AbstractConfigParameter> createParameter(int kind, const QString &name)
{
    switch (kind) {
    case AbstractConfigParameter::TypeGroup:
        return QSharedPointer<AbstractConfigParameter>(new ConfigParametresGroup(name));
    case AbstractConfigParameter::TypeInt:
        return QSharedPointer<AbstractConfigParameter>(new IntConfigParameter<int>(name));
    case AbstractConfigParameter::TypeLongLong:
        return QSharedPointer<AbstractConfigParameter>(new IntConfigParameter<long long>(name));
    case AbstractConfigParameter::TypeString:
        return QSharedPointer<AbstractConfigParameter>(new StringConfigParameter(name, QString()));
    case AbstractConfigParameter::TypeBytes:
        return QSharedPointer<AbstractConfigParameter>(new BytesConfigParameter(name, QByteArray()));
    case AbstractConfigParameter::TypeDouble:
        return QSharedPointer<AbstractConfigParameter>(new DoubleConfigParameter(name, 0.0));
    case AbstractConfigParameter::TypeKeyVal:
        return QSharedPointer<AbstractConfigParameter>(new KeyValConfigParameter(name));
    default:
        return QSharedPointer<AbstractConfigParameter>();
    }
}

} // namespace

ConfigParametresGroup::ConfigParametresGroup() : AbstractConfigParameter(TypeGroup) {}

ConfigParametresGroup::ConfigParametresGroup(const QString &name) : AbstractConfigParameter(TypeGroup, name) {}

ConfigParametresGroup::ConfigParametresGroup(const ConfigParametresGroup &other) : AbstractConfigParameter(other)
{
    copyMembers(other);
}

ConfigParametresGroup::ConfigParametresGroup(ConfigParametresGroup &&other) noexcept
    : AbstractConfigParameter(std::move(other)), m_parameters(std::move(other.m_parameters))
{
}

ConfigParametresGroup &ConfigParametresGroup::operator=(const ConfigParametresGroup &other)
{
    // Without this test, a self-assignment would clear the members before copying them.
    if (this == &other)
        return *this;
    AbstractConfigParameter::operator=(other);
    m_parameters.clear();
    copyMembers(other);
    return *this;
}

ConfigParametresGroup &ConfigParametresGroup::operator=(ConfigParametresGroup &&other) noexcept
{
    // The cast selects the base's copy assignment, so other keeps its name and kind. The swap then
    // leaves it with this group's former members.
    AbstractConfigParameter::operator=(static_cast<const AbstractConfigParameter &>(other));
    m_parameters.swap(other.m_parameters);
    return *this;
}

ConfigParametresGroup::~ConfigParametresGroup() = default;

// Clones instead of copying pointers, otherwise a change made through one group would show in the
// other. Null entries are skipped.
void ConfigParametresGroup::copyMembers(const ConfigParametresGroup &other)
{
    for (auto it = other.m_parameters.cbegin(); it != other.m_parameters.cend(); ++it) {
        if (it.value())
            m_parameters.insert(it.key(), it.value()->clone());
    }
}

bool ConfigParametresGroup::operator==(const ConfigParametresGroup &other) const
{
    return AbstractConfigParameter::operator==(other);
}

// An unknown name gives a null pointer and adds no entry, so test the result before use. A found
// member is the group's own object, and changes to it are seen by the group.
QSharedPointer<AbstractConfigParameter> ConfigParametresGroup::operator[](const QString &name) const
{
    return m_parameters.value(name);
}

bool ConfigParametresGroup::addParameter(QSharedPointer<AbstractConfigParameter> parameter)
{
    // A group without members is not valid, so a nested group must be named and filled before it
    // is added.
    if (!parameter || !parameter->isValid())
        return false;
    m_parameters.insert(parameter->name(), parameter);
    return true;
}

bool ConfigParametresGroup::isValid() const
{
    return type() == TypeGroup && !m_parameters.isEmpty() && !name().isEmpty();
}

bool ConfigParametresGroup::valueIsValid() const
{
    return isValid();
}

// An invalid group gives an empty map, and invalid members are left out without a warning. A group
// "net" inside this one, holding "port", becomes {"net": {"type": 1, "val": {"port": {...}}}}.
QVariantMap ConfigParametresGroup::toMap() const
{
    QVariantMap map;
    if (!isValid())
        return map;
    for (auto it = m_parameters.cbegin(); it != m_parameters.cend(); ++it) {
        const QSharedPointer<AbstractConfigParameter> &member = it.value();
        if (!member || !member->isValid())
            continue;
        const QString key = member->name().isEmpty() ? it.key() : member->name();
        if (member->type() == TypeGroup) {
            // A group's own map has no "type": a nested one is wrapped so
            // that reading finds its kind.
            map.insert(key, QVariantMap{{QStringLiteral("type"), int(TypeGroup)}, {kNestedValue, member->toMap()}});
        } else {
            map.insert(key, member->toMap());
        }
    }
    return map;
}

// The map holds members and nothing about the group itself, so its name stays as it was. Earlier
// members are dropped, not merged.
void ConfigParametresGroup::parseMap(const QVariantMap &map)
{
    m_parameters.clear();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const QVariantMap memberMap = it.value().toMap();
        // A missing or non-numeric "type" reads as 0, which matches no kind; the entry is logged
        // and skipped, and the loop goes on with the next.
        const int kind = memberMap.value(QStringLiteral("type")).toInt();
        QSharedPointer<AbstractConfigParameter> parameter = createParameter(kind, it.key());
        if (!parameter) {
            qWarning() << "WRONG CONFIG PARAMETER " << logvariant(memberMap);
            continue;
        }
        if (kind == TypeGroup)
            parameter->parseMap(memberMap.value(kNestedValue).toMap());
        else
            parameter->parseMap(memberMap);
        // Stored without the validity check that addParameter() makes, so an empty nested group is
        // kept here and left out again by toMap().
        m_parameters.insert(it.key(), parameter);
    }
}

QSharedPointer<AbstractConfigParameter> ConfigParametresGroup::clone() const
{
    // Goes through the copy constructor, so nested groups are cloned at every level.
    return QSharedPointer<AbstractConfigParameter>(new ConfigParametresGroup(*this));
}

} // namespace brass
