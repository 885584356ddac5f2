#pragma once

#include "quennel_global.h"

#include <QVariantMap>

namespace mgrapi {

// The library moves the cloud's own error codes (0x5effffff or less) up by
// 0x7f000000 in the error maps it hands on, apart from its own and the
// network's codes. What is logged shows the cloud's code as the cloud sent
// it.
constexpr quint32 kCloudCodeShift = 0x7f000000;
constexpr quint32 kLastCloudCode = 0x5effffff;

// True, with the cloud's own code, when "result" of the error map is a
// moved cloud code.
QUENNEL_EXPORT bool cloudErrorCode(const QVariantMap &error, qint64 *code);
// The error map as it is logged: a moved cloud code back as the cloud sent it.
QUENNEL_EXPORT QVariantMap errorForLog(const QVariantMap &error);

} // namespace mgrapi
