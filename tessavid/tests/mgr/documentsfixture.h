#pragma once

// The session and register data the documents store tests share.
#include "network/appsession.h"
#include "regdata.h"

#include <QString>

// The registered session of the serial (none for 0): the store's file
// belongs to it.
inline void setSession(qint64 serial)
{
    mgrapi::AppSession session;
    if (serial > 0) {
        session.setLogin(QStringLiteral("owner"));
        session.setPassword(QStringLiteral("secret"));
        session.setSessionId(QStringLiteral("s1"));
        session.setDealerId(5);
        session.setUserId(6);
        session.setOwnSerial(serial);
        session.setHardwareHash(QStringLiteral("hash"));
    }
    mgrapi::AppSession::setCurrentSession(session);
}

inline pellan::RegData regData(const QString &model = QStringLiteral("21"),
                               const QString &serial = QStringLiteral("0001"))
{
    pellan::RegData reg;
    reg.setCashboxModel(model);
    reg.setCashBoxSerial(serial);
    reg.setRegNumeber(QStringLiteral("0000000001012345"));
    reg.setFsNumber(QStringLiteral("9999078900001234"));
    return reg;
}
