// libFuzzer target: every decoder of a storage answer over arbitrary bytes.
// Inputs that ever crashed it belong in pellan/tests/storageanswers/corpus.

#include "fiscalstorageanswer.h"
#include "fsstatus.h"

#include <cstdint>
#include <cstdlib>

using namespace pellan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    const FiscalStorageAnswer answer(QByteArray(reinterpret_cast<const char *>(bytes), int(size)));
    quint32 a = 0, b = 0, c = 0;
    quint16 s = 0, t = 0;
    bool open = false;
    QDate date;
    QByteArray errors;
    QString number;
    FsStatus status;
    FsLifeTimeData lifeTime;
    FsOfdTransportState transport;
    const quint8 results[] = {
        answer.getDocResult(a, b), answer.getCycleData(s, a, b), answer.getCheckData(s, a, b),
        answer.getCurrentCycleData(open, s, t), answer.getOfdMsgSize(s), answer.getPsRepData(a, date, b, c),
        answer.getLastFsErrors(errors), answer.getFsStatus(status), answer.getFsNumber(status),
        answer.getFsNumber(number), answer.getFsLifeTime(lifeTime), answer.getFsLifeTime(status),
        answer.getFsVersion(status), answer.getFsOfdTransportState(transport),
    };
    const quint8 parsed = answer.parsingResult();
    if (parsed > 4)
        abort();
    for (quint8 r : results) {
        if (parsed != 0 ? r != parsed : r > 5)
            abort();
    }
    return 0;
}
