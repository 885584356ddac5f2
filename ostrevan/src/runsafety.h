#pragma once

#include <QString>

// Checks of the files that decide what the services manager runs as its own
// user: nobody else may be able to change them.
namespace runsafety {

// The folder exists, is a real folder (no link), is not writable by group
// or others and belongs to root or to this process's user. On refusal the
// reason goes to error.
bool trustedDir(const QString &path, QString *error);

// An executable the manager may start: a regular file not writable by group
// or others, in a folder that is not writable by them either.
bool trustedExecutable(const QString &path, QString *error);

} // namespace runsafety
