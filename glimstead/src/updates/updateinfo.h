/*
 * Carries one update record from the JSON document to the dialog and on to the loader, together
 * with the version type that puts releases in order. UpdatesHelper builds a record from each JSON
 * object, keeps it if isValid() accepts it and later filters with isSuitableFor(). Records are
 * plain values, so they can be copied into lists and through the queued signals between the dialog
 * and the loader's thread.
 */
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QString>

// A parsed version "major.minor.patch[suffix]"; the suffix ("a1", "b2",
// "rc10") is lower case and empty for a release.
struct UpdateVersion
{
    qint32 major = 0;
    qint32 minor = 0;
    qint32 patch = 0;
    QString suffix;
};

bool parseUpdateVersion(const QString &text, UpdateVersion &out);
// 1: a is newer, 0: equal, -1: a is older. Pre-release suffixes compare by
// their letters first and then by their number, so rc9 < rc10.
int compareUpdateVersions(const UpdateVersion &a, const UpdateVersion &b);

// One record of the update-information document.
class UpdateInfo
{
public:
    // The dialog downloads only Full and FullZip; for another type, such as Incremental, it shows
    // a message and sends no request.
    enum ResourceType : qint32 { Invalid = 0, Full = 1, Incremental = 2, FullZip = 3 };

    // Gives a record of type Invalid with size 0, for callers that pass one in to be filled.
    UpdateInfo() = default;
    explicit UpdateInfo(const QJsonObject &object);

    void fromJson(const QJsonObject &object);
    bool isValid() const;
    bool isSuitableFor(const QString &installedVersion, const QDateTime &installedBuild) const;
    QString resourceTypeText() const;

    QString version() const { return version_; }
    void setVersion(const QString &value) { version_ = value; }
    QString minimumVersion() const { return minimumVersion_; }
    void setMinimumVersion(const QString &value) { minimumVersion_ = value; }
    QDateTime build() const { return build_; }
    void setBuild(const QDateTime &value) { build_ = value; }
    ResourceType resourceType() const { return resourceType_; }
    void setResourceType(ResourceType value) { resourceType_ = value; }
    QString description() const { return description_; }
    void setDescription(const QString &value) { description_ = value; }
    QString changelog() const { return changelog_; }
    void setChangelog(const QString &value) { changelog_ = value; }
    QString file() const { return file_; }
    void setFile(const QString &value) { file_ = value; }
    QByteArray sha1() const { return sha1_; }
    void setSha1(const QByteArray &value) { sha1_ = value; }
    qint32 fileSize() const { return fileSize_; }
    void setFileSize(qint32 value) { fileSize_ = value; }

    bool operator==(const UpdateInfo &other) const;
    bool operator!=(const UpdateInfo &other) const { return !(*this == other); }

private:
    QString version_;
    QString minimumVersion_;
    QDateTime build_;
    ResourceType resourceType_ = Invalid;
    QString description_;
    QString changelog_;
    QString file_;
    QByteArray sha1_;
    qint32 fileSize_ = 0;
};

// Lets a record be the argument of a queued signal, where Qt stores a copy of it until the
// receiver's thread runs the slot.
Q_DECLARE_METATYPE(UpdateInfo)
