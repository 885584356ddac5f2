// libFuzzer entry for the JSON and XML front ends. Build and run with
// run.sh; inputs that crash go to ../fuzzinput/ as regression cases.

#include "fuzzentry.h"

#include <QLoggingCategory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
        return true;
    }();
    Q_UNUSED(quiet)
    fuzzOneInput(QByteArray(reinterpret_cast<const char *>(data), int(size)));
    return 0;
}
