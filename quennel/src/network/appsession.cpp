/*
 * Holds the account, ids, hardware hash and cookies of a cloud session as a value, and converts it
 * to and from variant maps. A caller fills a session through setMap() or the setters, asks the
 * state tests how far it has got, and publishes it with setCurrentSession(). Others take their own
 * copy with currentSession(), so changing a copy has no effect until it is set again. The hardware
 * hash depends on the dealer id and own serial, so it has to be built after them.
 */
#include "network/appsession.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QMutex>
#include <QMutexLocker>

namespace mgrapi {

// Order matters: these are created in this order when the library loads.
const int AppSession::_hardwareId = 6;
const QString AppSession::_moduleName = QStringLiteral("ostrevan");

namespace {
// Guards _currentSession. Both static accessors hold it for the whole copy, so no reader sees a
// half-written session.
QMutex currentSessionMutex;
} // namespace

AppSession AppSession::_currentSession;

AppSession::AppSession() = default;
AppSession::AppSession(const AppSession &other) = default;
AppSession::AppSession(AppSession &&other) noexcept = default;
AppSession::~AppSession() = default;
AppSession &AppSession::operator=(const AppSession &other) = default;
AppSession &AppSession::operator=(AppSession &&other) noexcept = default;

AppSession::AppSession(const QVariantMap &map)
{
    setMap(map);
}

bool AppSession::operator==(const AppSession &other) const
{
    // Compares each field, cookies included, so two sessions of the same login differ once their
    // cookies do.
    return login_ == other.login_ && userName_ == other.userName_ && password_ == other.password_
           && sessionId_ == other.sessionId_ && accessKindId_ == other.accessKindId_
           && dealerId_ == other.dealerId_ && dealerName_ == other.dealerName_ && flags_ == other.flags_
           && userId_ == other.userId_ && ownSerial_ == other.ownSerial_
           && hardwareHash_ == other.hardwareHash_ && cookies_ == other.cookies_;
}

bool AppSession::operator!=(const AppSession &other) const
{
    return !(*this == other);
}

void AppSession::clean()
{
    *this = AppSession();
}

namespace {

// A block flag is set only by a JSON boolean true; any other value clears it.
void applyBlockFlag(const QVariantMap &map, const QString &key, AppSession::SessionFlag flag,
                    AppSession::SessionFlags &flags)
{
    if (!map.contains(key))
        return;
    const QVariant value = map.value(key);
    flags.setFlag(flag, value.userType() == QMetaType::Bool && value.toBool());
}

} // namespace

void AppSession::setMap(const QVariantMap &map)
{
    // Starting from defaults means a key absent from the map never keeps its old value. The
    // cookies are emptied too, and no key brings them back.
    clean();
    if (map.contains(QStringLiteral("login")))
        login_ = map.value(QStringLiteral("login")).toString();
    if (map.contains(QStringLiteral("idSession")))
        sessionId_ = map.value(QStringLiteral("idSession")).toString();
    if (map.contains(QStringLiteral("idAccessKind")))
        accessKindId_ = map.value(QStringLiteral("idAccessKind")).toString();
    // toLongLong() takes numbers as well as the decimal text that toMap() writes. Text that is no
    // number gives 0, which the state tests treat as not set.
    if (map.contains(QStringLiteral("idDealer")))
        dealerId_ = map.value(QStringLiteral("idDealer")).toLongLong();
    if (map.contains(QStringLiteral("nameDealer")))
        dealerName_ = map.value(QStringLiteral("nameDealer")).toString();
    applyBlockFlag(map, QStringLiteral("blockedDealer"), BlockedDealer, flags_);
    applyBlockFlag(map, QStringLiteral("blockedUser"), BlockedUser, flags_);
    if (map.contains(QStringLiteral("idUser")))
        userId_ = map.value(QStringLiteral("idUser")).toLongLong();
    if (map.contains(QStringLiteral("nameUser")))
        userName_ = map.value(QStringLiteral("nameUser")).toString();
    if (map.contains(QStringLiteral("password")))
        password_ = map.value(QStringLiteral("password")).toString();
    // Runs after the two block flags and replaces them whole: with "blockedUser" true and "flags"
    // 1, the result is BlockedDealer alone.
    if (map.contains(QStringLiteral("flags")))
        flags_ = SessionFlags(map.value(QStringLiteral("flags")).toInt());
    if (map.contains(QStringLiteral("serialNo")))
        ownSerial_ = map.value(QStringLiteral("serialNo")).toLongLong();
    if (map.contains(QStringLiteral("guidHardware")))
        hardwareHash_ = map.value(QStringLiteral("guidHardware")).toString();
}

QVariantMap AppSession::toMap() const
{
    QVariantMap map;
    const auto putText = [&map](const QString &key, const QString &value) {
        if (!value.isEmpty())
            map.insert(key, value);
    };
    const auto putId = [&map](const QString &key, qint64 value) {
        // Both 0 and the default -1 are left out, so an id of 0 comes back as -1 after toMap() and
        // setMap().
        if (value > 0)
            map.insert(key, QString::number(value));
    };
    putText(QStringLiteral("login"), login_);
    putText(QStringLiteral("idSession"), sessionId_);
    putText(QStringLiteral("idAccessKind"), accessKindId_);
    putText(QStringLiteral("nameUser"), userName_);
    putText(QStringLiteral("password"), password_);
    putText(QStringLiteral("guidHardware"), hardwareHash_);
    putId(QStringLiteral("idDealer"), dealerId_);
    putId(QStringLiteral("idUser"), userId_);
    putId(QStringLiteral("serialNo"), ownSerial_);
    if (int(flags_) != 0)
        map.insert(QStringLiteral("flags"), int(flags_));
    return map;
}

QVariantMap AppSession::sessionHeader() const
{
    return {{QStringLiteral("idSession"), sessionId_},
            {QStringLiteral("idDealer"), QString::number(dealerId_)},
            {QStringLiteral("idUser"), QString::number(userId_)}};
}

QVariantMap AppSession::deviceHeader() const
{
    return {{QStringLiteral("serialNo"), QString::number(ownSerial_)},
            {QStringLiteral("guidHardware"), hardwareHash_},
            {QStringLiteral("idHardSoft"), _hardwareId}};
}

bool AppSession::readyToLogin() const
{
    // A session id already held makes this false, so clear it before logging in again. The test
    // uses the user name, while isLoggined() asks for login_.
    return sessionId_.isEmpty() && !userName_.isEmpty() && !password_.isEmpty();
}

bool AppSession::isLoggined() const
{
    return !sessionId_.isEmpty() && !login_.isEmpty() && !password_.isEmpty() && dealerId_ > 0
           && userId_ > 0 && !_moduleName.isEmpty();
}

bool AppSession::isRegistrated() const
{
    // Adds the device identity to the login: own serial and hardware hash must both be set.
    return isLoggined() && ownSerial_ > 0 && !hardwareHash_.isEmpty();
}

QString AppSession::buildHardwareHash(const QByteArray &machineId)
{
    QByteArray block;
    {
        QDataStream stream(&block, QIODevice::WriteOnly);
        stream.setByteOrder(QDataStream::LittleEndian);
        // Field order, widths and byte order are all part of the hash; changing one gives the same
        // machine a different identity. The block is 40 bytes: 8 for the dealer id, 8 for the
        // serial, 4 for the client kind, then a 4-byte length and 16 bytes of UTF-16 for the 8
        // letters of the module name. Unset ids are hashed as -1 without complaint.
        stream << dealerId_ << ownSerial_ << qint32(_hardwareId) << _moduleName;
    }
    hardwareHash_ = QString::fromLatin1(
        QCryptographicHash::hash(machineId + block + machineId, QCryptographicHash::Sha256).toHex());
    return hardwareHash_;
}

int AppSession::hardwareId()
{
    return _hardwareId;
}

QString AppSession::moduleName()
{
    return _moduleName;
}

AppSession AppSession::currentSession()
{
    // The returned copy is made before the locker is destroyed, so it is taken under the lock.
    QMutexLocker locker(&currentSessionMutex);
    return _currentSession;
}

void AppSession::setCurrentSession(const AppSession &session)
{
    QMutexLocker locker(&currentSessionMutex);
    _currentSession = session;
}

} // namespace mgrapi
