#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QtGlobal>

#include "wrappers/eepromregisters.h"
#include "wrappers/operationtotals.h"

class FsWorker;

namespace pellan {
class CycleData;
}

// The storage archive as the truth of a register's shift totals and drawer:
// the storage keeps every document of the shift with its sums, the board
// EEPROM only a running account of them. Settling compares the two and,
// where they differ or the EEPROM cannot tell how far an update got,
// rewrites the EEPROM from the archive (logged with both values).
class ArchiveTotals
{
public:
    enum Depth {
        // The totals ledger only: an update left half-way, or documents of
        // the storage the ledger has not counted, lead to a rebuild.
        Quick,
        // The shift's receipts in the archive (one short record each)
        // against the counts and sums of the EEPROM; a rebuild on any
        // difference. Run at start.
        Compare,
        // The shift rebuilt from its documents in the archive, whatever the
        // EEPROM holds.
        Rebuild
    };

    ArchiveTotals(FsWorker* worker, const QString& key, pellan::CycleData* cycleData);

    // True when the EEPROM agrees with the archive (after a repair where it
    // did not); false when the archive could not be read or the EEPROM not
    // written, and the register stays marked unsettled.
    // Any comparison begun at start (settleAtStart) is ended first; while
    // it cannot end, a Quick settling compares the shift's receipts whole.
    bool settle(Depth depth);

    // At start: as settle(Compare), but the comparison of the shift's
    // receipts with the EEPROM is only begun: their short records are read
    // in steps (compareStep) between the register's tasks and compared with
    // the EEPROM's counts and sums as they stood here. For an open shift,
    // receipts made meanwhile add to the EEPROM as usual; a difference found
    // at the end rebuilds the shift from the archive, those receipts with
    // it. For a closed shift, the next shift may be opened meanwhile (by a
    // receipt, or on its own): a difference found at the end repairs the
    // drawer and gross totals it began with and rebuilds it. What reads the
    // totals or the drawer ends the comparison first (finishCompare).
    bool settleAtStart();
    // One step of the comparison begun at start: short records read for
    // about `budgetMs`; true while some are left. At the end the shift is
    // settled as settle(Compare) settles it.
    bool compareStep(int budgetMs);
    // The comparison begun at start, to its end (nothing when none is under way).
    void finishCompare();
    // Whether a comparison begun at start is under way for the register.
    static bool comparing(const QString& key);
    // Whether the comparison the start owes the register has not ended:
    // under way, or not begun again after the board came back. Until it
    // ends, settle() compares the shift's receipts whole at any depth.
    static bool compareOwed(const QString& key);

    // Whether a register's totals are known to disagree with the archive
    // or could not be settled (process-wide, per register key).
    static bool unsettled(const QString& key);
    static void setUnsettled(const QString& key, bool value);

    // Receipt kind (1, 2, 4, 5, 7, 9) of an archived document of the type
    // with the settlement sign (1054); 0 for documents that are no receipts.
    static quint8 kindOf(quint16 docType, quint8 sign);

    struct Begun;

private:
    bool settleAt(Depth depth);
    bool begin(quint32 opening, quint32 last, quint16 shift, bool closed);
    bool conclude(const Begun& begun);
    // The end of a comparison of a shift closed at the start after the next
    // shift was opened: the drawer and gross totals that opening carried
    // over are repaired from the archive when the closed shift's totals
    // were wrong (the next shift rebuilt on them); then the next shift is
    // settled as a Quick settling does (all its receipts compared when the
    // board was lost meanwhile).
    bool concludeCarried(const Begun& begun, quint32 last, quint32 counted, bool underWay);
    // Logs a register left unsettled; the result as given.
    bool settled(bool done);
    // The shift's opening document (0: no shift since the registration); false on a read failure.
    bool findOpening(quint32 last, quint16 shift, bool open, quint16 receipts, quint32 hint, quint32& opening);
    // Whether the short records of the shift agree with the EEPROM's counts and sums.
    bool shortRecordsAgree(quint32 opening, quint32 last, bool& agree);
    // Adds the receipts' short records from document `next` on, up to
    // `last` or a shift closing, to counts and sums, for about `budgetMs`
    // (all when negative); `next` is left at the first not read (past `last`
    // at the end). False when a document cannot be read.
    bool addShortRecords(quint32& next, quint32 last, quint16 (&counts)[6], quint64 (&sums)[6], qint64 budgetMs);
    static bool totalsAgree(const quint16 (&counts)[6], const quint64 (&sums)[6], const OperationTotals (&stored)[6]);
    bool rebuild(quint32 opening, quint32 last, quint32 counted, bool pending);
    // Adds the receipts among the documents `from` to `to` (up to a shift
    // closing) to `kinds`, their cash to `moves` in order and the last
    // receipt number to `lastCheck`; false when a document cannot be read.
    bool addDocuments(quint32 from, quint32 to, OperationTotals (&kinds)[6],
                      QList<QPair<quint8, brass::FixNumber>>& moves, quint16& lastCheck);
    // The receipts after the counted document added to the board's totals.
    bool addMissing(quint32 counted, quint32 last);
    // The board's totals of every kind, drawer, introductions and payouts.
    bool readBoard(OperationTotals (&stored)[6], brass::FixNumber& drawer, brass::FixNumber& introductions,
                   brass::FixNumber& payouts);
    // The shift's starting values: as the board recorded them at the
    // opening (`known`); else what it holds, less this shift's own account
    // when `boardHasShift`.
    ShiftBase shiftBase(quint32 opening, bool boardHasShift, const OperationTotals (&stored)[6],
                        const brass::FixNumber& drawer, const brass::FixNumber& introductions,
                        const brass::FixNumber& payouts, bool& known);
    // The same worked back from the board's values, the recorded ones aside.
    static ShiftBase workedBack(quint32 opening, bool boardHasShift, const OperationTotals (&stored)[6],
                                const brass::FixNumber& drawer, const brass::FixNumber& introductions,
                                const brass::FixNumber& payouts);

    FsWorker* m_worker;
    QString m_key;
    pellan::CycleData* m_cycleData;
    bool m_inSteps = false;
};
