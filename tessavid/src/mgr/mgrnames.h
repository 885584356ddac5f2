#pragma once

#include <QHash>
#include <QString>

// Fixed names of the management cloud link.
namespace MgrNames {

// Settings group and key of the stored cloud session in the encrypted store.
extern const QString sessionGroup; // "SESSION"
extern const QString sessionKey;   // "sessionData"
// Path every call to the processing server is posted to.
extern const QString dataPackPath; // "/kestrune/api/WebDataPackPost"
// Path of the push channel's WebSocket URL.
extern const QString pushChannelPath; // "/kestrune/ws"
// Upper-case cabinet command name to command type.
extern const QHash<QString, quint8> commandTypes;

// The type of a cabinet command by its name in any case; 0 when unknown.
quint8 commandType(const QString &name);

} // namespace MgrNames
