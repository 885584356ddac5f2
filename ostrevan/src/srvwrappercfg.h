#pragma once

#include "confighelper/initconfig.h"

// The services manager's configuration, "<work root>/.config/trellmon.conf",
// opened read only: the installation provides it and the program never
// creates or writes it. Without it the core defaults apply. Each user builds
// one on the stack, so the file is read anew every time.
class SrvWrapperCfg : public brass::InitConfig
{
public:
    SrvWrapperCfg();

    // The configuration file, whether it exists or not.
    static QString configFilePath();
    // "<folder of the configuration>/trellmon": the run-queue folder, made
    // (owner-only) by every construction.
    static QString servicesDirPath();
    // "<run-queue folder>/services.q", native separators.
    static QString servicesFilePath();
};
