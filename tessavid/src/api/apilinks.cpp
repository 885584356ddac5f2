/*
 * Keeps one process-wide set of callbacks behind a read-write lock and forwards each API call to
 * the callback installed for it. Setters swap a callback under the write lock; callers copy it
 * under the read lock and run the copy unlocked, so a slow callback delays no setter.
 */
#include "apilinks.h"

#include <QReadWriteLock>

CashierProfiles::~CashierProfiles() = default;
ManagerEndpoint::~ManagerEndpoint() = default;

namespace {

// The links change only while the program starts or stops (and in tests);
// every request reads them, so readers share the lock.
struct Links
{
    QReadWriteLock lock;
    ApiLinks::ProfilesFactory profiles;
    ApiLinks::ManagerFactory manager;
    ApiLinks::SessionSource session;
    ApiLinks::RequestCounter counter;
    ApiLinks::RegisterOfNumber registerOfNumber;
};

Links &links()
{
    // Built on the first call, which C++11 makes thread-safe, so no start-up order matters.
    static Links instance;
    return instance;
}

template <typename T>
void replace(T Links::*member, T value)
{
    Links &l = links();
    QWriteLocker locker(&l.lock);
    // The old callback is destroyed under the write lock: destructors of what it captured must not
    // call back into ApiLinks, as the lock is not recursive.
    l.*member = std::move(value);
}

template <typename T>
T copyOf(T Links::*member)
{
    Links &l = links();
    QReadLocker locker(&l.lock);
    // The copy is complete before the locker's destructor unlocks.
    return l.*member;
}

} // namespace

namespace ApiLinks {

void setProfilesFactory(ProfilesFactory factory) { replace(&Links::profiles, std::move(factory)); }
void setManagerFactory(ManagerFactory factory) { replace(&Links::manager, std::move(factory)); }
void setSessionSource(SessionSource source) { replace(&Links::session, std::move(source)); }
void setRequestCounter(RequestCounter counter) { replace(&Links::counter, std::move(counter)); }
void setRegisterOfNumber(RegisterOfNumber lookup) { replace(&Links::registerOfNumber, std::move(lookup)); }

std::unique_ptr<CashierProfiles> profiles()
{
    // Replacing the link does not wait for calls already running on such a copy, so whatever a
    // callback refers to must outlive them.
    const ProfilesFactory factory = copyOf(&Links::profiles);
    return factory ? factory() : nullptr;
}

std::unique_ptr<ManagerEndpoint> managerEndpoint()
{
    const ManagerFactory factory = copyOf(&Links::manager);
    return factory ? factory() : nullptr;
}

ManagerSession managerSession()
{
    const SessionSource source = copyOf(&Links::session);
    return source ? source() : ManagerSession();
}

void countRequest(bool success, int durationMs)
{
    const RequestCounter counter = copyOf(&Links::counter);
    if (counter)
        counter(success, durationMs);
}

QString registerOfNumber(const QString &regNumber)
{
    const RegisterOfNumber lookup = copyOf(&Links::registerOfNumber);
    return lookup ? lookup(regNumber) : QString();
}

} // namespace ApiLinks
