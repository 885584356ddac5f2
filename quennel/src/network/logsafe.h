#pragma once

#include "quennel_global.h"

#include <QString>
#include <QUrl>
#include <QVariant>

namespace mgrapi {

// Log forms without secrets. Every URL and map this library (or a cloud
// caller) writes to a log goes through these: the query item "password" of
// a URL, and the keys "password", "idSession" and "pwd_hashMD5" at any depth
// of a map or list, are replaced by "***".
QUENNEL_EXPORT QString hideSecrets(const QUrl &url);
QUENNEL_EXPORT QVariant hideSecrets(const QVariant &value);
// A text that may quote the URL (such as a network error text): every
// spelling of the URL in it is replaced by its form without secrets.
QUENNEL_EXPORT QString hideSecrets(const QString &text, const QUrl &url);

} // namespace mgrapi
