/*
 * Keeps one register's status as typed values behind getters that return copies, so a caller
 * cannot alter the object through them. A status map comes in through the second constructor or
 * setMap(), and the private fields hold the result. The class has no flag that tells whether a map
 * was given, so starting values and reported ones look alike to a reader.
 */
#pragma once

#include "fsstatus.h"
#include "numbers/fixnumber.h"
#include "regdata.h"

#include <QDateTime>
#include <QString>
#include <QVariantMap>

// One register's status map, parsed: storage status and registration data
// through the fiscal data model's own decoders, dates from RFC 2822 text.
class CashboxStatusInfo
{
public:
    CashboxStatusInfo();
    explicit CashboxStatusInfo(const QVariantMap &map);

    void setMap(const QVariantMap &map);

    pellan::FsStatus fsStatus() const { return fsStatus_; }
    quint8 mode() const { return mode_; }
    qint32 model() const { return model_; }
    QString modelStr() const { return modelStr_; }
    quint8 subMode() const { return subMode_; }
    quint8 shortFlags() const { return shortFlags_; }
    quint8 flags() const { return flags_; }
    quint8 cashier() const { return cashier_; }
    quint16 cashBoxNumber() const { return cashBoxNumber_; }
    QDateTime dt() const { return dt_; }
    QString serial() const { return serial_; }
    QString regNumber() const { return regNumber_; }
    quint32 lastOfdError() const { return lastOfdError_; }
    QString version() const { return version_; }
    quint16 cycleNumber() const { return cycleNumber_; }
    brass::FixNumber cash() const { return cash_; }
    quint16 payouts() const { return payouts_; }
    quint16 introductions() const { return introductions_; }
    brass::FixNumber payoutsSum() const { return payoutsSum_; }
    brass::FixNumber introductionsSum() const { return introductionsSum_; }
    bool hasNotPrintedCheck() const { return hasNotPrintedCheck_; }
    quint16 lastCheckNumber() const { return lastCheckNumber_; }
    QDateTime cycleOpened() const { return cycleOpened_; }
    QDateTime cycleClosed() const { return cycleClosed_; }
    pellan::RegData regData() const { return regData_; }

private:
    pellan::FsStatus fsStatus_;
    // The plain numbers get starting values here because the language would otherwise leave them
    // undefined. A 0 can therefore be a reported zero or just the starting value.
    quint8 mode_ = 0;
    qint32 model_ = 0;
    QString modelStr_;
    quint8 subMode_ = 0;
    quint8 shortFlags_ = 0;
    quint8 flags_ = 0;
    quint8 cashier_ = 0;
    quint16 cashBoxNumber_ = 0;
    // A default QDateTime is null, so test isValid() before showing or comparing this one or the
    // two cycle times.
    QDateTime dt_;
    QString serial_;
    QString regNumber_;
    quint32 lastOfdError_ = 0;
    QString version_;
    quint16 cycleNumber_ = 0;
    // The cast makes the zero a qint64: a bare 0 is an int that also converts to a null pointer,
    // which can change the constructor chosen or make the choice ambiguous.
    brass::FixNumber cash_ {100, qint64(0)};
    quint16 payouts_ = 0;
    quint16 introductions_ = 0;
    brass::FixNumber payoutsSum_ {100, qint64(0)};
    brass::FixNumber introductionsSum_ {100, qint64(0)};
    bool hasNotPrintedCheck_ = false;
    quint16 lastCheckNumber_ = 0;
    QDateTime cycleOpened_;
    QDateTime cycleClosed_;
    pellan::RegData regData_;
};
