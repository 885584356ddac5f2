#pragma once

// The count of refused requests is kept by the HTTP server's log, so that
// the server's own refusals (malformed requests, no room) and the router's
// (no valid credentials, pages of other sites) share one bound.
#include "httpserver/httpserverlog.h"
