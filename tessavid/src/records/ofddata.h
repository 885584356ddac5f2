#pragma once

#include <QMetaType>
#include <QString>

// The fiscal data operator's record as the OFD transport uses it: the
// operator's taxpayer number and the address of its session server.
class OfdData
{
public:
    OfdData();
    OfdData(const QString& inn, const QString& host, quint16 port);
    virtual ~OfdData();
    OfdData(const OfdData&) = default;
    OfdData& operator=(const OfdData&) = default;

    QString inn() const { return m_inn; }
    void setInn(const QString& inn) { m_inn = inn.trimmed(); }
    QString host() const { return m_host; }
    void setHost(const QString& host) { m_host = host; }
    quint16 port() const { return m_port; }
    void setPort(quint16 port) { m_port = port; }

    virtual void clear();

private:
    QString m_inn;
    QString m_host;
    quint16 m_port = 0;
};

Q_DECLARE_METATYPE(OfdData)
