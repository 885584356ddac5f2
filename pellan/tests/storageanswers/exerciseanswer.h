#pragma once

// Shared by the storage answer test and its libFuzzer target: every decoder
// of a storage answer over one input, checking that each result stays within
// the result codes the decoders give: the frame's parsing result (0 to 4)
// when the frame is broken, else 0 to 5.

#include "fiscalstorageanswer.h"
#include "fsstatus.h"

#include <QByteArray>
#include <QDate>
#include <QString>

namespace storageanswers {

// Runs every decoder over one input; the answer must never read outside its data.
inline int exerciseAnswer(const QByteArray &raw)
{
    const pellan::FiscalStorageAnswer answer(raw);
    const int result = answer.parsingResult();
    if (result > 4)
        return -1;
    quint32 a = 0, b = 0, c = 0;
    quint16 s = 0, t = 0;
    bool open = false;
    QDate date;
    QByteArray errors;
    QString number;
    pellan::FsStatus status;
    pellan::FsLifeTimeData lifeTime;
    pellan::FsOfdTransportState transport;
    const quint8 results[] = {
        answer.getDocResult(a, b), answer.getCycleData(s, a, b), answer.getCheckData(s, a, b),
        answer.getCurrentCycleData(open, s, t), answer.getOfdMsgSize(s), answer.getPsRepData(a, date, b, c),
        answer.getLastFsErrors(errors), answer.getFsStatus(status), answer.getFsNumber(status),
        answer.getFsNumber(number), answer.getFsLifeTime(lifeTime), answer.getFsLifeTime(status),
        answer.getFsVersion(status), answer.getFsOfdTransportState(transport),
    };
    for (quint8 r : results) {
        if (result != 0 ? r != result : r > 5)
            return -1;
    }
    answer.answerCode();
    answer.hasWarning();
    return result;
}

} // namespace storageanswers
