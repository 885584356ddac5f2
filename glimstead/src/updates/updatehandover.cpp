/*
 * Checks a downloaded installer against its stored SHA-1 and launches it as an independent
 * process. verify() compares the file directly, or for a zip package follows the chain from
 * checksum to archive to entry to unpacked file. start() makes no check of its own, so verify()
 * belongs right before it. Both write a translated reason on failure and leave it untouched on
 * success; the pointer must not be null.
 */
#include "updatehandover.h"

#include "updates/updatesloader.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace UpdateHandOver {

namespace {

// SHA-1 of a device read to its end in pieces; empty on a read error.
QByteArray digestOf(QIODevice &device)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    while (!device.atEnd()) {
        const QByteArray piece = device.read(262144);
        // An empty piece before the end means a failed read. An empty device skips the loop and
        // yields the ordinary 20-byte SHA-1 of no data, not an empty array.
        if (piece.isEmpty())
            return QByteArray();
        hash.addData(piece);
    }
    return hash.result();
}

QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? digestOf(file) : QByteArray();
}

// The digest of the archive's single entry named like the unpacked file.
QByteArray entryDigest(const QString &archive, const QString &baseName)
{
    QuaZip zip(archive);
    if (!zip.open(QuaZip::mdUnzip))
        return QByteArray();
    const QStringList entries = zip.getFileNameList();
    // Folders inside the archive are ignored in the comparison: the entry "bin/setup" matches the
    // base name "setup". A second entry of any kind makes the archive unacceptable.
    if (entries.size() != 1 || QFileInfo(entries.first()).fileName() != baseName
        || !zip.setCurrentFile(entries.first()))
        return QByteArray();
    QuaZipFile entry(&zip);
    if (!entry.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray digest = digestOf(entry);
    // The entry's CRC is compared when it is closed, so the error state has to be read after
    // close() for damaged data to show.
    entry.close();
    return entry.getZipError() == UNZ_OK ? digest : QByteArray();
}

} // namespace

bool verify(const QString &fileName, const QByteArray &checksum, const UpdateInfo &info, QString *reason)
{
    const QFileInfo file(fileName);
    // isFile() follows links, hence the separate test for a symbolic link.
    if (fileName.isEmpty() || file.isSymLink() || !file.isFile() || !file.isExecutable()) {
        *reason = QCoreApplication::translate("UpdateHandOver", "the downloaded file is missing or not a program: %1").arg(QDir::toNativeSeparators(fileName));
        return false;
    }
    // A SHA-1 is 20 bytes long. The test also means that the empty digest of an unreadable file
    // can never equal the checksum.
    if (checksum.size() != 20) {
        *reason = QCoreApplication::translate("UpdateHandOver", "no checksum is stored for the downloaded file");
        return false;
    }
    const QByteArray digest = fileDigest(fileName);
    bool same = false;
    if (info.resourceType() == UpdateInfo::FullZip) {
        const QString archive = UpdatesLoader::packagePath(QUrl(info.file(), QUrl::TolerantMode));
        // The checksum covers the archive here, not the program, so the program is compared with
        // the archive's entry. The test for an empty digest is needed because two failed reads
        // would otherwise compare as equal.
        same = !archive.isEmpty() && fileDigest(archive) == checksum && !digest.isEmpty()
            && entryDigest(archive, file.fileName()) == digest;
    } else {
        same = digest == checksum;
    }
    if (!same)
        *reason = QCoreApplication::translate("UpdateHandOver", "the downloaded file does not match its checksum: %1").arg(QDir::toNativeSeparators(fileName));
    return same;
}

bool start(const QString &fileName, QString *reason)
{
    // The plain path: quotes would become part of the name here.
    QProcess process;
    process.setProgram(fileName);
    process.setArguments({});
    process.setWorkingDirectory(QFileInfo(fileName).absolutePath());
    // True means that the program was launched; it keeps running after this object is gone, and
    // its exit code is not seen here.
    if (process.startDetached())
        return true;
    *reason = QCoreApplication::translate("UpdateHandOver", "the downloaded file could not be run: %1").arg(QDir::toNativeSeparators(fileName));
    return false;
}

} // namespace UpdateHandOver
