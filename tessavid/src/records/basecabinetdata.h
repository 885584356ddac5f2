#pragma once

#include <QString>
#include <QVariantMap>
#include <QtGlobal>

// Common head of every object the cloud cabinet configures for this server
// (cabinets, cashiers, legal entities, hardware, terminals, registers,
// operators, time zones): the cabinet's id (-1: none), the name, the flag
// word (bit 0 deleted, bit 1 blocked) and the object version (-1: none).
//
// A record is filled from one JSON object of a downloaded profile through
// setMap(), which clears it first, so a key the map lacks leaves its field
// at the default; toMap() gives the map form back.
class BaseCabinetData
{
public:
    enum Flag { Deleted = 0x1, Blocked = 0x2 };

    BaseCabinetData() = default;
    virtual ~BaseCabinetData() = default;
    BaseCabinetData(const BaseCabinetData&) = default;
    BaseCabinetData(BaseCabinetData&&) = default;
    BaseCabinetData& operator=(const BaseCabinetData&) = default;
    BaseCabinetData& operator=(BaseCabinetData&&) = default;

    virtual QVariantMap toMap() const;
    virtual void setMap(const QVariantMap& map);
    // Back to the defaults, except the blocked bit, which setMap() sets
    // right after.
    virtual void clear();

    qint64 id() const { return m_id; }
    void setId(qint64 id) { m_id = id; }
    QString name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }
    int flags() const { return m_flags; }
    void setFlags(int flags) { m_flags = flags; }
    bool isDeleted() const { return m_flags & Deleted; }
    void setDeleted(bool on) { setBit(Deleted, on); }
    bool isBlocked() const { return m_flags & Blocked; }
    void setBlocked(bool on) { setBit(Blocked, on); }
    qint64 chId() const { return m_chId; }
    void setChId(qint64 chId) { m_chId = chId; }

    bool operator==(const BaseCabinetData& other) const { return baseEquals(other); }
    bool operator!=(const BaseCabinetData& other) const { return !baseEquals(other); }

protected:
    bool baseEquals(const BaseCabinetData& other) const
    {
        return m_id == other.m_id && m_name == other.m_name && m_flags == other.m_flags && m_chId == other.m_chId;
    }
    void setBit(int bit, bool on) { m_flags = on ? (m_flags | bit) : (m_flags & ~bit); }

private:
    qint64 m_id = -1;
    QString m_name;
    int m_flags = 0;
    qint64 m_chId = -1;
};

// Helpers of the kinds' map readers.
namespace cabinetmap {
// The value of `key` as a 64-bit integer when the map holds it, else `fallback`.
inline qint64 int64(const QVariantMap& map, const QString& key, qint64 fallback)
{
    const auto it = map.constFind(key);
    return it == map.constEnd() ? fallback : it.value().toLongLong();
}
} // namespace cabinetmap

// Kinds without fields of their own: the common head alone.
#define NALVEX_PLAIN_CABINET_RECORD(Class)                                                                             \
    class Class : public BaseCabinetData                                                                               \
    {                                                                                                                  \
    public:                                                                                                            \
        Class() = default;                                                                                             \
        explicit Class(const QVariantMap& map) { setMap(map); }                                                        \
        bool operator==(const Class& other) const { return baseEquals(other); }                                       \
        bool operator!=(const Class& other) const { return !baseEquals(other); }                                      \
    };

// A cabinet of the cloud account ("cabinets").
NALVEX_PLAIN_CABINET_RECORD(CabinetData)
// A kind of legal entity ("juristicKinds").
NALVEX_PLAIN_CABINET_RECORD(JuristicKindData)
// A type of register hardware ("kkmHardwareType").
NALVEX_PLAIN_CABINET_RECORD(CbHwTypeData)

#undef NALVEX_PLAIN_CABINET_RECORD
