#pragma once

#include "updates/updateinfo.h"

#include <QByteArray>
#include <QString>

// The last step of an update: the downloaded installer is checked once more
// and started as a program of its own. Reasons are translated texts for the
// operator.
namespace UpdateHandOver {

// True when fileName is still what the download verified: a regular,
// executable file (no link) whose SHA-1 equals checksum; for a zip package
// the archive beside it still has that SHA-1 and its single entry holds
// exactly the file's bytes.
bool verify(const QString &fileName, const QByteArray &checksum, const UpdateInfo &info, QString *reason);

// Starts fileName detached, without arguments, in its own folder.
bool start(const QString &fileName, QString *reason);

} // namespace UpdateHandOver
