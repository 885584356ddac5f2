#include "processing/basemodeexecutor.h"

#include "processing/processingqueue.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"

#include "fiscalstorageanswer.h"
#include "fsstatus.h"
#include "regdata.h"

#include <QtEndian>

BaseModeExecutor::BaseModeExecutor(FsWorker* worker, const QString& key)
    : m_worker(worker)
    , m_key(key)
{
}

BaseModeExecutor::~BaseModeExecutor() = default;

void BaseModeExecutor::execute(const FiscTask& task, FiscTaskResult& result)
{
    result.setResult(resultcode::WrongMode);
    result.setTask(task);
}

bool BaseModeExecutor::canLeaveMode()
{
    return true;
}

pellan::RegData BaseModeExecutor::loadRegData()
{
    if (m_regData && m_regData->isValid())
        return *m_regData;
    pellan::RegData data;
    EepromRegisters(m_key).getRegData(data);
    if (data.isValid() && m_worker) {
        pellan::FsStatus status = pellan::FsStatusW::status(m_key);
        if (!status.isValid())
            m_worker->updateFsStatus(status);
        const quint8 completed = status.lifeTime().completedRegistrations();
        if (status.isValid() && completed > 0) {
            pellan::FiscalStorageAnswer answer;
            if (m_worker->readFiscalisationResult(answer, &completed)) {
                const QByteArray bytes = answer.data();
                if (bytes.size() >= 44)
                    data.setRegDocNumber(qFromLittleEndian<quint32>(bytes.constData() + 40) & 0xFF);
            }
        }
    }
    ProcessingQueue().cacheRegData(data);
    if (m_regData)
        *m_regData = data;
    return data;
}
