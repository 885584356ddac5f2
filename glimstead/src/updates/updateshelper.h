#pragma once

#include "updateinfo.h"

#include <QList>
#include <QObject>
#include <QUrl>

// Parses, stores and filters the update-information document. Each object
// is used on one thread; the local copy on disk is shared through a
// process-wide mutex.
class UpdatesHelper : public QObject
{
    Q_OBJECT
public:
    explicit UpdatesHelper(QObject *parent = nullptr);

    // Where packages, changelogs and the local copy go: the user's cache
    // folder + "/morlent-win/updates" (owner-only).
    static QString downloadFolder();
    static QString localCopyPath();
    // The document's key that lists the records of this build's platform.
    static QString systemKey();
    // The address of the document: the host configured in the machine-wide
    // file (PROCESSING/updatesHost) with the fixed path.
    static QUrl updateInfoUrl();
    static const QString UPDATES_HOST_KEY;
    static const QString DEFAULT_UPDATES_HOST;
    static const QString UPDATE_INFO_PATH;
    // Upper bound of the document and of a changelog, after inflation.
    static constexpr qint64 MAX_DOCUMENT_SIZE = 4 * 1024 * 1024;

    bool parseUpdateInfo(const QByteArray &data);
    bool saveUpdateInfo(const QByteArray &data);
    bool loadUpdateInfo();
    QList<UpdateInfo> availableUpdates(const QString &installedVersion, const QDateTime &installedBuild);
    bool loadAvailableUpdates(const QString &installedVersion, const QDateTime &installedBuild);

    QList<UpdateInfo> updates() const { return updates_; }
    int count() const { return updates_.size(); }
    QString errorString() const { return errorString_; }

private:
    void addUpdate(const UpdateInfo &info) { updates_.append(info); }
    bool ensureDownloadFolder();

    QString errorString_;
    QList<UpdateInfo> updates_;
};
