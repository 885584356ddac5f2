

#include "httpserverlog.h"
Q_LOGGING_CATEGORY(lcHttpServer, "default")
