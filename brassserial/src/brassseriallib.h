#pragma once

#include "brassserial_global.h"
#include "versions/appversion.h"

namespace brass {

// Registers the library's version and translation stem while the library is
// loaded (one static instance lives in the library). A further instance adds
// the stem again but never registers the version twice.
class BRASSSERIAL_EXPORT BrassSerialLib
{
public:
    BrassSerialLib();
    ~BrassSerialLib();

    static AppVersion _version;
};

} // namespace brass
