#pragma once

#include "quennel_global.h"

#include <QFlags>
#include <QList>
#include <QMetaType>
#include <QNetworkCookie>
#include <QString>
#include <QVariantMap>

namespace mgrapi {

// The management cloud session together with this installation's identity:
// account credentials, the session id of the login, dealer and user ids, the
// server's own serial in the account, the device hardware hash and the login
// cookies. A plain copyable value.
//
// One process-wide current session (currentSession / setCurrentSession) is
// what every access manager and cloud caller reads; it is copied whole under
// a mutex, so any thread may read or replace it (the last writer wins).
class QUENNEL_EXPORT AppSession
{
public:
    enum SessionFlag {
        BlockedDealer = 0x1, // the dealer (agent) is blocked
        BlockedUser = 0x2,   // the user is blocked
    };
    Q_DECLARE_FLAGS(SessionFlags, SessionFlag)

    AppSession();
    AppSession(const AppSession &other);
    AppSession(AppSession &&other) noexcept;
    explicit AppSession(const QVariantMap &map);
    ~AppSession();
    AppSession &operator=(const AppSession &other);
    AppSession &operator=(AppSession &&other) noexcept;

    bool operator==(const AppSession &other) const;
    bool operator!=(const AppSession &other) const;

    // Every field back to its default.
    void clean();
    // Clears the session, then takes the keys the map has (see appsession.cpp).
    void setMap(const QVariantMap &map);
    // Only what is set; ids as decimal text; never the dealer name or cookies.
    QVariantMap toMap() const;

    // {"idSession", "idDealer", "idUser"}: ids as decimal text, -1 included.
    QVariantMap sessionHeader() const;
    // {"serialNo" (decimal text), "guidHardware", "idHardSoft" (the number 6)}.
    QVariantMap deviceHeader() const;

    bool readyToLogin() const;
    bool isLoggined() const;
    bool isRegistrated() const;

    // SHA-256 (lower-case hex) over the machine id, dealer id, own serial,
    // client kind and module name, framed by the machine id on both sides;
    // stored as the hardware hash and returned. Set dealer id and own serial
    // first.
    QString buildHardwareHash(const QByteArray &machineId);

    QString login() const { return login_; }
    void setLogin(const QString &value) { login_ = value; }
    QString userName() const { return userName_; }
    void setUserName(const QString &value) { userName_ = value; }
    QString password() const { return password_; }
    void setPassword(const QString &value) { password_ = value; }
    QString sessionId() const { return sessionId_; }
    void setSessionId(const QString &value) { sessionId_ = value; }
    QString accessKindId() const { return accessKindId_; }
    void setAccessKindId(const QString &value) { accessKindId_ = value; }
    qint64 dealerId() const { return dealerId_; }
    void setDealerId(const qint64 &value) { dealerId_ = value; }
    QString dealerName() const { return dealerName_; }
    void setDealerName(const QString &value) { dealerName_ = value; }
    SessionFlags flags() const { return flags_; }
    void setFlags(const SessionFlags &value) { flags_ = value; }
    qint64 userId() const { return userId_; }
    void setUserId(const qint64 &value) { userId_ = value; }
    qint64 ownSerial() const { return ownSerial_; }
    void setOwnSerial(const qint64 &value) { ownSerial_ = value; }
    QString hardwareHash() const { return hardwareHash_; }
    void setHardwareHash(const QString &value) { hardwareHash_ = value; }
    QList<QNetworkCookie> cookies() const { return cookies_; }
    void setCookies(const QList<QNetworkCookie> &value) { cookies_ = value; }

    // The client-kind id of this software in the cloud ("idHardSoft").
    static int hardwareId();
    // The module name of this software ("ostrevan").
    static QString moduleName();

    static AppSession currentSession();
    static void setCurrentSession(const AppSession &session);

    static const int _hardwareId;
    static const QString _moduleName;

private:
    QString login_;
    QString userName_;
    QString password_;
    QString sessionId_;
    QString accessKindId_;
    qint64 dealerId_ = -1;
    QString dealerName_;
    SessionFlags flags_;
    qint64 userId_ = -1;
    qint64 ownSerial_ = -1;
    QString hardwareHash_;
    QList<QNetworkCookie> cookies_;

    static AppSession _currentSession;
};

} // namespace mgrapi

Q_DECLARE_OPERATORS_FOR_FLAGS(mgrapi::AppSession::SessionFlags)
Q_DECLARE_METATYPE(mgrapi::AppSession)
