/*
 * Recognises cloud codes that were moved up into their own range and moves them back for the log.
 */
#include "network/clouderror.h"

namespace mgrapi {

bool cloudErrorCode(const QVariantMap &error, qint64 *code)
{
    bool ok = false;
    const qint64 result = error.value(QStringLiteral("result")).toLongLong(&ok);
    // With the shift, 0x7f000005 yields 5, while JsonParseError (0x5f000001) lies below the range
    // and gives false. A missing or non-numeric "result" fails the conversion.
    if (!ok || result < qint64(kCloudCodeShift) || result > qint64(kCloudCodeShift) + kLastCloudCode)
        return false;
    if (code)
        *code = result - kCloudCodeShift;
    return true;
}

QVariantMap errorForLog(const QVariantMap &error)
{
    qint64 code = 0;
    if (!cloudErrorCode(error, &code))
        return error;
    QVariantMap shown = error;
    shown.insert(QStringLiteral("result"), code);
    return shown;
}

} // namespace mgrapi
