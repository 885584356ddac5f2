#pragma once

#include "brasscore_global.h"

#include <QByteArray>
#include <QString>

namespace brass {

// Files whose content decides what a program runs (run queues, install
// plans). Only their owner may change them: they are created 0600, never
// through a symbolic link, and refused on reading when another local user
// could have written them.
class BRASSCORE_EXPORT OwnerFile
{
public:
    // Reads the whole file without following a link. Refused (false, the
    // reason in error) when the path is a symbolic link, not a regular
    // file, writable by group or others, or owned by neither the effective
    // user nor root; an open failure gives the system's error text.
    static bool readTrusted(const QString &path, QByteArray *data, QString *error);

    // Creates the file with mode 0600 and writes data; an existing file or
    // link is never replaced (false).
    static bool createExclusive(const QString &path, const QByteArray &data, QString *error);

    // Replaces the file atomically (temporary file and rename), mode 0600.
    // A write error keeps the old file and gives false.
    static bool writeAtomic(const QString &path, const QByteArray &data, QString *error);
};

} // namespace brass
