#pragma once

#include "pellan_global.h"
#include "versions/appversion.h"

namespace pellan {

/// Registers the library's version, build time and translation stem
/// ("pellanlib") with the process-wide version registry while the library is
/// loaded (one static instance lives in the library).
class PELLAN_EXPORT PellanInit
{
public:
    PellanInit();
    ~PellanInit();

    static brass::AppVersion version();

    static const char *const VERSION; // the project's version
    static const char *const NAME;    // registry name and translation stem

private:
    static brass::AppVersion _version;
};

} // namespace pellan
