#pragma once

#include "brasscore_global.h"

#include <QByteArray>
#include <QString>

namespace brass {

// The files the programs keep (notes, journals, login records, version
// files, settings, run queues, install plans, ...), written whole or not at
// all by writeAtomic. Those whose content decides what a program runs (run
// queues, install plans) only their owner may change: they are created
// 0600, never through a symbolic link, and refused on reading
// (readTrusted) when another local user could have written them.
class BRASSCORE_EXPORT OwnerFile
{
public:
    // Reads the whole file without following a link. Refused (false, the
    // reason in error) when the path is a symbolic link, not a regular
    // file, writable by group or others, or owned by neither the effective
    // user nor root; an open failure gives the system's error text.
    static bool readTrusted(const QString &path, QByteArray *data, QString *error);

    // Creates the file with mode 0600 and writes data; an existing file or
    // link is never replaced (false). The file appears whole or not at all:
    // it is written as writeAtomic writes, then linked into place.
    static bool createExclusive(const QString &path, const QByteArray &data, QString *error);

    // The one writer of the files the programs keep. Replaces the file
    // atomically: the data goes into a new temporary file beside it (mode
    // `mode`, never through a link), which is written whole, synced to
    // disk and closed, each step checked, before it is renamed over the
    // file; the folder is synced after the rename. A failure at any step
    // keeps the old file, removes the temporary one and gives false, with
    // the system's error ("No space left on device") in error and its
    // number in systemError (0 for a refusal of this writer's own, such as
    // a path that is a link). A folder that cannot be synced after the
    // rename gives false too: the new file is in place, but may not outlive
    // a power cut. The log says a failure once per change
    // ("FILE <path> : no space left on device (<folder>)") and says
    // "writable again" at the first write that succeeds after it.
    static bool writeAtomic(const QString &path, const QByteArray &data, QString *error, int mode = 0600,
                            int *systemError = nullptr);

    // As writeAtomic, every step checked and the file whole or not at all
    // for its readers, but without waiting for the disk (neither the file
    // nor the folder is synced): for a copy that nothing reads after a
    // power cut, kept only for a person to look at while the program runs
    // (the last message sent to the fiscal data operator). Written at every
    // document, a sync would cost each one a wait for the disk.
    static bool replaceUnsynced(const QString &path, const QByteArray &data, QString *error, int mode = 0600);

    // The name a writer gives the temporary file it writes `path` into
    // before renaming it into place, for mkstemp and QTemporaryFile: the
    // path, ".tmp-" and six characters made unique.
    static QByteArray temporaryTemplate(const QByteArray &nativePath);

    // Removes the temporary files that writes of `path` left when their
    // program was killed before renaming them into place (named by
    // temporaryTemplate; nothing reads them), those a minute old or more:
    // another process's write in progress is younger. Each one removed is
    // logged. The earlier versions' temporary files (the path, a dot and
    // six characters) are not told from a neighbour a person named so (a
    // copy's ".backup", say) and are left alone. The writers here look once
    // per file and process (removeLeftoversOnce), before its first write.
    static void removeLeftovers(const QString &path);
    static void removeLeftoversOnce(const QString &path);
};

} // namespace brass
