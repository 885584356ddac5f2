#pragma once

#include "brasscore_global.h"
#include "versions/appversion.h"

namespace brass {

// Registers the core library's version and translation stem while the
// library is loaded (one static instance lives in the library).
class BRASSCORE_EXPORT BrassCoreInit
{
public:
    BrassCoreInit();
    ~BrassCoreInit();

    static AppVersion version();

    static const char *const VERSION;   // the project's version
    static const char *const NAME;      // registry name and translation stem

private:
    static AppVersion _version;
};

} // namespace brass
