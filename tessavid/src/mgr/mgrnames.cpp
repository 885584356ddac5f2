/*
 * Defines the constant strings of the cloud link and a lookup that upper-cases its argument, so
 * "kktRegistration" gives 1 and an unlisted name 0.
 */
#include "mgr/mgrnames.h"

namespace MgrNames {

const QString sessionGroup = QStringLiteral("SESSION");
const QString sessionKey = QStringLiteral("sessionData");
const QString dataPackPath = QStringLiteral("/kestrune/api/WebDataPackPost");
const QString pushChannelPath = QStringLiteral("/kestrune/ws");
const QHash<QString, quint8> commandTypes = {{QStringLiteral("KKTREGISTRATION"), 1}};

quint8 commandType(const QString &name)
{
    return commandTypes.value(name.toUpper(), 0);
}

} // namespace MgrNames
