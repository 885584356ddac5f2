/*
 * Serves files from a document root over HTTP, with a memory cache in front of the disk. The
 * constructor reads its limits and the root from the settings once. service() then checks the
 * request path, tries the cache, resolves the path to a real file inside the root and sends it, or
 * answers 403 or 404. Requests on several threads share one cache, so the mutex is held around
 * each lookup and insert, but not while a file is read or a response written.
 */
#include "staticfilecontroller.h"

#include "httprequest.h"
#include "httpresponse.h"
#include "httpserverlog.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {

// Makes a request path fit for one log line: at most 256 bytes, with control bytes such as a line
// break turned into "?". The cast to uchar matters where char is signed: a UTF-8 byte such as 0xD0
// would otherwise be negative, count as below 0x20 and be replaced.
QByteArray printable(const QByteArray &text)
{
    QByteArray copy = text.left(256);
    for (char &c : copy) {
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            c = '?';
    }
    return copy;
}

} // namespace

StaticFileController::StaticFileController(QSettings *settings, QObject *parent)
    : HttpRequestHandler(parent)
{
    maxAge = settings->value("maxAge", 60000).toInt();
    encoding = settings->value("encoding", "UTF-8").toString();
    docroot = settings->value("path", ".").toString();
    // A relative root is taken from the folder of the settings file, not from the process's
    // working directory: "docs" in /etc/app/web.conf becomes /etc/app/docs.
    if (QDir::isRelativePath(docroot)) {
        bool fileBased = true;
#ifdef Q_OS_WIN
        // Native settings on Windows live in the registry, so fileName() names no folder to
        // resolve against.
        fileBased = settings->format() != QSettings::NativeFormat;
#endif
        if (fileBased) {
            const QFileInfo configFile(settings->fileName());
            docroot = QFileInfo(configFile.absolutePath() + QLatin1Char('/') + docroot).absoluteFilePath();
        }
    }
    qCDebug(lcHttpServer, "StaticFileController: docroot=%s, encoding=%s, maxAge=%i", qPrintable(docroot),
           qPrintable(encoding), maxAge);
    maxCachedFileSize = settings->value("maxCachedFileSize", 65536).toInt();
    // The cost of an entry is its document's size, so this bound is in bytes.
    cache.setMaxCost(settings->value("cacheSize", 1000000).toInt());
    cacheTimeout = settings->value("cacheTime", 60000).toInt();
    qCDebug(lcHttpServer, "StaticFileController: cache timeout=%i, size=%i", cacheTimeout, cache.maxCost());
}

StaticFileController::~StaticFileController()
{
    // Waits for a thread that is inside a locked section. It does not wait for the rest of
    // service(), so requests must have ended before the controller goes.
    mutex.lock();
    mutex.unlock();
}

void StaticFileController::refuse(HttpResponse &response, const QByteArray &path) const
{
    qWarning("StaticFileController: detected forbidden characters in path %s", printable(path).constData());
    response.setStatus(403, "forbidden");
    response.write("403 forbidden", true);
}

void StaticFileController::service(HttpRequest &request, HttpResponse &response)
{
    QByteArray path = request.getPath();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();

    // Only absolute request paths, and none that could climb out of the
    // document root or cut a file name short.
    if (!path.startsWith('/') || path.contains('\\') || path.contains('\0') || path.contains("/..")) {
        // The test for "/.." refuses "/a/../b" and also a name such as "/..data", while "/a..b"
        // passes.
        refuse(response, path);
        return;
    }

    // The key is the path as requested, before "/index.html" is added: "/docs" and
    // "/docs/index.html" get an entry each.
    const QString key = QString::fromUtf8(path);
    mutex.lock();
    if (CacheEntry *entry = cache.object(key)) {
        // Times are in milliseconds, and a timeout of 0 keeps entries until they are pushed out.
        // With 60000, an entry created at 100000 is used up to 159999; from 160000 the file is
        // read again and the insert below replaces the entry.
        if (cacheTimeout == 0 || entry->created > now - cacheTimeout) {
            // Copied under the lock because the cache owns the entry: another thread's insert may
            // delete it as soon as the mutex is free.
            const QByteArray document = entry->document;
            const QByteArray filename = entry->filename;
            mutex.unlock();
            qCDebug(lcHttpServer, "StaticFileController: Cache hit for %s", printable(path).constData());
            setContentType(QString::fromUtf8(filename), response);
            response.setHeader("Cache-Control", "max-age=" + QByteArray::number(maxAge / 1000));
            response.write(document);
            return;
        }
    }
    mutex.unlock();
    qCDebug(lcHttpServer, "StaticFileController: Cache miss for %s", printable(path).constData());

    if (QFileInfo(docroot + QString::fromUtf8(path)).isDir())
        path += "/index.html";
    const QString fileName = docroot + QString::fromUtf8(path);

    // The file must lie inside the document root once links are resolved.
    QString rootPrefix = QFileInfo(docroot).canonicalFilePath();
    // Without the closing slash a root of /srv/www would also match /srv/www2/file.
    if (!rootPrefix.isEmpty() && !rootPrefix.endsWith(QLatin1Char('/')))
        rootPrefix += QLatin1Char('/');
    const QFileInfo info(fileName);
    // Empty for a file that does not exist; such a request passes the check below and ends in the
    // 404.
    const QString canonicalFile = info.canonicalFilePath();
    if (!canonicalFile.isEmpty() && (rootPrefix.isEmpty() || !canonicalFile.startsWith(rootPrefix))) {
        qWarning("StaticFileController: %s is outside the document root", printable(path).constData());
        response.setStatus(403, "forbidden");
        response.write("403 forbidden", true);
        return;
    }

    // Opens the resolved path that was just checked, so the links in the requested one are not
    // followed again.
    QFile file(canonicalFile.isEmpty() ? fileName : canonicalFile);
    qCDebug(lcHttpServer, "StaticFileController: Open file %s", qPrintable(file.fileName()));
    if (!canonicalFile.isEmpty() && info.isFile() && file.open(QIODevice::ReadOnly)) {
        setContentType(QString::fromUtf8(path), response);
        response.setHeader("Cache-Control", "max-age=" + QByteArray::number(maxAge / 1000));
        if (file.size() <= maxCachedFileSize) {
            auto *entry = new CacheEntry;
            while (!file.atEnd() && !file.error()) {
                const QByteArray buffer = file.read(65536);
                // A failed read returns nothing; leaving here keeps the loop from depending on
                // atEnd() alone.
                if (buffer.isEmpty())
                    break;
                entry->document.append(buffer);
                response.write(buffer);
            }
            entry->created = now;
            // The path with any "/index.html" added, so that a later hit on "/docs" still gets the
            // type of an HTML file.
            entry->filename = path;
            mutex.lock();
            // The cache takes ownership and deletes the entry at once if it costs more than the
            // whole bound, so it must not be touched after this call.
            cache.insert(key, entry, entry->document.size());
            mutex.unlock();
        } else {
            // Files above the limit go out in pieces of 64 KiB and are read from disk at every
            // request.
            while (!file.atEnd() && !file.error()) {
                const QByteArray buffer = file.read(65536);
                if (buffer.isEmpty())
                    break;
                response.write(buffer);
            }
        }
        file.close();
        return;
    }

    // Reached by a folder, a file that cannot be opened, or a missing one; only the last gives
    // 404.
    if (info.exists()) {
        qWarning("StaticFileController: Cannot open existing file %s for reading", qPrintable(file.fileName()));
        response.setStatus(403, "forbidden");
        response.write("403 forbidden", true);
    } else {
        response.setStatus(404, "not found");
        response.write("404 not found", true);
    }
}

// Suffixes are compared with case: "a.PNG" or an unlisted suffix sets no Content-Type. The
// encoding setting only labels text and HTML; the bytes are sent unconverted.
void StaticFileController::setContentType(const QString &fileName, HttpResponse &response) const
{
    if (fileName.endsWith(QLatin1String(".png")))
        response.setHeader("Content-Type", "image/png");
    else if (fileName.endsWith(QLatin1String(".jpg")))
        response.setHeader("Content-Type", "image/jpeg");
    else if (fileName.endsWith(QLatin1String(".gif")))
        response.setHeader("Content-Type", "image/gif");
    else if (fileName.endsWith(QLatin1String(".pdf")))
        response.setHeader("Content-Type", "application/pdf");
    else if (fileName.endsWith(QLatin1String(".txt")))
        response.setHeader("Content-Type", "text/plain; charset=" + encoding.toLatin1());
    else if (fileName.endsWith(QLatin1String(".html")) || fileName.endsWith(QLatin1String(".htm")))
        response.setHeader("Content-Type", "text/html; charset=" + encoding.toLatin1());
    else if (fileName.endsWith(QLatin1String(".css")))
        response.setHeader("Content-Type", "text/css");
    else if (fileName.endsWith(QLatin1String(".js")))
        response.setHeader("Content-Type", "text/javascript");
}
