// libFuzzer target: every decoder of a storage answer over arbitrary bytes.
// Inputs that ever crashed it belong in pellan/tests/storageanswers/corpus.

#include "exerciseanswer.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (storageanswers::exerciseAnswer(QByteArray(reinterpret_cast<const char *>(bytes), int(size))) < 0)
        abort();
    return 0;
}
