#pragma once

#include "httprequesthandler.h"

#include <QCache>
#include <QMutex>
#include <QString>

class QSettings;

// Answers a request with a file below a document root: serves "index.html"
// for folder paths, sets the Content-Type from the file name's suffix and a
// Cache-Control maximum age, and keeps small files in a memory cache bounded
// by their total size. Only files inside the canonical document root are
// served.
class StaticFileController : public HttpRequestHandler
{
    Q_OBJECT
    Q_DISABLE_COPY(StaticFileController)
public:
    StaticFileController(QSettings *settings, QObject *parent = nullptr);
    ~StaticFileController() override;

    void service(HttpRequest &request, HttpResponse &response) override;

private:
    struct CacheEntry
    {
        QByteArray document;
        qint64 created = 0;
        QByteArray filename;
    };

    void setContentType(const QString &fileName, HttpResponse &response) const;
    void refuse(HttpResponse &response, const QByteArray &path) const;

    QString encoding;
    QString docroot;
    int maxAge;
    int cacheTimeout;
    int maxCachedFileSize;
    QCache<QString, CacheEntry> cache;
    QMutex mutex;
};
