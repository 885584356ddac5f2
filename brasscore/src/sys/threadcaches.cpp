#include "sys/threadcaches.h"

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QVector>

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brass {

namespace {

QMutex enrolled;
QVector<QPointer<QObject>> anchors;
std::atomic<bool> asking{false};

// Runs `then` when the last copy of it goes: each thread asked holds one
// until it has given its cache back, or drops it unrun when it has ended.
struct WhenAllHave
{
    std::function<void()> then;
    ~WhenAllHave()
    {
        asking.store(false);
        if (then)
            then();
    }
};

} // namespace

void ThreadCaches::giveBackOwn()
{
#if defined(__GLIBC__)
    constexpr int kSizes = 64;
    constexpr int kPerSize = 7;
    std::vector<void *> taken;
    taken.reserve(kSizes * kPerSize);
    for (int size = 0; size < kSizes; ++size) {
        for (int i = 0; i < kPerSize; ++i) {
            if (void *block = ::malloc(size_t(24 + 16 * size)))
                taken.push_back(block);
        }
    }
    const auto freeAll = [&taken] {
        for (void *block : taken)
            ::free(block);
    };
    try {
        std::thread(freeAll).join();
    } catch (const std::system_error &) {
        // No thread now: freed here, into this thread's cache again.
        freeAll();
    }
#endif
}

void ThreadCaches::enrol(QObject *anchor)
{
    QMutexLocker locker(&enrolled);
    anchors.append(QPointer<QObject>(anchor));
}

void ThreadCaches::leave(QObject *anchor)
{
    QMutexLocker locker(&enrolled);
    for (int i = anchors.size() - 1; i >= 0; --i) {
        if (anchors.at(i).isNull() || anchors.at(i).data() == anchor)
            anchors.remove(i);
    }
}

bool ThreadCaches::askAll(std::function<void()> then)
{
    if (asking.exchange(true))
        return false;
    QMutexLocker locker(&enrolled);
    bool anyone = false;
    for (const QPointer<QObject> &anchor : qAsConst(anchors))
        anyone = anyone || !anchor.isNull();
    if (!anyone) {
        asking.store(false);
        return false;
    }
    auto done = std::make_shared<WhenAllHave>();
    done->then = std::move(then);
    for (const QPointer<QObject> &anchor : qAsConst(anchors)) {
        if (anchor)
            QMetaObject::invokeMethod(anchor.data(), [done] { giveBackOwn(); }, Qt::QueuedConnection);
    }
    // The last part goes on the last thread asked (or here, at `done`'s
    // end, should they all have gone meanwhile), after the lock is let go.
    locker.unlock();
    return true;
}

} // namespace brass
