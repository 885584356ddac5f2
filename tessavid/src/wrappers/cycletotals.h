#pragma once

#include "wrappers/operationtotals.h"

#include <QSharedPointer>
#include <QString>

class SyncEeprom;

namespace pellan {
class BaseCheck;
class CycleData;
class FsCheck;
class FsCorrectionCheck;
class FiscalDocComplexProperty;
}

// Per-register access to the shift totals of every receipt kind: kept in the
// board EEPROM and in a process-wide cache keyed by register and kind, and
// the cash drawer amount kept in step with cash payments.
class CycleTotals
{
public:
    CycleTotals(const QString& key, pellan::CycleData* cycleData);

    // Cached or stored totals of one kind.
    bool getTotals(quint8 kind, OperationTotals& totals);
    // The shift totals structure (tag 1194); null on failure.
    QSharedPointer<pellan::FiscalDocComplexProperty> makeTotalsProperty(bool zeroTotals, bool keepZeros, bool bso);
    bool resetTotals(bool resetAll);
    bool resetTypeTotals(quint8 kind, bool resetGross);
    bool addCheck(const pellan::FsCheck& doc);
    bool addCorrectionCheck(const pellan::FsCorrectionCheck& doc);
    void updateCash(quint8 kind, const brass::FixNumber& cash);

    static quint8 tagToCheckType(quint16 tag);

private:
    // Reads the stored totals of the document's kind, moves the drawer by its
    // cash and adds the payments and taxes every kind of receipt counts.
    bool startDocument(const pellan::BaseCheck& check, OperationTotals& totals, SyncEeprom& eeprom);
    // updateCash on a given EEPROM handle (null: one of its own per access).
    void moveDrawer(quint8 kind, const brass::FixNumber& cash, SyncEeprom* eeprom);
    // Writes the record and the numbers of the document; the cache follows
    // the record as soon as it is in the EEPROM.
    bool storeDocument(const OperationTotals& totals, quint16 checkNumber, quint32 docNumber, SyncEeprom& eeprom);
    void cacheStore(const OperationTotals& totals);
    void cacheDrop(quint8 kind);

    QString m_key;
    pellan::CycleData* m_cycleData;
};
