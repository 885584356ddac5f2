#pragma once

#include "pellan_global.h"

#include <QDate>
#include <QDateTime>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QVariantMap>

namespace pellan {

/// Storage lifetime answer: expiration date and registrations left and made.
class PELLAN_EXPORT FsLifeTimeData
{
public:
    FsLifeTimeData();
    FsLifeTimeData(const FsLifeTimeData &other) = default;
    FsLifeTimeData(FsLifeTimeData &&other) = default;
    FsLifeTimeData &operator=(const FsLifeTimeData &other) = default;
    FsLifeTimeData &operator=(FsLifeTimeData &&other) = default;

    /// Decodes the 5-byte answer block (YY MM DD, available, completed).
    bool parse(const QByteArray &data);
    /// A valid expiration date, or no registration completed yet.
    bool isValid() const;

    QDate expirationDt() const;
    quint8 availableRegistrations() const;
    quint8 completedRegistrations() const;

    QVariantMap toMap() const;
    void setMap(const QVariantMap &map);
    QVariantMap toBeautyMap() const;
    void setBeautyMap(const QVariantMap &map);

    bool operator==(const FsLifeTimeData &other) const;
    bool operator!=(const FsLifeTimeData &other) const;

private:
    QVariantMap writeMap(bool beauty) const;
    void readMap(const QVariantMap &map, bool beauty);

    QDate m_expirationDt;
    quint8 m_availableRegistrations;
    quint8 m_completedRegistrations;
};

/// State of the storage's exchange with the fiscal data operator.
class PELLAN_EXPORT FsOfdTransportState
{
public:
    FsOfdTransportState();
    FsOfdTransportState(const FsOfdTransportState &other) = default;
    FsOfdTransportState(FsOfdTransportState &&other) = default;
    FsOfdTransportState &operator=(const FsOfdTransportState &other) = default;
    FsOfdTransportState &operator=(FsOfdTransportState &&other) = default;

    /// Decodes the 13-byte answer block; a block of another length changes nothing.
    bool parse(const QByteArray &data);
    /// Bit 7 of the state clear.
    bool isValid() const;

    quint32 state() const;
    bool docIsReading() const;
    quint16 offlineDocsCount() const;
    quint32 firstDocNumber() const;
    QDateTime firstDocDt() const;

    QVariantMap toMap() const;
    void setMap(const QVariantMap &map);
    QVariantMap toBeautyMap() const;
    void setBeautyMap(const QVariantMap &map);

    bool operator==(const FsOfdTransportState &other) const;
    bool operator!=(const FsOfdTransportState &other) const;

private:
    void readMap(const QVariantMap &map, bool beauty);

    quint32 m_state;
    bool m_docIsReading;
    quint16 m_offlineDocsCount;
    quint32 m_firstDocNumber;
    QDateTime m_firstDocDt;
};

/// Storage status answer together with the storage number, firmware
/// version, lifetime and exchange state taken from other answers.
class PELLAN_EXPORT FsStatus
{
public:
    FsStatus();
    FsStatus(const FsStatus &other) = default;
    FsStatus(FsStatus &&other) = default;
    FsStatus &operator=(const FsStatus &other) = default;
    FsStatus &operator=(FsStatus &&other) = default;

    /// Decodes the 30-byte status block; starts with clean().
    bool parse(const QByteArray &data);
    /// Decodes the 16-byte storage number (CP866).
    bool parseFsNumber(const QByteArray &data);
    /// Decodes the 17-byte firmware version answer.
    bool parseFsVersion(const QByteArray &data);
    /// Resets the status part; lifetime, version, release flag and exchange
    /// state are kept (they come from other answers).
    void clean();

    bool isValid() const;
    bool fiscalized() const;
    bool closed() const;

    quint8 phase() const;
    quint8 docType() const;
    bool hasDocumentData() const;
    bool cycleIsOpen() const;
    quint32 warnings() const;
    QDateTime lastDocDt() const;
    QString fsNumber() const;
    quint32 lastDocNumber() const;
    FsLifeTimeData lifeTime() const;
    void setLifeTime(const FsLifeTimeData &lifeTime);
    QString fsVersion() const;
    bool isRelease() const;
    FsOfdTransportState transportState() const;
    void setTransportState(const FsOfdTransportState &state);

    QVariantMap toMap() const;
    void setMap(const QVariantMap &map);
    QVariantMap toBeautyMap() const;
    void setBeautyMap(const QVariantMap &map);

    bool operator==(const FsStatus &other) const;
    bool operator!=(const FsStatus &other) const;

    static const QString OBJECT_NAME;

private:
    QVariantMap writeMap(bool beauty) const;
    void readMap(const QVariantMap &map, bool beauty);

    quint8 m_phase;
    quint8 m_docType;
    bool m_hasDocumentData;
    bool m_cycleIsOpen;
    quint32 m_warnings;
    QDateTime m_lastDocDt;
    QString m_fsNumber;
    quint32 m_lastDocNumber;
    FsLifeTimeData m_lifeTime;
    QString m_fsVersion;
    bool m_isRelease;
    FsOfdTransportState m_transportState;
};

/// The last storage status of every register, by register key; safe to use
/// from any thread.
class PELLAN_EXPORT FsStatusW
{
public:
    FsStatusW() = delete;

    static void setStatus(const QString &key, const FsStatus &status);
    /// A copy of the stored status, or a default (invalid) one.
    static FsStatus status(const QString &key);

private:
    static QMutex _statusMutex;
    static QMap<QString, FsStatus> _statuses;
};

} // namespace pellan
