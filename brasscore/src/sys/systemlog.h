#pragma once

#include "brasscore_global.h"

#include <QByteArray>

namespace brass {

// Whether standard error is the journal's stream (systemd names it in
// JOURNAL_STREAM as "<device>:<inode>"): what is written there is in the
// journal already.
BRASSCORE_EXPORT bool stderrIsJournal();

// Writes a line to standard error and, when that is not the journal (a
// start by hand, or a start line that sends it into the logs folder), also
// to the system log as an error of `ident`: a line an administrator must
// see that would otherwise land where it may be lost with what it reports.
BRASSCORE_EXPORT void sayOutsideTheLog(const QByteArray &ident, const QByteArray &stderrLine, const QByteArray &systemLogLine);

} // namespace brass
