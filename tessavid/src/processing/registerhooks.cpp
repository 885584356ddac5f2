/*
 * Keeps one process-wide set of hooks behind a mutex; readers get a copy, so a hook they call runs
 * without this lock held.
 */
#include "processing/registerhooks.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
struct HooksSlot
{
    QMutex mutex;
    RegisterHooks hooks;
};

HooksSlot& slot()
{
    // Built on first use, so installing hooks needs no set-up order.
    static HooksSlot instance;
    return instance;
}
} // namespace

void setRegisterHooks(const RegisterHooks& hooks)
{
    HooksSlot& s = slot();
    QMutexLocker lock(&s.mutex);
    s.hooks = hooks;
}

RegisterHooks registerHooks()
{
    HooksSlot& s = slot();
    QMutexLocker lock(&s.mutex);
    return s.hooks;
}
