// libFuzzer entry for the tag-length-value parser, the storage answer
// decoders and the product-code classifier. Built only with clang (see
// CMakeLists.txt); run as: fuzz_tlv -max_total_time=300 corpus/
#include "tlvfuzzcase.h"

#include <QCoreApplication>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        return true;
    }();
    Q_UNUSED(quiet)
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<int>(size));
    if (!tlvfuzz::runCase(input))
        std::abort(); // an invariant broke: libFuzzer keeps the input
    return 0;
}
