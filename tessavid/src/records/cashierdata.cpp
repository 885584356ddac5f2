#include "records/cashierdata.h"

void CashierData::clear()
{
    BaseCabinetData::clear();
    m_idCabinet = -1;
    m_inn.clear();
    m_job.clear();
    m_phone.clear();
    m_passwordHash.clear();
}

bool CashierData::operator==(const CashierData& other) const
{
    return baseEquals(other) && m_idCabinet == other.m_idCabinet && m_inn == other.m_inn && m_job == other.m_job
        && m_phone == other.m_phone && m_passwordHash == other.m_passwordHash;
}
