#pragma once

#include "records/basecabinetdata.h"

#include <QMetaType>
#include <QString>

// A fiscal data operator ("ofds"): its INN (the key registers find it by),
// short name, the address of its session server and its receipt-check
// address. The common name is the operator's full name.
class OfdData : public BaseCabinetData
{
public:
    // checksUrl of a record that was never given one; it names no server.
    static const QString DEFAULT_CHECKS_URL;

    OfdData();
    explicit OfdData(const QVariantMap& map);
    OfdData(const QString& inn, const QString& host, quint16 port);

    QVariantMap toMap() const override;
    void setMap(const QVariantMap& map) override;
    void clear() override;

    QString inn() const { return m_inn; }
    // Stores the INN trimmed (the map form keeps it as given).
    void setInn(const QString& inn) { m_inn = inn.trimmed(); }
    QString shortName() const { return m_shortName; }
    void setShortName(const QString& name) { m_shortName = name; }
    QString host() const { return m_host; }
    void setHost(const QString& host) { m_host = host; }
    quint16 port() const { return m_port; }
    void setPort(quint16 port) { m_port = port; }
    QString checksUrl() const { return m_checksUrl; }
    void setChecksUrl(const QString& url) { m_checksUrl = url; }

    bool operator==(const OfdData& other) const;
    bool operator!=(const OfdData& other) const { return !(*this == other); }

private:
    QString m_inn;
    QString m_shortName;
    QString m_host;
    quint16 m_port = 0;
    QString m_checksUrl = DEFAULT_CHECKS_URL;
};

Q_DECLARE_METATYPE(OfdData)
