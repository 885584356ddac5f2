#pragma once

#include "records/cashierdata.h"

#include <QString>

// Who asks and which register a request addresses: the request's ids, the
// register's registration number, serial and model, the authenticated
// cashier's profile record, the taxpayer INN and the brief-answer flag.
class LoginData
{
public:
    LoginData() = default;
    LoginData(const LoginData&) = default;
    LoginData(LoginData&& other) noexcept;
    LoginData& operator=(const LoginData&) = default;
    LoginData& operator=(LoginData&&) = default;
    ~LoginData() = default;

    // The authenticated cashier's cabinet when the cashier record names one
    // (id above 0), so that a request cannot act in another cabinet;
    // otherwise the cabinet id the request gave, and without one the
    // record's id as text (-1 for no record).
    QString cabinetId() const;
    QString clientId() const { return m_clientId; }
    QString regNumber() const { return m_regNumber; }
    QString serial() const { return m_serial; }
    QString model() const { return m_model; }
    CashierData cashierData() const { return m_cashierData; }
    QString inn() const { return m_inn; }
    bool brief() const { return m_brief; }
    // The cabinet id exactly as the request gave it.
    QString requestedCabinetId() const { return m_cabinetId; }

    // A terminal or cabinet id is one identity however it is spelt around:
    // blanks and control characters at either end are not part of it.
    // Whatever else it holds stays (a terminal id with a control character
    // inside is refused by the terminal check).
    void setCabinetId(const QString& id) { m_cabinetId = normalisedId(id); }
    void setClientId(const QString& id) { m_clientId = normalisedId(id); }
    void setRegNumber(const QString& number) { m_regNumber = number; }
    void setSerial(const QString& serial) { m_serial = serial; }
    void setModel(const QString& model) { m_model = model; }
    void setCashierData(const CashierData& data) { m_cashierData = data; }
    void setInn(const QString& inn) { m_inn = inn.trimmed(); }
    void setBrief(bool brief) { m_brief = brief; }

    QString cashierPhone() const { return m_cashierData.phone(); }
    QString cashierPasswordHash() const { return m_cashierData.passwordHash(); }

    void swap(LoginData& other) noexcept;

    // The id without the blanks and control characters at its ends.
    static QString normalisedId(const QString& id);
    // Whether a text holds a control character.
    static bool hasControlCharacter(const QString& text);

    bool operator==(const LoginData& other) const;
    bool operator!=(const LoginData& other) const { return !(*this == other); }

private:
    QString m_cabinetId;
    QString m_clientId;
    QString m_regNumber;
    QString m_serial;
    QString m_model;
    CashierData m_cashierData;
    QString m_inn;
    bool m_brief = true;
};
