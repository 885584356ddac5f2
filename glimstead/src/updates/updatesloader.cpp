/*
 * Fetches the update list, changelogs and packages over HTTPS and turns each finished reply into a
 * signal. A timer or public slot fills a Pending and passes it to request(), which stores it in
 * pending_ under its reply. readAvailable() then moves arriving bytes into memory or a part file,
 * and finished() removes the entry and hands it to the prepare method for its kind. A Pending's
 * failure text decides the outcome, so it must be set before a reply is aborted. Packages pass
 * through size check, disk sync, digest check and rename, in that order, before fileLoaded is
 * emitted.
 */
#include "updatesloader.h"

#include "updates/updateshelper.h"
#include "sys/gzipstreamwrapper.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <QAuthenticator>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int FIRST_CHECK_MS = 60000;
constexpr int HOURLY_MS = 3600000;
constexpr qint64 PACKAGE_BUFFER = 4 * 1024 * 1024;
const QFileDevice::Permissions OWNER_RW = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QFileDevice::Permissions OWNER_RWX = OWNER_RW | QFileDevice::ExeOwner;

// A name that stays inside its folder: no separators, no "." or "..", no
// control characters.
bool isPlainFileName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // Only the exact names "." and ".." are refused above, so "..a" passes. A backslash is refused
    // too, although Linux allows it in a name.
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control
            || c == QChar(0))
            return false;
    }
    return true;
}

bool ensureFolder(const QString &folder)
{
    // mkpath also succeeds for a folder that already exists, so the permissions are narrowed to
    // the owner on each call, not just at creation.
    return QDir().mkpath(folder) && QFile::setPermissions(folder, OWNER_RWX);
}

// Whether what was written into the open file is on disk: its buffer
// flushed and the file synced, each checked.
// False with the reason.
bool writtenToDisk(QFile &file, QString &error)
{
    // The flush comes first because fsync covers only what has left Qt's own buffer. The file must
    // still be open, or there is no handle to sync.
    if (!file.flush()) {
        error = file.errorString();
        return false;
    }
    if (::fsync(file.handle()) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

// Moves a finished file over its target in one step (a link at the target
// is replaced, never followed).
bool moveInto(const QString &from, const QString &to)
{
    // rename replaces the target in one step only within one file system. Callers keep the part
    // file beside its target for that reason.
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

} // namespace

int UpdatesLoader::transferTimeoutMs = 60000;

UpdatesLoader::UpdatesLoader(bool hourly)
{
    if (hourly) {
        hourlyTimer = new QTimer(this);
        hourlyTimer->setInterval(HOURLY_MS);
        connect(hourlyTimer, &QTimer::timeout, this, &UpdatesLoader::checkUpdate);
    }
}

UpdatesLoader::~UpdatesLoader()
{
    // Unfinished packages leave no partial file behind.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->file) {
            it->file->close();
            it->file->remove();
        }
    }
}

QString UpdatesLoader::packagePath(const QUrl &url)
{
    // Decoding comes before the split, so an encoded separator counts as a real one:
    // "/p/a%2Fb.zip" gives "b.zip", while "/p/a%5Cb" gives "a\b" and is refused. A path ending in
    // "/" leaves an empty name, also refused.
    const QString path = url.path(QUrl::FullyDecoded);
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    if (!isPlainFileName(name))
        return QString();
    return UpdatesHelper::downloadFolder() + QLatin1Char('/') + name;
}

bool UpdatesLoader::doStart()
{
    // The timer exists only when the loader was built with hourly set. The single check below is
    // scheduled either way.
    if (hourlyTimer)
        hourlyTimer->start();
    QTimer::singleShot(FIRST_CHECK_MS, this, &UpdatesLoader::checkUpdate);
    return true;
}

bool UpdatesLoader::doStop()
{
    if (hourlyTimer)
        hourlyTimer->stop();
    return true;
}

void UpdatesLoader::fail(const QString &message)
{
    // Reporting is all this does: callers clean up their own files and return.
    qCritical().noquote() << message;
    emit error(message);
}

void UpdatesLoader::checkUpdate()
{
    // Each call gets a Pending and a reply of its own, so overlapping checks do not mix their
    // bytes.
    Pending pending;
    pending.kind = Kind::Info;
    request(UpdatesHelper::updateInfoUrl(), true, pending);
}

void UpdatesLoader::downloadChangeLog(QUrl url)
{
    Pending pending;
    pending.kind = Kind::Changelog;
    // Kept so that changelogLoaded can name the address that was asked for, even after a redirect.
    pending.url = url;
    request(url, true, pending);
}

void UpdatesLoader::downloadUpdate(UpdateInfo info)
{
    const QUrl url(info.file(), QUrl::TolerantMode);
    Pending pending;
    pending.kind = Kind::Package;
    pending.url = url;
    pending.info = info;
    pending.target = packagePath(url);
    // Other schemes skip the file work and go straight to request(), which refuses and reports
    // them, so no part file is created for them.
    if (url.scheme() == QLatin1String("https")) {
        if (pending.target.isEmpty() || !ensureFolder(UpdatesHelper::downloadFolder())) {
            fail(tr("File openning error: %1 [%2]")
                     .arg(tr("Invalid file name"), QDir::toNativeSeparators(pending.target.isEmpty() ? url.path() : pending.target)));
            return;
        }
        // One download a file: a second one would write into the first one's
        // part file.
        for (const Pending &other : qAsConst(pending_)) {
            // The target is compared, not the address: "/v1/app.zip" and "/v2/app.zip" both end in
            // "app.zip" and would share one part file.
            if (other.kind == Kind::Package && other.target == pending.target) {
                fail(tr("File openning error: %1 [%2]")
                         .arg(tr("the file is being downloaded"), QDir::toNativeSeparators(pending.target)));
                return;
            }
        }
        // Always created anew: an old or planted part file (or link) goes first.
        const QString partName = pending.target + QStringLiteral(".part");
        QFile::remove(partName);
        pending.file.reset(new QFile(partName));
        // NewOnly makes the open fail if the name has come back since the remove, instead of
        // writing into whatever is there.
        if (!pending.file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            fail(tr("File openning error: %1 [%2]").arg(pending.file->errorString(), QDir::toNativeSeparators(partName)));
            return;
        }
        // No execute permission yet: it is given only after the digest has matched.
        pending.file->setPermissions(OWNER_RW);
        pending.digest.reset(new QCryptographicHash(QCryptographicHash::Sha1));
    }
    request(url, false, pending);
}

QNetworkReply *UpdatesLoader::request(const QUrl &url, bool gzip, Pending pending)
{
    // An https package address without a host gets this far with its part file already created,
    // hence the removal.
    if (url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        if (pending.file)
            pending.file->remove();
        fail(tr("Updates info loading error: ") + tr("only https addresses are accepted: %1").arg(url.toDisplayString()));
        return nullptr;
    }
    // Each request has its own manager, which finished() deletes together with the reply.
    auto *manager = new QNetworkAccessManager(this);
    connect(manager, &QNetworkAccessManager::authenticationRequired, this, &UpdatesLoader::authenticationRequired);
    connect(manager, &QNetworkAccessManager::finished, this, &UpdatesLoader::finished);
    connect(manager, &QNetworkAccessManager::proxyAuthenticationRequired, this,
            &UpdatesLoader::proxyAuthenticationRequired);
    QNetworkRequest req(url);
    // Redirects only to the same scheme and host.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    // Setting this header by hand switches off Qt's automatic decompression, so the body arrives
    // packed and inflated() can unpack it under a size limit. Packages are requested without it.
    if (gzip)
        req.setRawHeader("Accept-Encoding", "gzip");
    req.setTransferTimeout(transferTimeoutMs);
    QNetworkReply *reply = manager->get(req);
    // Bytes wait in the reply only until the next read: a slow disk slows
    // the download instead of growing the memory.
    if (pending.kind == Kind::Package)
        reply->setReadBufferSize(PACKAGE_BUFFER);
    connect(reply, &QNetworkReply::downloadProgress, this, &UpdatesLoader::downloadProgress);
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { readAvailable(reply); });
    // readAvailable() and finished() look the reply up here. A reply that is not listed has its
    // data ignored and ends as "Unknown error". The copy shares its file and digest with the
    // caller's Pending through the shared pointers.
    pending_.insert(reply, pending);
    return reply;
}

void UpdatesLoader::readAvailable(QNetworkReply *reply)
{
    auto it = pending_.find(reply);
    // Once a failure is recorded, later data is ignored, so the first reason is the one reported.
    if (it == pending_.end() || !it->failure.isEmpty() || !reply->isOpen())
        return;
    Pending &p = *it;
    if (p.kind != Kind::Package) {
        p.body += reply->readAll();
        // This limits the bytes as received, packed or not. inflated() applies the same limit
        // again to the unpacked size.
        if (p.body.size() > UpdatesHelper::MAX_DOCUMENT_SIZE) {
            p.failure = tr("the answer is too large");
            // abort() can emit finished before it returns, and finished() erases this entry. The
            // failure must therefore be set beforehand, and p must not be touched afterwards; the
            // same holds for the aborts below.
            reply->abort();
        }
        return;
    }
    // An error answer's body (a "not found" page) is not the package: it is
    // dropped, and the reply's error tells the reason when it finishes.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Without a status attribute toInt() gives 0, and the data is treated as the package.
    if (status >= 300) {
        reply->readAll();
        return;
    }
    while (reply->bytesAvailable() > 0) {
        const QByteArray piece = reply->read(262144);
        // Counted before writing, so the piece that crosses the limit is not stored: with a listed
        // size of 10 and pieces of 6 and 5 bytes, received reaches 11 and the second piece is
        // dropped. Too few bytes pass here and are left to the digest check.
        p.received += piece.size();
        // The host sends more than the update list promised: the package
        // is not the one listed, whatever the rest would be.
        if (p.received > p.info.fileSize()) {
            p.failure = p.message = tr("The update file is larger than the %1 bytes given in the update list")
                                        .arg(p.info.fileSize());
            reply->abort();
            return;
        }
        if (p.file->write(piece) != piece.size()) {
            p.failure = p.message = tr("File writing error: %1 [%2]")
                                        .arg(p.file->errorString(), QDir::toNativeSeparators(p.target));
            reply->abort();
            return;
        }
        // Hashed only after the file took the whole piece, so digest and file advance together.
        p.digest->addData(piece);
    }
}

void UpdatesLoader::finished(QNetworkReply *reply)
{
    // The slot is connected to the manager's signal, so the sender is the manager made for this
    // request.
    auto *manager = qobject_cast<QNetworkAccessManager *>(sender());
    if (!reply) {
        fail(tr("Reply is null object"));
        return;
    }
    auto it = pending_.find(reply);
    if (it == pending_.end()) {
        reply->close();
        reply->deleteLater();
        if (manager)
            manager->deleteLater();
        fail(tr("Unknown error"));
        return;
    }
    // Bytes may still wait in the reply at this point. They must be taken before the digest or the
    // document is judged.
    if (it->failure.isEmpty())
        readAvailable(reply);
    // Copied after that last read, so a failure set there is carried along. The entry is erased
    // before anything is reported, so a slot that reacts by asking for the same package again does
    // not find it listed as running.
    Pending pending = it.value();
    pending_.erase(it);
    switch (pending.kind) {
    case Kind::Info:
        prepareUpdateInfo(reply, pending);
        break;
    case Kind::Changelog:
        prepareChangelog(reply, pending);
        break;
    case Kind::Package:
        prepareFile(reply, pending);
        break;
    }
    reply->deleteLater();
    if (manager)
        manager->deleteLater();
}

QByteArray UpdatesLoader::inflated(QNetworkReply *reply, const QByteArray &body, QString &failure) const
{
    // A server may ignore the gzip request, in which case the body is already plain.
    if (!reply->rawHeader("Content-Encoding").contains("gzip"))
        return body;
    bool tooLarge = false;
    const QByteArray out = brass::GzipStreamWrapper::gzuncompress(body, UpdatesHelper::MAX_DOCUMENT_SIZE, &tooLarge);
    // Empty output counts as a failure only when there was input. An empty body gives an empty
    // result and no error.
    if (out.isEmpty() && !body.isEmpty())
        failure = tooLarge ? tr("the answer is too large") : tr("invalid compressed data");
    return out;
}

void UpdatesLoader::prepareUpdateInfo(QNetworkReply *reply, Pending &pending)
{
    // The loader's own reason comes first: after an abort the reply's error would only say that
    // the operation was cancelled. prepareChangelog() and prepareFile() keep the same order.
    if (pending.failure.isEmpty() && reply->error() != QNetworkReply::NoError)
        pending.failure = reply->errorString();
    // inflated() may set the failure through its reference, which is why it is tested again below.
    const QByteArray body = pending.failure.isEmpty() ? inflated(reply, pending.body, pending.failure) : QByteArray();
    if (!pending.failure.isEmpty()) {
        fail(tr("Updates info loading error: ") + pending.failure);
        return;
    }
    UpdatesHelper helper;
    if (helper.saveUpdateInfo(body))
        emit updatesLoaded();
    else
        fail(helper.errorString());
}

void UpdatesLoader::prepareChangelog(QNetworkReply *reply, Pending &pending)
{
    if (pending.failure.isEmpty() && reply->error() != QNetworkReply::NoError)
        pending.failure = reply->errorString();
    QByteArray body = pending.failure.isEmpty() ? inflated(reply, pending.body, pending.failure) : QByteArray();
    if (!pending.failure.isEmpty()) {
        fail(tr("Updates info loading error: ") + pending.failure);
        return;
    }
    // Text ends at the first zero byte: "abc", zero, "def" is delivered as "abc".
    const int zero = body.indexOf('\0');
    if (zero >= 0)
        body.truncate(zero);
    emit changelogLoaded(pending.url, QString::fromUtf8(body));
}

void UpdatesLoader::prepareFile(QNetworkReply *reply, Pending &pending)
{
    // The last bytes reach the disk here: a flush or sync that fails (a
    // full disk) leaves a cut file, whatever the digest of the bytes
    // received says.
    QString unwritten;
    if (pending.failure.isEmpty() && !writtenToDisk(*pending.file, unwritten)) {
        pending.failure = pending.message =
                tr("File writing error: %1 [%2]").arg(unwritten, QDir::toNativeSeparators(pending.target));
    }
    // Closed only after the sync, which needs the open handle, and before the file is removed or
    // renamed.
    pending.file->close();
    if (pending.failure.isEmpty() && reply->error() != QNetworkReply::NoError)
        pending.failure = reply->errorString();
    if (!pending.failure.isEmpty()) {
        pending.file->remove();
        fail(pending.message.isEmpty() ? tr("Updates info loading error: ") + pending.failure : pending.message);
        return;
    }
    // Nothing has touched the target yet, so a mismatch leaves an earlier file of that name as it
    // was.
    if (pending.digest->result() != pending.info.sha1()) {
        pending.file->remove();
        fail(tr("Invalid file checksumm"));
        return;
    }
    // The alternate stream a Windows download carries has no counterpart here.
    QString fileName = pending.target;
    if (!moveInto(pending.file->fileName(), fileName)) {
        pending.file->remove();
        fail(tr("File openning error: %1 [%2]").arg(tr("cannot move the download into place"), QDir::toNativeSeparators(fileName)));
        return;
    }
    if (pending.info.resourceType() == UpdateInfo::FullZip) {
        // On success fileName is changed to the unpacked file, and that is what fileLoaded
        // announces. On failure the error has already been reported, so a plain return is enough.
        if (!prepareFullZip(pending.info, fileName))
            return;
    } else {
        QFile::setPermissions(fileName, OWNER_RWX);
        fileName = QDir::toNativeSeparators(fileName);
    }
    emit fileLoaded(fileName, pending.info);
}

bool UpdatesLoader::prepareFullZip(const UpdateInfo &info, QString &fileName)
{
    if (info.resourceType() != UpdateInfo::FullZip)
        return false;
    QuaZip zip(fileName);
    if (!zip.open(QuaZip::mdUnzip)) {
        fail(tr("Archive opening eror: ") + tr("error %1").arg(zip.getZipError()));
        return false;
    }
    const QStringList entries = zip.getFileNameList();
    // Folder entries count as well: an archive listing "app/" and "app/run" has two entries and is
    // refused.
    const QString entry = entries.size() == 1 ? entries.first() : QString();
    // Only the last segment is used, so "pkg/bin/app" is unpacked as "app" beside the archive. An
    // entry ending in a separator leaves an empty name and is refused below.
    QString base = entry.mid(entry.lastIndexOf(QLatin1Char('/')) + 1);
    base = base.mid(base.lastIndexOf(QLatin1Char('\\')) + 1);
    // ".." is refused only as a whole path segment: "a/../b" fails and "a..b" passes. A colon in
    // second place, as in "C:x", marks a drive.
    const bool unsafe = entry.startsWith(QLatin1Char('/')) || entry.startsWith(QLatin1Char('\\'))
        || entry.contains(QRegularExpression(QStringLiteral("(^|[/\\\\])\\.\\.($|[/\\\\])")))
        || (entry.size() > 1 && entry.at(1) == QLatin1Char(':'));
    if (entries.size() != 1 || unsafe || !isPlainFileName(base)) {
        fail(tr("Invalid update archive"));
        return false;
    }
    const QString folder = QFileInfo(fileName).absolutePath();
    const QString target = folder + QLatin1Char('/') + base;
    const QString partName = target + QStringLiteral(".part");
    QFile::remove(partName);
    QFile out(partName);
    QuaZipFile in(&zip);
    // The output file is created last, once the entry has been found and opened.
    bool ok = zip.setCurrentFile(entry) && in.open(QIODevice::ReadOnly)
        && out.open(QIODevice::WriteOnly | QIODevice::NewOnly);
    if (ok) {
        out.setPermissions(OWNER_RW);
        while (ok && !in.atEnd()) {
            const QByteArray piece = in.read(262144);
            // An empty piece before the end means the read failed. Without this test the loop
            // would not end.
            ok = !piece.isEmpty() || in.atEnd();
            ok = ok && out.write(piece) == piece.size();
        }
        // The entry's checksum is verified on closing, so the error code must be read after this.
        // The output stays open until writtenToDisk() is done with it.
        in.close();
        QString unwritten;
        ok = ok && in.getZipError() == UNZ_OK && writtenToDisk(out, unwritten);
        out.close();
    }
    if (!ok || !moveInto(partName, target)) {
        QFile::remove(partName);
        fail(tr("Archive extracting eror: ") + tr("error %1").arg(in.getZipError()));
        return false;
    }
    QFile::setPermissions(target, OWNER_RWX);
    fileName = target;
    return true;
}

void UpdatesLoader::authenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator)
{
    // No credentials are ever sent: the request ends and reports its error.
    if (reply && authenticator)
        reply->abort();
}

void UpdatesLoader::proxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    // Answers with the user name and password held in the proxy settings themselves, which may be
    // empty.
    if (authenticator) {
        authenticator->setUser(proxy.user());
        authenticator->setPassword(proxy.password());
    }
}
