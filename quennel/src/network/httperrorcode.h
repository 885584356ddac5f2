#pragma once

#include <QtGlobal>

namespace mgrapi {

// Codes of the error map {"result", "resultDescription"} that the library
// hands to its callers. Besides these: -1 for a good answer of the wrong JSON
// type, Qt's network error numbers for transport and HTTP errors, and cloud
// codes of 0x5effffff or less shifted up by 0x7f000000.
enum HttpErrorCode : qint32 {
    UnknownError = 0x5f000000,
    JsonParseError = 0x5f000001,
    UserNotAuthorized = 0x5f000002,
    AgentBlocked = 0x5f000003,
    UserBlocked = 0x5f000004,
    ServerUnaccessible = 0x5f000005,
    // Answers of the fiscal server's local manager endpoint.
    InvalidServerSerial = 0x5f000006,
    IncorrectProcessingAnswer = 0x5f000007,
};

// Largest reply body, raw or inflated, that the library reads.
constexpr qint64 kMaxReplyBodySize = qint64(64) * 1024 * 1024;

} // namespace mgrapi
