/*
 * The one helper fills the caller's RegData, lets FsRegistrationReport turn it into properties,
 * and streams these to the storage. Only when the storage has made the report is the same RegData
 * saved to the EEPROM, so a failure before that leaves the EEPROM record unwritten. Each step
 * returns false on failure, with no rollback.
 */
#pragma once

// Registers the storage module of a freshly provisioned simulated board the
// way the storage mode does (registration report, requisites in sending
// order, 03h) and writes the registration record into the board EEPROM, so
// that the receipt, report and shift executors find a fiscalised register.

#include "processing/basemodeexecutor.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"

#include "fiscalstorageanswer.h"
#include "fsregistrationreport.h"
#include "fsstatus.h"
#include "regdata.h"
#include "regnumbervalidator.h"

#include <QDateTime>

inline bool registerSimulatedBoard(FsWorker& fs, const QString& key, pellan::RegData& reg, quint16 flags = 0,
                                   quint8 taxes = 0x01)
{
    EepromRegisters eeprom(key);
    if (!fs.readFsInfo() || eeprom.getRegData(reg) != EepromNoError)
        return false;
    const QString inn = QStringLiteral("7707083893");
    reg.setUserInn(inn);
    // The number is computed from the serial read out of the EEPROM and the INN, so a change to
    // either needs a new one.
    reg.setRegNumeber(QString::fromLatin1(
            pellan::RegNumberValidator::create("1", reg.cashBoxSerial().toLongLong(), inn.toLatin1())));
    reg.setUserName(QStringLiteral("ООО \"Ромашка\""));
    reg.setCashboxFlags(flags);
    reg.setTaxes(taxes);
    reg.setAgentFlags(0);
    reg.setCashier(QStringLiteral("Иванова А.П."));
    reg.setCashierInn(QStringLiteral("500100732259"));
    reg.setPaymentAddress(QStringLiteral("г. Москва, ул. Тверская, д. 1"));
    reg.setPaymentPlace(QStringLiteral("Магазин"));
    reg.setOfdInn(QStringLiteral("7704211201"));
    reg.setOfdName(QStringLiteral("ОФД"));
    reg.setFnsSite(QStringLiteral("www.nalog.gov.ru"));
    reg.setUserEMail(QStringLiteral("shop@example.ru"));
    if (!reg.isValid())
        return false;
    // The registration date comes from this shifted time: a run at 00:30 registers at 23:30 of the
    // day before.
    const QDateTime dt = QDateTime::currentDateTime().addSecs(-3600);
    pellan::FsRegistrationReport report;
    report.setData(reg, QStringLiteral("2.4.1"), dt);
    quint8 code = 0xFF;
    if (!report.build(false) || !fs.beginRegistration(pellan::FiscalisationType::Registration, code))
        return false;
    for (const pellan::PFiscalDocPropertyBase& p : BaseModeExecutor::requisitesInOrder(report.properties()))
        if (!fs.sendDocumentData(p->serialize(QDataStream::LittleEndian, true), code))
            return false;
    pellan::FiscalStorageAnswer answer;
    // The mask keeps the low six flag bits, so 0x41 is sent as 0x01.
    if (!fs.makeRegistrationReport(dt, reg.userInn(), reg.regNumeber(), reg.taxes(),
                                   quint8(reg.cashboxRegistrationFlags() & 0x3F), answer)
        || !fs.readFsInfo())
        return false;
    reg.setFsNumber(pellan::FsStatusW::status(key).fsNumber());
    reg.setRegDate(dt.date());
    // The registration report counts as document 1, noted only once the record is saved.
    return eeprom.setRegData(reg) == EepromNoError && eeprom.setLastDocNumber(1) == EepromNoError;
}
