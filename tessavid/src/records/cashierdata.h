#pragma once

#include "records/basecabinetdata.h"

#include <QMetaType>
#include <QString>

// A cashier's profile record from the cloud cabinet: the cabinet it belongs
// to, the cashier's INN, job title, phone (the login name) and password hash.
class CashierData : public BaseCabinetData
{
public:
    CashierData() = default;
    CashierData(const CashierData&) = default;
    CashierData& operator=(const CashierData&) = default;

    qint64 idCabinet() const { return m_idCabinet; }
    void setIdCabinet(const qint64& id) { m_idCabinet = id; }
    QString inn() const { return m_inn; }
    void setInn(const QString& inn) { m_inn = inn; }
    QString job() const { return m_job; }
    void setJob(const QString& job) { m_job = job; }
    QString phone() const { return m_phone; }
    void setPhone(const QString& phone) { m_phone = phone; }
    QString passwordHash() const { return m_passwordHash; }
    void setPasswordHash(const QString& hash) { m_passwordHash = hash; }

    void clear() override;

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
