#pragma once

#include <QLoggingCategory>

// Debug lines of the HTTP server go to the default category, but through a
// category object, so that a message that is filtered off costs no
// formatting on the request path.
Q_DECLARE_LOGGING_CATEGORY(lcHttpServer)
