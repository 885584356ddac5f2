#include "processing/documentsink.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex sinkMutex;
QSharedPointer<DocumentSink>& sinkSlot()
{
    static QSharedPointer<DocumentSink> sink;
    return sink;
}
} // namespace

DocumentSink::~DocumentSink() = default;

void DocumentSink::install(const QSharedPointer<DocumentSink>& sink)
{
    QMutexLocker lock(&sinkMutex);
    sinkSlot() = sink;
}

QSharedPointer<DocumentSink> DocumentSink::installed()
{
    QMutexLocker lock(&sinkMutex);
    return sinkSlot();
}

bool ArchiveAccount::madeByRequest(qint64 kind)
{
    // Registration and re-registration reports, receipts, strict-form
    // documents and the corrections of both.
    return kind == 1 || kind == 11 || kind == 3 || kind == 4 || kind == 31 || kind == 41;
}

QList<QPair<qint64, qint64>> ArchiveAccount::unaccounted(qint64 last) const
{
    QList<QPair<qint64, qint64>> ranges;
    qint64 from = 0;
    if (!stored.isEmpty()) {
        // Rows go a day after the cloud accepted them: below the run of
        // numbers that reaches the newest row, a gap is no finding.
        from = stored.lastKey();
        while (from > 1 && (stored.contains(from - 1) || recorded.contains(from - 1)))
            --from;
        if (keptFrom > 0)
            from = qMin(from, keptFrom);
    } else if (registerKnown) {
        from = 1;
    } else {
        return ranges;
    }
    for (qint64 n = from; n <= last; ++n) {
        const auto row = stored.constFind(n);
        const bool accounted =
                recorded.contains(n) || (row != stored.constEnd() && !madeByRequest(row.value()));
        if (accounted)
            continue;
        if (!ranges.isEmpty() && ranges.last().second == n - 1)
            ranges.last().second = n;
        else
            ranges.append(qMakePair(n, n));
    }
    return ranges;
}
