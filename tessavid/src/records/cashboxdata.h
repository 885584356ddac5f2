#pragma once

#include "records/cabinetrecords.h"
#include "records/timezonedata.h"

#include <QDate>
#include <QMetaType>
#include <QTime>

// A cash register of the profile ("kkms"): its cabinet, hardware model,
// owner INN, time zone, automatic shift-closing time and last registration
// date. The common name is the register's serial number.
class CashboxData : public BaseCabinetData
{
public:
    CashboxData() = default;
    explicit CashboxData(const QVariantMap& map) { setMap(map); }

    QVariantMap toMap() const override;
    void setMap(const QVariantMap& map) override;
    void clear() override;

    qint64 idCabinet() const { return m_idCabinet; }
    void setIdCabinet(qint64 id) { m_idCabinet = id; }
    CbHwData hardware() const { return m_hardware; }
    void setHardware(const CbHwData& hardware) { m_hardware = hardware; }
    qint64 hardwareId() const { return m_hardware.id(); }
    // Clears the hardware record and sets its id.
    void setHardwareId(qint64 id)
    {
        m_hardware.clear();
        m_hardware.setId(id);
    }
    QString inn() const { return m_inn; }
    void setInn(const QString& inn) { m_inn = inn; }
    QString serialNo() const { return name(); }
    void setSerialNo(const QString& serial) { setName(serial); }
    TimezoneData timezone() const { return m_timezone; }
    void setTimezone(const TimezoneData& timezone) { m_timezone = timezone; }
    QTime autoCloseCicleAt() const { return m_autoCloseCicleAt; }
    void setAutoCloseCicleAt(const QTime& time) { m_autoCloseCicleAt = time; }
    QDate lastRegDt() const { return m_lastRegDt; }
    void setLastRegDt(const QDate& date) { m_lastRegDt = date; }

    bool operator==(const CashboxData& other) const;
    bool operator!=(const CashboxData& other) const { return !(*this == other); }

private:
    qint64 m_idCabinet = -1;
    CbHwData m_hardware;
    QString m_inn;
    TimezoneData m_timezone;
    QTime m_autoCloseCicleAt;
    QDate m_lastRegDt;
};

Q_DECLARE_METATYPE(CashboxData)
