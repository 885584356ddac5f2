#pragma once

#include "wrappers/eepromregisters.h"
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

// One document's effect on the shift totals and the drawer, worked out once
// from what the EEPROM held before it: writing it a second time leaves the
// EEPROM as the first complete write did, so a retry never counts twice.
struct TotalsUpdate
{
    enum State : quint8 {
        Ready,    // to be written
        Counted,  // the totals already hold the document: nothing to write
        Unknown,  // an update was under way and its extent is not known: the
                  // totals must be settled from the storage archive
        Unreadable // the stored totals or the ledger could not be read
    };
    State state = Unreadable;
    quint32 docNumber = 0;
    quint16 checkNumber = 0;
    OperationTotals totals;
    bool drawerMoves = false;
    brass::FixNumber drawer = brass::FixNumber(100);
};

// The totals of a whole shift as the storage archive gives them, to be
// written over what the EEPROM holds.
struct ShiftAccount
{
    quint32 lastDoc = 0;          // the last document the account covers
    quint16 lastCheckNumber = 0;  // the shift's last receipt number
    OperationTotals kinds[6];     // kinds 1, 2, 4, 5, 7, 9
    brass::FixNumber drawer = brass::FixNumber(100);
    ShiftBase base;
};

// Per-register access to the shift totals of every receipt kind: kept in the
// board EEPROM and in a process-wide cache keyed by register and kind, and
// the cash drawer amount kept in step with cash payments. Every update is
// bracketed by the totals ledger (registers 38, 39): the document under way
// before the first write, the document counted by the last (the one page
// write that also carries the receipt's numbers and the drawer), so that a
// repeated count is a no-op and a cut update is known as such.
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
    // A shift opened with the document: totals reset (gross totals and
    // drawer carried over), the shift's starting values recorded and the
    // document counted. A repeated call for the same document is a no-op.
    bool openShift(quint32 docNumber);
    // A fiscal registration began a new numbering: the ledger counts from
    // its document.
    bool startNumbering(quint32 docNumber);
    bool addCheck(const pellan::FsCheck& doc);
    bool addCorrectionCheck(const pellan::FsCorrectionCheck& doc);
    // The update a document makes; write it with apply (again after a
    // failure: the same values are written).
    TotalsUpdate prepareCheck(const pellan::FsCheck& doc);
    TotalsUpdate prepareCorrectionCheck(const pellan::FsCorrectionCheck& doc);
    bool apply(const TotalsUpdate& update);
    // Moves the drawer by the cash of a document of the kind; false when the
    // drawer could not be read or written.
    bool updateCash(quint8 kind, const brass::FixNumber& cash);
    // Writes a whole shift's totals, drawer, starting values and receipt
    // number as the archive gives them, and counts its last document.
    bool rewrite(const ShiftAccount& account);

    static quint8 tagToCheckType(quint16 tag);
    // Index of a kind in ShiftAccount::kinds and ShiftBase::gross; -1 for none.
    static int kindIndex(quint8 kind);
    static const quint8 KINDS[6];
    // The drawer after a document's cash: kinds 1, 5, 7 put it in, 2, 4, 9
    // take it out; a drawer that would go below zero does not move.
    static brass::FixNumber drawerAfter(quint8 kind, const brass::FixNumber& drawer, const brass::FixNumber& cash);

    // The largest amount a counter (a shift total, a gross total, the
    // drawer) holds: five bytes of kopecks, all ones being the mark of a
    // counter never written.
    static constexpr qint64 MAX_COUNTER = (qint64(1) << 40) - 2;
    // Whether a document of the closed receipt (or correction) would take a
    // counter it adds to past MAX_COUNTER: the shift totals and the gross
    // total of its kind and the drawer. Empty when none; otherwise names the
    // first one, the request's tag that adds to it and the amounts. With
    // newShift the document opens a shift first, which starts the shift
    // totals from zero (the gross totals and the drawer carry over). Totals
    // or a drawer that cannot be read are not judged here: the document's
    // own update meets them.
    QString overflow(const pellan::BaseCheck& check, bool newShift);

private:
    // Reads the ledger and the stored totals of the document's kind and
    // adds the payments and taxes every kind of receipt counts.
    // Adds what a document of the check adds to the totals of its kind.
    static void addDocument(OperationTotals& totals, const pellan::BaseCheck& check);
    TotalsUpdate startDocument(const pellan::BaseCheck& check, quint32 docNumber, quint16 checkNumber,
                               SyncEeprom& eeprom);
    bool moveDrawer(quint8 kind, const brass::FixNumber& cash, SyncEeprom* eeprom);
    void cacheStore(const OperationTotals& totals);
    void cacheDrop(quint8 kind);

    QString m_key;
    pellan::CycleData* m_cycleData;
};
