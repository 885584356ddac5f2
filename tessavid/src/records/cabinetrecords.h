/*
 * Declares three records that extend BaseCabinetData with their own ids and texts and share one
 * pattern: a default state, a constructor that fills it from a map, and overrides of toMap, setMap
 * and clear. Plain setters store what they are given without checking it. The map constructors
 * depend on the member defaults being in place before setMap runs, and clear puts the same
 * defaults back.
 */
#pragma once

#include "records/basecabinetdata.h"

// Legal entities, hardware models and client terminals of the cabinet.

// A legal entity ("juristics"): its cabinet, kind, INN, phone and e-mail.
class JuristicData : public BaseCabinetData
{
public:
    JuristicData() = default;
    // The member defaults are set before the body runs, so setMap starts from ids of -1. A virtual
    // call inside a constructor resolves to this class's own setMap, even while a derived object
    // is being built.
    explicit JuristicData(const QVariantMap& map) { setMap(map); }

    QVariantMap toMap() const override;
    void setMap(const QVariantMap& map) override;
    void clear() override;

    qint64 idCabinet() const { return m_idCabinet; }
    void setIdCabinet(qint64 id) { m_idCabinet = id; }
    qint64 idKind() const { return m_idKind; }
    void setIdKind(qint64 id) { m_idKind = id; }
    QString inn() const { return m_inn; }
    void setInn(const QString& inn) { m_inn = inn; }
    QString phone() const { return m_phone; }
    void setPhone(const QString& phone) { m_phone = phone; }
    QString email() const { return m_email; }
    void setEmail(const QString& email) { m_email = email; }

    bool operator==(const JuristicData& other) const;
    // Defined through operator==, so a new field needs adding only there for both operators to
    // stay opposites.
    bool operator!=(const JuristicData& other) const { return !(*this == other); }

private:
    // Ids start at -1, and clear assigns the same number; change both places together, or a
    // cleared record will differ from a fresh one.
    qint64 m_idCabinet = -1;
    qint64 m_idKind = -1;
    QString m_inn;
    QString m_phone;
    QString m_email;
};

// A register hardware model ("kkmHardwares"); officialModel is the numeric
// model code that forms the first part of a register key.
class CbHwData : public BaseCabinetData
{
public:
    CbHwData() = default;
    explicit CbHwData(const QVariantMap& map) { setMap(map); }

    QVariantMap toMap() const override;
    void setMap(const QVariantMap& map) override;
    void clear() override;

    qint64 idHardwareType() const { return m_idHardwareType; }
    void setIdHardwareType(qint64 id) { m_idHardwareType = id; }
    int officialModel() const { return m_officialModel; }
    void setOfficialModel(int model) { m_officialModel = model; }
    QString officialName() const { return m_officialName; }
    void setOfficialName(const QString& name) { m_officialName = name; }
    QString officialVersion() const { return m_officialVersion; }
    void setOfficialVersion(const QString& version) { m_officialVersion = version; }

    bool operator==(const CbHwData& other) const;
    bool operator!=(const CbHwData& other) const { return !(*this == other); }

private:
    qint64 m_idHardwareType = -1;
    // An unset model is -1 and is exported as "-1"; 0 is a different state, which setMap produces
    // from non-numeric text.
    int m_officialModel = -1;
    QString m_officialName;
    QString m_officialVersion;
};

// A client terminal ("kkmTerminals"); its serial number is the common name
// and its map form carries it under "serialNo" only.
class ClientsData : public BaseCabinetData
{
public:
    ClientsData() = default;
    explicit ClientsData(const QVariantMap& map) { setMap(map); }

    QVariantMap toMap() const override;
    void setMap(const QVariantMap& map) override;
    void clear() override;

    qint64 idCabinet() const { return m_idCabinet; }
    void setIdCabinet(qint64 id) { m_idCabinet = id; }
    qint64 idHardware() const { return m_idHardware; }
    void setIdHardware(qint64 id) { m_idHardware = id; }
    QString guidHardware() const { return m_guidHardware; }
    void setGuidHardware(const QString& guid) { m_guidHardware = guid; }
    // Both accessors work on the common name, so setSerialNo and setName change the same value and
    // no second copy can drift from it.
    QString serialNo() const { return name(); }
    void setSerialNo(const QString& serial) { setName(serial); }

    bool operator==(const ClientsData& other) const;
    bool operator!=(const ClientsData& other) const { return !(*this == other); }

private:
    qint64 m_idCabinet = -1;
    qint64 m_idHardware = -1;
    QString m_guidHardware;
};
