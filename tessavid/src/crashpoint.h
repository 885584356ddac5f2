#pragma once

// Crash points for the crash runs of the test suite. CRASH_POINT(name) ends
// the process on the spot with SIGKILL, as kill -9 or a power cut would, when
// the environment variable NALVEX_CRASH_POINT names this point: "name" for
// its first pass, "name@N" for its N-th. A line "CRASH_POINT <name>" goes to
// standard error first, so that a run can tell the point from other deaths.
// Only builds configured with NALVEX_CRASH_POINTS (the test builds) carry
// them; elsewhere the macro is empty and the variable means nothing.

#if defined(NALVEX_CRASH_POINTS) && defined(__unix__)

#include <QByteArray>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace crashpoint {

struct Wanted {
    QByteArray name;
    int pass = 1;
};

inline const Wanted& wanted()
{
    static const Wanted w = [] {
        Wanted found;
        const QByteArray value = qgetenv("NALVEX_CRASH_POINT");
        const int at = value.indexOf('@');
        found.name = at < 0 ? value : value.left(at);
        if (at >= 0)
            found.pass = value.mid(at + 1).toInt();
        return found;
    }();
    return w;
}

inline void hit(const QByteArray& name)
{
    const Wanted& w = wanted();
    if (w.name.isEmpty() || w.name != name)
        return;
    // Only the wanted point counts its passes.
    static std::atomic<int> passes { 0 };
    if (++passes != w.pass)
        return;
    std::fprintf(stderr, "CRASH_POINT %s\n", name.constData());
    std::fflush(stderr);
    std::raise(SIGKILL);
}

// The name of a point that belongs to a storage command: "<point>-<code>",
// the code in two hex digits (e.g. "opened-15").
inline QByteArray forCommand(const char* point, quint8 code)
{
    return QByteArray(point) + '-' + QByteArray::number(code, 16).rightJustified(2, '0');
}

} // namespace crashpoint

#define CRASH_POINT(name) ::crashpoint::hit(name)
#define CRASH_POINT_CMD(point, code) ::crashpoint::hit(::crashpoint::forCommand(point, code))

#else

#define CRASH_POINT(name) do { } while (false)
#define CRASH_POINT_CMD(point, code) do { } while (false)

#endif
