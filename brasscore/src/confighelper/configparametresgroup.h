#pragma once

#include "brasscore_global.h"
#include "confighelper/configparametre.h"

#include <QMap>

namespace brass {

// A named set of configuration parameters. Its map form holds one entry per
// valid member, the member's own map form under the member's name; a nested
// group is written as {"type": 1, "val": its map form}.
class BRASSCORE_EXPORT ConfigParametresGroup : public AbstractConfigParameter
{
public:
    using Parameters = QMap<QString, QSharedPointer<AbstractConfigParameter>>;

    ConfigParametresGroup();
    explicit ConfigParametresGroup(const QString &name);
    // Copies clone every member: a copy never shares a member with its source.
    ConfigParametresGroup(const ConfigParametresGroup &other);
    ConfigParametresGroup(ConfigParametresGroup &&other) noexcept;
    ConfigParametresGroup &operator=(const ConfigParametresGroup &other);
    ConfigParametresGroup &operator=(ConfigParametresGroup &&other) noexcept;
    ~ConfigParametresGroup() override;

    // Type and name only; members are not compared.
    bool operator==(const ConfigParametresGroup &other) const;
    bool operator!=(const ConfigParametresGroup &other) const { return !(*this == other); }

    // The members are shared with the caller.
    Parameters parameters() const { return m_parameters; }
    void setParameters(const Parameters &parameters) { m_parameters = parameters; }
    bool contains(const QString &name) const { return m_parameters.contains(name); }
    QSharedPointer<AbstractConfigParameter> operator[](const QString &name) const;
    // Adds (or replaces by name) a valid parameter; the group shares it.
    bool addParameter(QSharedPointer<AbstractConfigParameter> parameter);

    bool isValid() const override;
    bool valueIsValid() const override;
    QVariantMap toMap() const override;
    void parseMap(const QVariantMap &map) override;
    QSharedPointer<AbstractConfigParameter> clone() const override;

private:
    void copyMembers(const ConfigParametresGroup &other);

    Parameters m_parameters;
};

} // namespace brass
