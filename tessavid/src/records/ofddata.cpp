#include "records/ofddata.h"

OfdData::OfdData() = default;

OfdData::OfdData(const QString& inn, const QString& host, quint16 port)
    : m_inn(inn.trimmed())
    , m_host(host)
    , m_port(port)
{
}

OfdData::~OfdData() = default;

void OfdData::clear()
{
    m_inn.clear();
    m_host.clear();
    m_port = 0;
}
