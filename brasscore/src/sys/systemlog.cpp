/*
 * Writes urgent lines to standard error and repeats them in the system log unless standard error
 * already leads to the journal.
 */
#include "sys/systemlog.h"

#include <cstdio>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#endif

namespace brass {

bool stderrIsJournal()
{
#if defined(Q_OS_UNIX)
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    struct stat st;
    if (stream.isEmpty() || ::fstat(2, &st) != 0)
        return false;
    // The variable is inherited even when standard error has been redirected, so its value is
    // compared with the device and inode that descriptor 2 really has.
    return stream == QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino));
#else
    return false;
#endif
}

void sayOutsideTheLog(const QByteArray &ident, const QByteArray &stderrLine, const QByteArray &systemLogLine)
{
    std::fprintf(stderr, "%s\n", stderrLine.constData());
    std::fflush(stderr);
#if defined(Q_OS_UNIX)
    // Without this return the journal would hold the message twice.
    if (stderrIsJournal())
        return;
    ::openlog(ident.constData(), LOG_PID, LOG_DAEMON);
    ::syslog(LOG_ERR, "%s", systemLogLine.constData());
    ::closelog();
#else
    Q_UNUSED(ident)
    Q_UNUSED(systemLogLine)
#endif
}

} // namespace brass
