/*
 * Downloads a URL block by block into a ".part" file beside the target and renames it over the
 * target once its size equals the announced total. The static download() hands a loader to a
 * worker thread; doStart() sets up the manager and timers and sends the first request. readyRead()
 * checks the headers and writes the body; finished() then chooses between the next block,
 * completion, a retry and giving up. The part file's size is the record of progress from which
 * each request resumes. state_ tells finished() what earlier slots did with the reply, and done_
 * stops late events.
 */
#include "httpfileloader/httpfileloader.h"

#include "confighelper/dircreator.h"
#include "logger/logadaptors.h"
#include "workers/abstractworkerthread.h"

#include <QAuthenticator>
#include <QDebug>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brass {

namespace {

Q_LOGGING_CATEGORY(lcHfl, "hfl")

const qint32 kMinBlock = 16384;
// Compared with <= after attempt_ was raised, so the fifth failure in a row ends the download. An
// attempt that wrote bytes sets the count back to 0.
const qint32 kMaxAttempt = 4;

QStringList headerPairs(const QNetworkReply *reply)
{
    QStringList pairs;
    for (const QNetworkReply::RawHeaderPair &p : reply->rawHeaderPairs())
        pairs << QString::fromLatin1(p.first + ": " + p.second);
    return pairs;
}

// A decimal 32-bit number, nothing else.
bool toInt32(const QString &text, qint32 *value)
{
    bool ok = false;
    *value = text.toInt(&ok);
    return ok;
}

} // namespace

HttpFileLoader::HttpFileLoader(const QString &url, const QString &fileName, qint32 blockSize,
                               QObject *receiver, const char *finishedSlot, const char *progressSlot)
    : url_(url)
    , fileName_(fileName)
    , blockSize_(blockSize)
    , receiver_(receiver)
{
    if (receiver_) {
        finishedSlot_ = finishedSlot;
        progressSlot_ = progressSlot;
    }
}

HttpFileLoader::~HttpFileLoader() = default;

// Returns null for an empty URL or name. A directory that cannot be created is only logged: the
// download still starts and fails when the part file cannot be opened. The returned pointer turns
// null once the thread object is deleted, so test it before each use.
QPointer<QThread> HttpFileLoader::download(const QString &url, const QString &fileName, QObject *receiver,
                                           const char *finishedSlot, const char *progressSlot,
                                           qint32 blockSize)
{
    qCDebug(lcHfl).noquote() << url;
    if (url.isEmpty() || fileName.isEmpty()) {
        qCWarning(lcHfl).noquote() << tr("Invalid fileName or url: %1 - %2").arg(fileName, url);
        return nullptr;
    }
    if (!DirCreator::checkAndCreate(QFileInfo(fileName).absolutePath(), DirCreator::DEFAULT_ALL))
        qWarning() << "Target directory creation error";
    return launch(new HttpFileLoader(url, fileName, blockSize, receiver, finishedSlot, progressSlot));
}

QPointer<QThread> HttpFileLoader::download(const QString &url, const QString &fileName, QObject *receiver,
                                           const char *finishedSlot, qint32 blockSize)
{
    return download(url, fileName, receiver, finishedSlot, nullptr, blockSize);
}

QPointer<QThread> HttpFileLoader::download(const QString &url, const QString &fileName, qint32 blockSize)
{
    return download(url, fileName, nullptr, nullptr, nullptr, blockSize);
}

// The connections are made before the thread starts, so that no signal is missed.
// finished(QString) also ends the thread, hence each way a download ends by itself has to emit it.
// The quit is queued to the thread object, so the thread that object lives in must run an event
// loop.
QPointer<QThread> HttpFileLoader::launch(HttpFileLoader *loader)
{
    auto *thread = new AbstractWorkerThread(loader, nullptr);
    connect(loader, QOverload<const QString &>::of(&HttpFileLoader::finished), thread, &QThread::quit,
            Qt::QueuedConnection);
    if (loader->receiver_ && !loader->finishedSlot_.isEmpty())
        connect(loader, SIGNAL(finished(QString)), loader->receiver_, loader->finishedSlot_.constData());
    if (loader->receiver_ && !loader->progressSlot_.isEmpty())
        connect(loader, SIGNAL(progress(QString,int)), loader->receiver_, loader->progressSlot_.constData());
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
    return thread;
}

QString HttpFileLoader::partFilePath() const
{
    return fileName_ + QStringLiteral(".part");
}

// A part file left by an earlier run counts too, so a new loader for the same target goes on where
// that one stopped.
qint32 HttpFileLoader::calcOffset() const
{
    const QFileInfo info(partFilePath());
    return info.exists() ? qint32(info.size()) : 0;
}

// The manager and timers are created here and not in the constructor, so that they belong to the
// thread that calls doStart(). Whatever a former start left is dropped first.
bool HttpFileLoader::doStart()
{
    attempt_ = 0;
    done_ = false;
    delete timeoutTimer_;
    delete retryTimer_;
    dropManager();
    createManager();
    timeoutTimer_ = new QTimer(this);
    timeoutTimer_->setSingleShot(true);
    connect(timeoutTimer_.data(), &QTimer::timeout, this, &HttpFileLoader::downloadTimeout);
    retryTimer_ = new QTimer(this);
    retryTimer_->setSingleShot(true);
    connect(retryTimer_.data(), &QTimer::timeout, this, QOverload<>::of(&HttpFileLoader::download));
    download();
    return true;
}

// The receiver is disconnected first, so it hears nothing of the stop. The part file is closed but
// left on disk, where a later download can resume it.
bool HttpFileLoader::doStop()
{
    if (receiver_) {
        if (!finishedSlot_.isEmpty())
            disconnect(this, nullptr, receiver_, finishedSlot_.constData());
        if (!progressSlot_.isEmpty())
            disconnect(this, nullptr, receiver_, progressSlot_.constData());
    }
    delete timeoutTimer_;
    delete retryTimer_;
    dropManager();
    part_.close();
    return true;
}

void HttpFileLoader::createManager()
{
    manager_ = new QNetworkAccessManager(this);
    connect(manager_.data(), &QNetworkAccessManager::authenticationRequired, this,
            &HttpFileLoader::authenticationRequired);
    connect(manager_.data(), &QNetworkAccessManager::finished, this,
            QOverload<QNetworkReply *>::of(&HttpFileLoader::finished));
    connect(manager_.data(), &QNetworkAccessManager::proxyAuthenticationRequired, this,
            &HttpFileLoader::proxyAuthenticationRequired);
    connect(manager_.data(), &QNetworkAccessManager::sslErrors, this, &HttpFileLoader::onSslErrors);
}

void HttpFileLoader::dropManager()
{
    // Disconnected before the manager is deleted, or the abort of the request could come back into
    // the slots here as an ended answer.
    if (reply_) {
        reply_->disconnect(this);
        reply_ = nullptr;
    }
    if (manager_) {
        manager_->disconnect(this);
        delete manager_; // its unfinished request goes with it
    }
}

void HttpFileLoader::download()
{
    if (done_)
        return;
    if (!manager_ || !timeoutTimer_) {
        qCCritical(lcHfl).noquote() << "QNetworkAccessManager is null";
        giveUp(Order::FinishedFirst);
        return;
    }
    timeoutTimer_->stop();
    ++attempt_;
    offset_ = calcOffset();
    qCDebug(lcHfl).noquote() << tr("Attempt #%1. Offcet = %2. BlockSize = %3. URL = %4")
                                    .arg(attempt_).arg(offset_).arg(blockSize_).arg(url_);
    const QUrl url(url_, QUrl::TolerantMode);
    QNetworkRequest request(url);
    // Both ends of a range count: a block size of 16384 at offset 0 asks for bytes 0 to 16384,
    // which is 16385 bytes, and the next request starts at 16385. The sum is made in 64 bits
    // because offset and block size together may pass the 32-bit limit.
    request.setRawHeader("Range", QStringLiteral("bytes=%1-%2")
                                      .arg(offset_).arg(qint64(offset_) + blockSize_).toLatin1());
    request.setRawHeader("Referer", url.host().toUtf8());
    // Starting written_ at 0 for each request lets the later steps see whether this attempt
    // brought anything.
    state_ = ReplyState::Fresh;
    start_ = 0;
    total_ = 0;
    written_ = 0;
    reply_ = manager_->get(request);
    connect(reply_.data(), &QNetworkReply::readyRead, this, &HttpFileLoader::readyRead);
    timeoutTimer_->start(timeoutMs);
}

void HttpFileLoader::readyRead()
{
    // A signal from a reply already closed or replaced is ignored; only the current one may write
    // to the part file.
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (done_ || !reply || reply != reply_)
        return;
    // The time-out counts from the last data, so a slow but moving body goes on.
    if (timeoutTimer_)
        timeoutTimer_->start(timeoutMs);
    if (state_ == ReplyState::Fresh && !takeHeaders(reply))
        return;
    if (state_ == ReplyState::Writing)
        writeBody(reply);
}

// Returns true once the part file is open and the body may be written. On false, state_ tells why:
// still Fresh for an error or another status, whose body must not reach the part file; HeaderError
// for unusable headers; Ended when the part file cannot be opened.
bool HttpFileLoader::takeHeaders(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || (status != 200 && status != 206))
        return false; // the end of the answer decides

    qint32 length = 0;
    qint32 start = 0;
    qint32 total = 0;
    // Sizes are 32-bit: a length of 2147483648 does not parse and counts as a header error, as
    // does a missing or zero one.
    bool ok = toInt32(QString::fromLatin1(reply->rawHeader("Content-Length")), &length) && length > 0;
    const bool ranged = reply->hasRawHeader("Content-Range");
    if (ok && ranged) {
        // Group 2 is the start and group 6 the total: "bytes 0-16384/50000" gives 0 and 50000. A
        // total given as * does not match.
        static const QRegularExpression pattern(QStringLiteral(
            "\\A(\\s*\\w*\\s*)(\\d+)(\\s*\\-\\s*)(\\d+)(\\s*\\/\\s*)(\\d+)(\\s*)\\z"));
        const QRegularExpressionMatch m = pattern.match(QString::fromLatin1(reply->rawHeader("Content-Range")));
        // An answer for another place than asked would leave a hole or overwrite good bytes.
        ok = m.hasMatch() && m.lastCapturedIndex() >= 7 && toInt32(m.captured(2), &start)
             && toInt32(m.captured(6), &total) && start == offset_ && start < total;
    } else if (ok) {
        // No range support: the whole file from the start.
        start = 0;
        total = length;
    }
    if (!ok) {
        qCWarning(lcHfl).noquote() << "Http headers parsing error" << url_;
        qCWarning(lcHfl).noquote() << loglist(headerPairs(reply));
        // Set before abort(), because Qt emits the finished signal from within that call, and
        // finished() reads this state to arrange the retry.
        state_ = ReplyState::HeaderError;
        reply->abort();
        return false;
    }
    start_ = start;
    total_ = total;
    // Without a Content-Range the whole file is coming, so old bytes are cut off; otherwise they
    // stay and the block is added after them.
    if (!openPart(!ranged)) {
        state_ = ReplyState::Ended;
        closeReply(reply);
        retryOrGiveUp(Order::FinishedFirst);
        return false;
    }
    state_ = ReplyState::Writing;
    return true;
}

bool HttpFileLoader::openPart(bool truncate)
{
    part_.close();
    const QString path = partFilePath();
    // Never through a link: the part file is written wherever it stands.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644);
    struct stat st;
    QString error;
    if (fd < 0)
        error = QString::fromLocal8Bit(std::strerror(errno));
    else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        error = QStringLiteral("not a regular file");
    else if (!part_.open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle))
        error = part_.errorString();
    if (!error.isEmpty()) {
        // part_ closes the descriptor itself once its open() has succeeded; until then that has to
        // be done here.
        if (fd >= 0 && !part_.isOpen())
            ::close(fd);
        qCCritical(lcHfl).noquote() << error << path << url_;
        return false;
    }
    return true;
}

// Places each chunk at start_ + written_ and never writes past total_: with a total of 100 and 90
// bytes in place, a chunk of 16 is cut to 10.
void HttpFileLoader::writeBody(QNetworkReply *reply)
{
    while (reply->bytesAvailable() > 0) {
        QByteArray chunk = reply->read(qMax(blockSize_, kMinBlock));
        const qint64 pos = start_ + written_;
        const qint64 room = qint64(total_) - pos;
        if (room <= 0) {
            reply->readAll(); // nothing past the announced total
            break;
        }
        if (chunk.size() > room)
            chunk.truncate(int(room));
        // Flushed chunk by chunk, since calcOffset() reads the size from the file system, and so
        // that a full disk shows up here and not at some later close.
        if (!part_.seek(pos) || part_.write(chunk) != chunk.size() || !part_.flush()) {
            qCCritical(lcHfl).noquote() << part_.errorString() << partFilePath() << url_;
            // Tells finished(), which may be the caller, that the reply is closed and what follows
            // is already arranged.
            state_ = ReplyState::Ended;
            part_.close();
            closeReply(reply);
            if (written_ > 0)
                attempt_ = 0;
            retryOrGiveUp(Order::FinishedFirst);
            return;
        }
        written_ += chunk.size();
    }
}

// reply_ is cleared first, so a finished signal the manager still sends for this reply fails the
// comparison in finished(). The deletion is deferred because the call may come from within one of
// the reply's own signals.
void HttpFileLoader::closeReply(QNetworkReply *reply)
{
    if (reply == reply_)
        reply_ = nullptr;
    if (reply) {
        reply->disconnect(this);
        reply->close();
        reply->deleteLater();
    }
}

// The order of the tests matters: the states set by earlier slots are looked at first, since such
// a reply also carries an error and would otherwise pass for a plain network failure.
void HttpFileLoader::finished(QNetworkReply *reply)
{
    if (reply != reply_ || done_) {
        if (reply)
            reply->deleteLater(); // an answer already dealt with
        return;
    }
    if (timeoutTimer_)
        timeoutTimer_->stop();
    qCDebug(lcHfl).noquote() << "BLOCK FINISHED" << url_;
    if (!reply) {
        qCCritical(lcHfl).noquote() << "Reply is null object" << url_;
        retryOrGiveUp(Order::FailedFirst);
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    // Ends the download at once, because a retry would meet the same certificate.
    if (state_ == ReplyState::TlsRefused) {
        part_.close();
        closeReply(reply);
        giveUp(Order::FailedFirst);
        return;
    }
    if (state_ == ReplyState::HeaderError) {
        part_.close();
        closeReply(reply);
        retryOrGiveUp(Order::FailedFirst);
        return;
    }
    // Not found is final, so no retry follows; the empty name tells the receiver that nothing was
    // saved. The part file is left as it is.
    if (reply->error() == QNetworkReply::ContentNotFoundError || status == 404) {
        qCWarning(lcHfl).noquote() << reply->errorString() << url_;
        part_.close();
        closeReply(reply);
        done_ = true;
        emit finished(QString());
        emit finished();
        return;
    }
    if (status == 416) {
        // The part file already reaches or passes the end.
        static const QRegularExpression unsatisfied(QStringLiteral("\\A\\s*bytes\\s*\\*\\s*/\\s*(\\d+)\\s*\\z"));
        const QRegularExpressionMatch m = unsatisfied.match(QString::fromLatin1(reply->rawHeader("Content-Range")));
        qint32 total = 0;
        const qint32 size = calcOffset();
        if (m.hasMatch() && toInt32(m.captured(1), &total) && total > 0) {
            if (size == total) {
                closeReply(reply);
                complete();
                return;
            }
            // Done at most once per loader, or a server whose totals vary could cause endless
            // restarts.
            if (size > total && !oversizeDiscarded_) {
                qCWarning(lcHfl).noquote() << "Part file larger than the file, started again:"
                                           << partFilePath() << size << total;
                oversizeDiscarded_ = true;
                closeReply(reply);
                QFile::remove(partFilePath());
                download();
                return;
            }
        }
    }
    if (state_ == ReplyState::Fresh && reply->error() == QNetworkReply::NoError) {
        // An answer whose whole body came with its end.
        if (!takeHeaders(reply) && state_ == ReplyState::HeaderError) {
            // This reply has already finished, so the abort() in takeHeaders() sends no further
            // signal and the retry has to be arranged here.
            closeReply(reply);
            retryOrGiveUp(Order::FailedFirst);
            return;
        }
        // Still fresh: a status other than 200 or 206, handled as an error below.
    }
    if (state_ == ReplyState::Writing)
        writeBody(reply);
    // The part file could not be opened or written; the reply is closed and the retry or the end
    // already arranged.
    if (state_ == ReplyState::Ended)
        return;
    if (reply->error() != QNetworkReply::NoError || (status != 200 && status != 206)) {
        qCWarning(lcHfl).noquote()
            << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply->error())
            << reply->errorString() << logtab << url_ << logtab << loglist(headerPairs(reply));
        part_.close();
        closeReply(reply);
        if (written_ > 0)
            attempt_ = 0; // what arrived before the break is kept
        retryOrGiveUp(Order::FailedFirst);
        return;
    }
    closeReply(reply);
    part_.close();
    // The size on disk decides, not written_, because it also counts the blocks of earlier
    // requests.
    const qint32 size = calcOffset();
    if (size == total_) {
        complete();
        return;
    }
    // With 16385 of 50000 bytes this reports 32. The product is made in 64 bits, as a size above
    // about 21 million times 100 passes the 32-bit limit.
    if (total_ > 0)
        emit progress(QFileInfo(fileName_).fileName(), int(qint64(size) * 100 / total_));
    if (written_ > 0)
        attempt_ = 0;
    download();
}

// Emits finished(QString) alone, unlike giveUp(): the target name on success, an empty string on
// failure. After a failure the part file stays at full size, so a new download can come back here
// through a 416 answer.
void HttpFileLoader::complete()
{
    attempt_ = 0;
    part_.close();
    done_ = true;
    // Every chunk was flushed as it came; the file goes to disk before it
    // takes the target's place, so that a power cut never leaves a cut one.
    const int fd = ::open(QFile::encodeName(partFilePath()).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    // Saved before close(), which may change errno.
    const int syncError = errno;
    if (fd >= 0)
        ::close(fd);
    if (!synced) {
        qCWarning(lcHfl).noquote() << tr("%1 copying error").arg(fileName_)
                                   << QString::fromLocal8Bit(std::strerror(syncError));
        emit finished(QString());
        return;
    }
    // The old target stays until the new one takes its place in one step.
    if (std::rename(QFile::encodeName(partFilePath()).constData(),
                    QFile::encodeName(fileName_).constData()) != 0) {
        qCWarning(lcHfl).noquote() << tr("%1 copying error").arg(fileName_)
                                   << QString::fromLocal8Bit(std::strerror(errno));
        emit finished(QString());
        return;
    }
    // Sent before finished(QString), which makes the thread quit.
    emit progress(QFileInfo(fileName_).fileName(), 100);
    emit finished(fileName_);
}

// Waits and tries again while attempt_ is at most 4. The timer calls download(), which reads the
// offset anew, so bytes that arrived are not asked for twice.
void HttpFileLoader::retryOrGiveUp(Order order)
{
    if (attempt_ <= kMaxAttempt && retryTimer_) {
        retryTimer_->start(retryPauseMs);
        return;
    }
    giveUp(order);
}

// done_ is set before the signals go out, so an event arriving meanwhile finds the download over.
// Both finished overloads are sent in either case; the order only says which comes first.
void HttpFileLoader::giveUp(Order order)
{
    done_ = true;
    if (timeoutTimer_)
        timeoutTimer_->stop();
    if (retryTimer_)
        retryTimer_->stop();
    if (order == Order::FailedFirst) {
        emit finished(QString());
        emit finished();
    } else {
        emit finished();
        emit finished(QString());
    }
}

// A stalled request is dropped together with its manager, so the retry starts on new connections.
// The block is halved while it exceeds 16384: 1048576 comes down to 16384 after six time-outs,
// while 20000 becomes 10000 and stays there.
void HttpFileLoader::downloadTimeout()
{
    if (done_ || !manager_ || !timeoutTimer_)
        return;
    timeoutTimer_->stop();
    qCWarning(lcHfl).noquote() << "DOWNLOAD TIMEOUT" << url_;
    part_.close();
    if (written_ > 0)
        attempt_ = 0;
    dropManager();
    if (attempt_ <= kMaxAttempt && retryTimer_) {
        createManager();
        if (blockSize_ > kMinBlock)
            blockSize_ >>= 1;
        retryTimer_->start(timeoutPauseMs);
        return;
    }
    giveUp(Order::FinishedFirst);
}

// No credentials are offered: the download ends here without a retry, and the closed reply cannot
// lead finished() into a second ending.
void HttpFileLoader::authenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator)
{
    qCWarning(lcHfl).noquote() << "AUTHENTICATION_REQUIRED!" << url_;
    if (!reply || !authenticator || done_)
        return;
    if (timeoutTimer_)
        timeoutTimer_->stop();
    state_ = ReplyState::Ended;
    part_.close();
    closeReply(reply);
    giveUp(Order::FinishedFirst);
}

// Answers with the user and password set on the proxy itself; without an authenticator there is
// nothing to fill in.
void HttpFileLoader::proxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    if (!authenticator)
        return;
    authenticator->setUser(proxy.user());
    authenticator->setPassword(proxy.password());
}

void HttpFileLoader::onSslErrors(QNetworkReply *reply, const QList<QSslError> &errors)
{
    // Certificates are never waived: the download ends with this answer.
    QStringList texts;
    for (const QSslError &e : errors)
        texts << e.errorString();
    qCWarning(lcHfl).noquote() << "TLS certificate refused:" << url_ << loglist(texts);
    // ignoreSslErrors() is not called, so Qt fails the request, and finished() then finds this
    // state and gives up.
    if (reply && reply == reply_)
        state_ = ReplyState::TlsRefused;
}

} // namespace brass
