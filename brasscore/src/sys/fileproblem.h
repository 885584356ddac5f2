#pragma once

#include "brasscore_global.h"

#include <QString>

namespace brass {

// What keeps this process from writing at a path (a file, or a folder; for
// a file that does not exist yet, its folder), as the operating system sees
// it now.
struct BRASSCORE_EXPORT FileProblem
{
    // "no space left on device", "read-only file system" or "permission
    // denied"; null when none of these is seen.
    QString kind;
    // The file or folder it concerns.
    QString path;
    // For a permission: the owner of that path.
    QString owner;

    bool isNull() const { return kind.isNull(); }
    // "<kind> (<path>)", for a permission "permission denied: <path>
    // belongs to <owner>, the server runs as <account>"; null when none.
    QString text() const;

    static FileProblem at(const QString &path);
};

// The text of FileProblem::at(path).
BRASSCORE_EXPORT QString fileProblem(const QString &path);

// Says a problem at a path in the log once per change: CRITICAL when one
// begins or becomes another, a warning when it ends. Returns the kind now
// (null when none). Meant for the places that fail to write a file.
BRASSCORE_EXPORT QString reportFileProblem(const QString &path);
// Whether a problem said by reportFileProblem has not been said to end: a
// write that succeeds then asks again, so that its end is said too.
BRASSCORE_EXPORT bool fileProblemOutstanding();

// The kind of a system error (errno) of a write as the log and the answers
// say it: the system's text in small letters ("no space left on device",
// "read-only file system", "permission denied").
BRASSCORE_EXPORT QString writeErrorKind(int systemError);
// Says that a write at a path failed with the system's error, once per
// change like reportFileProblem: "FILE <path> : <kind> (<folder>)"; a
// permission names the owner as FileProblem does, and a write refused for
// another reason (`systemError` 0) is said with `reason`. Returns the kind.
BRASSCORE_EXPORT QString reportWriteFailure(const QString &path, int systemError, const QString &reason = QString());
// Says that a write at a path succeeded: a problem said of it is over
// ("FILE <path> : writable again").
BRASSCORE_EXPORT void reportWriteSucceeded(const QString &path);

// The owner of a file or folder by account name (its number when it has no
// name), and the account this process runs as.
BRASSCORE_EXPORT QString fileOwner(const QString &path);
BRASSCORE_EXPORT QString processAccount();

} // namespace brass
