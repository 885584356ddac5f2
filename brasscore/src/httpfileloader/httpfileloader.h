#pragma once

#include "brasscore_global.h"
#include "workers/abstractworker.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslError>
#include <QString>
#include <QThread>

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace brass {

// Downloads one file over HTTP or HTTPS in blocks on a thread of its own,
// resuming from "<target>.part". Each request asks for the range from the
// part file's size on; the body is written as it arrives, never past the
// announced total, and a complete part file replaces the target by an
// atomic rename. Certificates are always verified: a certificate error ends
// the download at once.
//
// Ends with finished(QString) carrying the target path, or an empty text on
// failure, and finished().
class BRASSCORE_EXPORT HttpFileLoader : public AbstractWorker
{
    Q_OBJECT
public:
    HttpFileLoader(const QString &url, const QString &fileName, qint32 blockSize,
                   QObject *receiver = nullptr, const char *finishedSlot = nullptr,
                   const char *progressSlot = nullptr);
    ~HttpFileLoader() override;

    // Starts a loader on a new thread that deletes itself at the end; null
    // when the url or the file name is empty.
    static QPointer<QThread> download(const QString &url, const QString &fileName, QObject *receiver,
                                      const char *finishedSlot, const char *progressSlot,
                                      qint32 blockSize);
    static QPointer<QThread> download(const QString &url, const QString &fileName, QObject *receiver,
                                      const char *finishedSlot, qint32 blockSize);
    static QPointer<QThread> download(const QString &url, const QString &fileName, qint32 blockSize);
    // Runs a loader made by the caller (its pauses set) the same way.
    static QPointer<QThread> launch(HttpFileLoader *loader);

    QString partFilePath() const;
    qint32 calcOffset() const;

    // Pause before a retry after an error, pause after a time-out, and the
    // time an answer may stay silent (ms).
    int retryPauseMs = 10000;
    int timeoutPauseMs = 2000;
    int timeoutMs = 180000;

signals:
    void finished();
    void finished(const QString &fileName);
    void progress(const QString &file, int value);

public slots:
    void download();
    void onSslErrors(QNetworkReply *reply, const QList<QSslError> &errors);
    void authenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator);
    void finished(QNetworkReply *reply);
    void proxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);
    void downloadTimeout();

protected:
    bool doStart() override;
    bool doStop() override;

private slots:
    void readyRead();

private:
    enum class ReplyState { Fresh, Writing, HeaderError, TlsRefused, Ended };
    enum class Order { FailedFirst, FinishedFirst };

    void createManager();
    void dropManager();
    bool takeHeaders(QNetworkReply *reply);
    void writeBody(QNetworkReply *reply);
    void retryOrGiveUp(Order order);
    void giveUp(Order order);
    void complete();
    void closeReply(QNetworkReply *reply);
    bool openPart(bool truncate);

    QPointer<QNetworkAccessManager> manager_;
    QString url_;
    QString fileName_;
    qint32 blockSize_;
    qint32 attempt_ = 0;
    QPointer<QTimer> timeoutTimer_;
    QPointer<QTimer> retryTimer_;
    QObject *receiver_ = nullptr;
    QByteArray finishedSlot_;
    QByteArray progressSlot_;

    // The answer being received.
    QPointer<QNetworkReply> reply_;
    ReplyState state_ = ReplyState::Fresh;
    qint32 offset_ = 0;
    qint32 start_ = 0;
    qint32 total_ = 0;
    qint64 written_ = 0;
    QFile part_;
    bool oversizeDiscarded_ = false;
    bool done_ = false;
};

} // namespace brass
