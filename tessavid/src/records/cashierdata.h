#pragma once

#include "records/basecabinetdata.h"
#include "records/cashier.h"

#include <QMetaType>
#include <QString>

// A cashier's profile record from the cloud cabinet ("cashiers"): the
// cabinet it belongs to, the cashier's INN, job title, phone (the login
// name) and password hash (lower-case hex MD5 of the UTF-8 password, as the
// cabinet sends it under "pwd_hashMD5").
class CashierData : public BaseCabinetData
{
public:
    CashierData() = default;
    explicit CashierData(const QVariantMap& map) { setMap(map); }

    QVariantMap toMap() const override;
    void setMap(const QVariantMap& map) override;
    void clear() override;

    qint64 idCabinet() const { return m_idCabinet; }
    void setIdCabinet(qint64 id) { m_idCabinet = id; }
    QString inn() const { return m_inn; }
    void setInn(const QString& inn) { m_inn = inn; }
    QString job() const { return m_job; }
    void setJob(const QString& job) { m_job = job; }
    QString phone() const { return m_phone; }
    void setPhone(const QString& phone) { m_phone = phone; }
    QString passwordHash() const { return m_passwordHash; }
    void setPasswordHash(const QString& hash) { m_passwordHash = hash; }
    // Stores the hash of a plain password.
    void setPassword(const QString& password);

    // Lower-case hex MD5 of the password's UTF-8 bytes.
    static QString hashPassword(const QString& password);

    // The cashier under whom a register makes documents for this record:
    // INN "000000000000" when the record has none; the name with the job
    // title in front (left out when it is the plain cashier word), never
    // longer than 64 characters.
    Cashier toCashier() const;

    bool operator==(const CashierData& other) const;
    bool operator!=(const CashierData& other) const { return !(*this == other); }

private:
    qint64 m_idCabinet = -1;
    QString m_inn;
    QString m_job;
    QString m_phone;
    QString m_passwordHash;
};

Q_DECLARE_METATYPE(CashierData)
