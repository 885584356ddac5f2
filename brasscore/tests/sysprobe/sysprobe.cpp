// Probe program of the system utilities: each command exercises one of them
// in a process of its own, so the tests can watch exit codes, other users'
// rights and several processes sharing the registry store.
//
//   sysprobe uptime | tz | machine-id
//   sysprobe crash <term|int|new|terminate|segv|ill|fpe|abrt> <marker folder>
//   sysprobe crash <bare-term|bare-int> <marker folder>   (no application object)
//   sysprobe kill <name> | running <name>
//   sysprobe reg get <root path> <key> | reg set <root path> <key> <text> | reg writable <root path>
//   sysprobe reg fill <root path> <prefix> <count>
//   sysprobe real-clock        (tries the real clock backend; refuses to run with CAP_SYS_TIME)
//   sysprobe gunzip            (stdin to stdout)
#include "registry/winregwrapper.h"
#include "sys/systemactions.h"
#include "sys/sysutils.h"
#include "sys/winutils.h"

#if __has_include("sys/gzipstreamwrapper.h")
#include "sys/gzipstreamwrapper.h"
#define SYSPROBE_HAS_GZIP 1
#endif

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <stdexcept>
#include <unistd.h>

namespace {

char s_firstMarker[4096];
char s_secondMarker[4096];
void *volatile s_kept = nullptr;

// Async-signal-safe: creates the marker file.
void touch(const char *path)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

int out(const QByteArray &text)
{
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fputc('\n', stdout);
    return 0;
}

int crash(const QString &kind, const QString &markers, QCoreApplication *app)
{
    std::snprintf(s_firstMarker, sizeof s_firstMarker, "%s/first", QFile::encodeName(markers).constData());
    std::snprintf(s_secondMarker, sizeof s_secondMarker, "%s/second", QFile::encodeName(markers).constData());
    brass::SysUtils::catchSystemExceptions([] { touch(s_firstMarker); });
    brass::SysUtils::catchSystemExceptions([] { touch(s_secondMarker); });

    if (kind == QLatin1String("term-twice")) {
        // The second signal arrives before the event loop has handled the
        // first: it must end the process at once.
        QTimer::singleShot(0, [] {
            ::raise(SIGTERM);
            ::raise(SIGTERM);
        });
        app->exec();
        std::fputs("event loop ended\n", stdout);
        return 100;
    }
    if (kind == QLatin1String("term") || kind == QLatin1String("int")) {
        const int sig = kind == QLatin1String("term") ? SIGTERM : SIGINT;
        QTimer::singleShot(0, [sig] { ::raise(sig); });
        const int code = app->exec();
        std::fputs("event loop ended\n", stdout);
        return code;
    }
    if (kind == QLatin1String("bare-term"))
        ::raise(SIGTERM);
    if (kind == QLatin1String("bare-int"))
        ::raise(SIGINT);
    if (kind == QLatin1String("new")) {
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer's allocator reports an impossible size itself; call
        // the handler as a failing allocation would.
        std::get_new_handler()();
#else
        volatile size_t huge = std::numeric_limits<size_t>::max() / 2;
        s_kept = ::operator new(huge);
        return 100;
#endif
    }
    if (kind == QLatin1String("terminate"))
        throw std::runtime_error("nobody catches this");
    if (kind == QLatin1String("segv"))
        ::raise(SIGSEGV);
    if (kind == QLatin1String("ill"))
        ::raise(SIGILL);
    if (kind == QLatin1String("fpe"))
        ::raise(SIGFPE);
    if (kind == QLatin1String("abrt"))
        std::abort();
    return 100;
}

int reg(const QStringList &args)
{
    const QString command = args.value(0);
    brass::swrw::SpecWinRegWrapper store(args.value(1));
    if (command == QLatin1String("get")) {
        QVariant value;
        if (!store.get(args.value(2), value))
            return 1;
        return out(value.toString().toUtf8());
    }
    if (command == QLatin1String("set")) {
        store.set(args.value(2), args.value(3));
        return 0;
    }
    if (command == QLatin1String("writable"))
        return out(store.isWritable() ? "true" : "false");
    if (command == QLatin1String("fill")) {
        const int count = args.value(3).toInt();
        for (int i = 0; i < count; ++i)
            store.set(QStringLiteral("%1/%2").arg(args.value(2)).arg(i), i);
        return 0;
    }
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && !std::strcmp(argv[1], "crash") && !std::strncmp(argv[2], "bare-", 5))
        return crash(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), nullptr);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString command = args.value(0);
    if (command == QLatin1String("uptime"))
        return out(QByteArray::number(brass::SysUtils::uptime()));
    if (command == QLatin1String("tz")) {
        qint32 hours = 0;
        if (!brass::SysUtils::getTimeZone(hours))
            return 1;
        return out(QByteArray::number(hours));
    }
    if (command == QLatin1String("machine-id"))
        return out(brass::SysUtils::hardwareHash().toHex());
    if (command == QLatin1String("crash"))
        return crash(args.value(1), args.value(2), &app);
    if (command == QLatin1String("kill")) {
        brass::SysUtils::killProcess(args.value(1));
        return 0;
    }
    if (command == QLatin1String("running"))
        return out(brass::WinUtils::procIsRunning(args.value(1)) ? "true" : "false");
    if (command == QLatin1String("reg"))
        return reg(args.mid(1));
    if (command == QLatin1String("real-clock")) {
        if (brass::RealSystemActions::hasCapability(25)) {
            out("has CAP_SYS_TIME: not trying");
            return 2;
        }
        brass::RealSystemActions real;
        brass::SystemActions::setInstance(&real);
        const bool set = brass::SysUtils::setDateTime(QDateTime::currentDateTimeUtc());
        brass::SystemActions::setInstance(nullptr);
        out(set ? "set" : "refused");
        return set ? 1 : 0;
    }
#ifdef SYSPROBE_HAS_GZIP
    if (command == QLatin1String("gunzip")) {
        QFile in;
        QFile outFile;
        if (!in.open(stdin, QIODevice::ReadOnly) || !outFile.open(stdout, QIODevice::WriteOnly))
            return 1;
        const QByteArray data = brass::GzipStreamWrapper::gzuncompress(in.readAll());
        if (data.isEmpty())
            return 1;
        outFile.write(data);
        return 0;
    }
#endif
    std::fputs("usage: sysprobe uptime|tz|machine-id|crash|kill|running|reg|real-clock|gunzip ...\n", stderr);
    return 2;
}
