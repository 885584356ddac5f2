#pragma once

// The set-up of a benchmark over one simulated board: a temporary work
// root, the register notes in it, a documents store that takes every
// document and forgets it, and the board simulator with one provisioned
// board (model 5, serial 100) whose adapter is scanned.

#include "boardsimharness.h"
#include "processing/documentnote.h"
#include "processing/documentsink.h"
#include "processing/frstate.h"
#include "processing/regmodeexecutor.h"
#include "wrappers/i2ctinyusb.h"

#include "cycledata.h"
#include "regdata.h"

#include <QTemporaryDir>

#include <cstdio>

class NullDocumentSink : public DocumentSink
{
public:
    bool saveDocument(qint64, qint64, qint64, const QDateTime&, const pellan::RegData&, const QVariantMap&) override
    {
        return true;
    }
};

class SimBench
{
public:
    SimBench() : sim(tmp.filePath(QStringLiteral("boards"))) {}
    ~SimBench() { I2CTinyUsb::closeAllAdapters(); }

    // False (with the reason on stderr) when the board cannot be had.
    bool start(const char* program)
    {
        qputenv("ALLUSERSPROFILE", tmp.path().toLocal8Bit());
        DocumentNote::setFolder(tmp.filePath(QStringLiteral("registers")));
        DocumentSink::install(QSharedPointer<NullDocumentSink>::create());
        if (!sim.start(1) || !sim.provision(0, 5, 100)) {
            std::fprintf(stderr, "%s: %s\n", program, qPrintable(sim.errorString()));
            return false;
        }
        QStringList keys;
        if (I2CTinyUsb::scanAdapters(keys) != 1) {
            std::fprintf(stderr, "%s: no simulated adapter\n", program);
            return false;
        }
        key = keys.first();
        return true;
    }

    QTemporaryDir tmp;
    BoardSimHarness sim;
    QString key;
};

// One receipt (task 2) of income with the requisites through the receipt
// mode executor, as the register thread runs it; its result.
inline FiscTaskResult sellThroughExecutor(FsWorker& fs, const QString& key, pellan::RegData& reg,
                                          pellan::CycleData& cycle, const QVariantList& props, const QString& session)
{
    FiscTask task;
    task.setType(2);
    task.setCabinetId("bench");
    task.setClientId("pos");
    task.setSessionId(session);
    task.setRegNumber(reg.regNumeber());
    task.setInn(reg.userInn());
    task.setData({ { "document", QVariantMap{ { "data", QVariantMap{ { "type", 1 }, { "fiscprops", props } } } } } });
    FrState::current(key).setModeByte(0x10, key);
    RegModeExecutor exec(&fs, key);
    exec.setCashier(Cashier(QStringLiteral("Кассир"), QStringLiteral("000000000000")));
    exec.setRegData(&reg);
    exec.setCycleData(&cycle);
    FiscTaskResult result;
    exec.execute(task, result);
    return result;
}
