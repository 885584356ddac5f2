#pragma once

#include <QString>
#include <QtGlobal>

// Common head of the records the cloud cabinet hands out (operators,
// cashiers, time zones): the record id, its name, its flag word and the
// change id of the cabinet's copy.
class BaseCabinetData
{
public:
    BaseCabinetData() = default;
    virtual ~BaseCabinetData() = default;
    BaseCabinetData(const BaseCabinetData&) = default;
    BaseCabinetData& operator=(const BaseCabinetData&) = default;

    qint64 id() const { return m_id; }
    void setId(const qint64& id) { m_id = id; }
    QString name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }
    qint64 flags() const { return m_flags; }
    void setFlags(const qint64& flags) { m_flags = flags; }
    qint64 chId() const { return m_chId; }
    void setChId(const qint64& chId) { m_chId = chId; }

    virtual void clear()
    {
        m_id = -1;
        m_name.clear();
        m_flags = 0;
        m_chId = -1;
    }

protected:
    bool baseEquals(const BaseCabinetData& other) const
    {
        return m_id == other.m_id && m_name == other.m_name && m_flags == other.m_flags && m_chId == other.m_chId;
    }

private:
    qint64 m_id = -1;
    QString m_name;
    qint64 m_flags = 0;
    qint64 m_chId = -1;
};
