// Which requests of the fiscal API come first in the HTTP server.

#include "pindalerequesthandler.h"

bool PindaleRequestHandler::isPriorityRequest(const QByteArray &method, const QByteArray &path) const
{
    if (method.toUpper() == "OPTIONS")
        return false;
    // Each route is spelled with and without "-" or "_" between its words.
    QByteArray route = path.toLower();
    route.replace('-', QByteArray()).replace('_', QByteArray());
    static const char *const documentRoutes[] = {"/fiscalcheck", "/fiscalize", "/activate", "/fiscaldoc",
                                                 "/cycleopen",   "/cycleclose", "/calcreport", "/xreport",
                                                 "/closefs"};
    for (const char *prefix : documentRoutes) {
        if (route.startsWith(prefix))
            return true;
    }
    return false;
}
