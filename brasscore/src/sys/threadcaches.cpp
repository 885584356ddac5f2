#include "sys/threadcaches.h"

#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>


namespace brass {

namespace {

// Runs `then` when the last copy of it goes: each thread asked holds one
// until it has given its cache back, or drops it unrun when it has ended.
struct WhenAllHave
{
    std::function<void()> then;
    ~WhenAllHave()
    {
        if (then)
            then();
    }
};

struct Enrolled
{
    QPointer<QObject> anchor;
    // Asked to give its cache back, and not yet at its turn.
    std::shared_ptr<std::atomic<bool>> owing;
};

QMutex enrolled;
std::vector<Enrolled> anchors;
// The asking under way (expired once each thread asked has taken its turn
// or left), and when it began.
std::weak_ptr<WhenAllHave> current;
std::chrono::steady_clock::time_point currentSince;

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
    anchors.push_back(Enrolled{QPointer<QObject>(anchor), std::make_shared<std::atomic<bool>>(false)});
    // Deleted without leaving (its thread ended by force, say): it leaves as
    // it goes, on its own thread, once any asking that took it before it
    // began to go has posted to it; what was posted then goes with it
    // rather than reach it gone.
    QObject::connect(anchor, &QObject::destroyed, [](QObject *gone) { leave(gone); });
}

void ThreadCaches::leave(QObject *anchor)
{
    QMutexLocker locker(&enrolled);
    anchors.erase(std::remove_if(anchors.begin(), anchors.end(),
                                 [anchor](const Enrolled &entry) {
                                     return entry.anchor.isNull() || entry.anchor.data() == anchor;
                                 }),
                  anchors.end());
}

bool ThreadCaches::askAll(std::function<void()> then)
{
    QMutexLocker locker(&enrolled);
    const auto now = std::chrono::steady_clock::now();
    if (!current.expired() && now - currentSince < std::chrono::milliseconds(kHeldBackMs))
        return false;
    // A thread still owing its turn to an earlier asking (stuck, or busy
    // for long) is not asked again: that earlier part is still to run. The
    // caller's own thread gives its cache back itself (giveBackOwn).
    QThread *const caller = QThread::currentThread();
    const auto askable = [caller](const Enrolled &entry) {
        const QObject *const target = entry.anchor.data();
        return target && target->thread() != caller && !entry.owing->load();
    };
    if (std::none_of(anchors.cbegin(), anchors.cend(), askable))
        return false;
    auto done = std::make_shared<WhenAllHave>();
    done->then = std::move(then);
    current = done;
    currentSince = now;
    std::vector<std::pair<QObject *, std::shared_ptr<std::atomic<bool>>>> targets;
    for (const Enrolled &entry : anchors) {
        if (!askable(entry))
            continue;
        entry.owing->store(true);
        targets.emplace_back(entry.anchor.data(), entry.owing);
    }
    // Each thread asked holds a copy of `done`; the last one posted takes
    // this thread's own, so that no copy stays here once they are posted:
    // the last part goes on the last thread to take its turn even when
    // every turn is over before this call returns (or where the last copy
    // is dropped unrun, should a thread have ended). `then` never runs with
    // the lock held: the copies are dropped on the threads asked.
    for (std::size_t i = 0; i < targets.size(); ++i) {
        std::shared_ptr<WhenAllHave> held = i + 1 == targets.size() ? std::move(done) : done;
        QMetaObject::invokeMethod(
            targets[i].first,
            [held = std::move(held), owing = targets[i].second] {
                giveBackOwn();
                owing->store(false);
            },
            Qt::QueuedConnection);
    }
    locker.unlock();
    return true;
}

} // namespace brass
