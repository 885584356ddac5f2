// The crash exit codes of SysUtils::catchSystemExceptions.
#include "sys/sysutils.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace brass {

namespace {

// The first callback given; read by the signal handler, so it is published
// once through an atomic pointer and never changed afterwards.
std::atomic<const std::function<void()> *> s_callback{nullptr};

// Self-pipe towards the application's thread for SIGTERM and SIGINT:
// [0] is written by the handler, [1] is read by a socket notifier.
std::atomic<int> s_quitWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");
int s_quitPipe[2] = {-1, -1};

void runCallback()
{
    if (const std::function<void()> *callback = s_callback.load(std::memory_order_acquire))
        if (*callback)
            (*callback)();
}

int exitCodeOf(int signal)
{
    switch (signal) {
    case SIGTERM:
    case SIGINT:
        return 0;
    case SIGSEGV:
        return 5;
    case SIGILL:
        return 6;
    case SIGFPE:
        return 7;
    default:
        return 9; // SIGABRT and anything else
    }
}

// Only async-signal-safe calls here: write and _exit (and the callback,
// which its installer promises to keep async-signal-safe).
extern "C" void onSignal(int signal)
{
    if (signal == SIGTERM || signal == SIGINT) {
        // Only the first such signal goes through the event loop; a second
        // one (a shutdown that hangs) ends the process at once.
        const int fd = s_quitWriteFd.exchange(-1, std::memory_order_acq_rel);
        if (fd >= 0) {
            const int saved = errno;
            const char byte = 1;
            const ssize_t written = ::write(fd, &byte, 1);
            errno = saved;
            if (written == 1)
                return; // the application's thread ends the program
        }
    }
    runCallback();
    ::_exit(exitCodeOf(signal));
}

[[noreturn]] void onNewFailure()
{
    std::exit(3);
}

[[noreturn]] void onTerminate()
{
    std::exit(4);
}

// Sets up the self-pipe and its notifier on the application's thread, once.
void ensureQuitPipe()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || s_quitPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, s_quitPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(s_quitPipe[1], QSocketNotifier::Read);
    notifier->moveToThread(app->thread());
    notifier->setParent(app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [notifier]() {
        char buffer[16];
        while (::read(s_quitPipe[1], buffer, sizeof buffer) > 0) {
        }
        notifier->setEnabled(false);
        runCallback();
        QCoreApplication::exit(0);
    });
    // Once the application is gone nobody reads the pipe: signals end the
    // process directly again.
    QObject::connect(notifier, &QObject::destroyed, [] { s_quitWriteFd.store(-1, std::memory_order_release); });
    s_quitWriteFd.store(s_quitPipe[0], std::memory_order_release);
}

void installHandlers()
{
    std::set_new_handler(onNewFailure);
    std::set_terminate(onTerminate);
    ensureQuitPipe();
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int signal : {SIGTERM, SIGINT, SIGSEGV, SIGILL, SIGFPE, SIGABRT})
        ::sigaction(signal, &action, nullptr);
}

} // namespace

void SysUtils::catchSystemExceptions()
{
    installHandlers();
}

void SysUtils::catchSystemExceptions(std::function<void()> callback)
{
    // Kept for the whole life of the process: the handler may read it at any time.
    static const std::function<void()> *const first = new std::function<void()>(std::move(callback));
    const std::function<void()> *expected = nullptr;
    s_callback.compare_exchange_strong(expected, first, std::memory_order_acq_rel);
    installHandlers();
}

} // namespace brass
