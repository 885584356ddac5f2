#pragma once

#include <QString>

// Receipt and fiscalisation requests of this process that are being carried
// out, by their check cache identity (cabinet, client, session). A request
// claims its identity before it looks at the cache; a second request with the
// same identity (its twin) waits until the claim ends instead of running a
// second task. A claim ends when the register's answer is stored in the
// cache, or when the request gives up before its task was posted.
//
// A row without an answer whose identity nobody claims is therefore a
// request of an earlier run (or one whose answer could not be stored): its
// outcome is unknown.
class HttpCacheClaims
{
public:
    // True when the identity was free and is now claimed by the caller.
    static bool claim(const QString &cabinetId, const QString &clientId, const QString &sessionId);
    // Ends a claim (nothing when none is held) and wakes its waiting twins.
    static void release(const QString &cabinetId, const QString &clientId, const QString &sessionId);
    // Blocks until the identity is not claimed or `timeoutMs` has passed;
    // true when it is free.
    static bool waitReleased(const QString &cabinetId, const QString &clientId, const QString &sessionId,
                             int timeoutMs);
    static bool isClaimed(const QString &cabinetId, const QString &clientId, const QString &sessionId);
};
