#pragma once

#include "numbers/fixnumber.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QtGlobal>

class SyncEeprom;
class OperationTotals;

namespace pellan {
class RegData;
class CycleData;
}

// Number of one of the 41 registers of the board EEPROM.
typedef quint8 EepromRegisterId;

enum EepromRegisterError : quint8 {
    EepromNoError = 0,
    EepromReadError = 1,   // the EEPROM is absent or the read failed
    EepromWriteError = 2,  // the EEPROM is absent or the write failed
    EepromValueError = 3,  // the value does not fit its register
    EepromRangeError = 4   // bad width, a range beyond the EEPROM, or a kind without a slot
};

struct EepromRegisterPlace
{
    quint16 offset = 0;
    quint16 size = 0;
};

namespace eepromreg {
enum : EepromRegisterId {
    IdentityShort = 0, FormatVersion = 1, UserName = 2, UserInn = 3, Taxes = 4, RegNumber = 5,
    CashboxFlags = 6, BoxId = 7, AgentFlags = 8, Cashier = 9, CashierInn = 10, PaymentAddress = 11,
    PaymentPlace = 12, OfdInn = 13, OfdName = 14, FsNumber = 15, RegDate = 16, CycleNumber = 17,
    CycleFlags = 18, CycleOpened = 19, CycleClosed = 20, Totals = 21, LastCheckNumber = 22,
    LastDocNumber = 23, IntroductionsSum = 24, PayoutsSum = 25, IntroductionsCount = 26,
    PayoutsCount = 27, CorrectionTotals = 28, Cash = 29, FnsSite = 30, UserEMail = 31,
    RegDocRef = 32, Model = 33, Version = 34, ModelName = 35, IdentityLong = 36, Locator = 37,
    TotalsPending = 38, TotalsCounted = 39, TotalsBase = 40
};
}

// What a shift began with: the number of its opening document, the cash in
// the drawer and the gross totals of the receipt kinds 1, 2, 4, 5, 7, 9 (in
// this order) carried over from the shift before.
struct ShiftBase
{
    bool valid = false;
    quint32 openingDoc = 0;
    brass::FixNumber drawer = brass::FixNumber(100);
    brass::FixNumber gross[6] = { brass::FixNumber(100), brass::FixNumber(100), brass::FixNumber(100),
                                  brass::FixNumber(100), brass::FixNumber(100), brass::FixNumber(100) };
};

// The fixed register table: id -> offset and size; an unknown id gives 0/0.
class EepromRegisterMap
{
public:
    static EepromRegisterPlace place(EepromRegisterId id);
    static const QHash<EepromRegisterId, EepromRegisterPlace>& table();
    // Registers 22, 23 and 29 (last receipt number, last document number,
    // cash) and the totals ledger (38, 39), side by side within one page:
    // every receipt changes them, so the check at the start of a register
    // task (SyncEeprom::TaskScope) reads them.
    static EepromRegisterPlace documentCounters();
};

// Typed access to the registers of one board's EEPROM. Each accessor opens
// the EEPROM for the call unless the caller passes an open SyncEeprom.
class EepromRegisters
{
public:
    explicit EepromRegisters(const QString& key);
    ~EepromRegisters();

    QString key() const { return m_key; }

    EepromRegisterError writeNumber(quint16 offset, quint8 width, const brass::FixNumber& value, SyncEeprom* eeprom = nullptr);
    EepromRegisterError readNumber(quint16 offset, quint8 width, brass::FixNumber& value, SyncEeprom* eeprom = nullptr);
    static EepromRegisterError writeString(quint16 offset, quint16 width, const QString& text, SyncEeprom* eeprom);
    static EepromRegisterError readString(quint16 offset, quint16 width, QString& text, SyncEeprom* eeprom);

    EepromRegisterError getFormatVersion(quint8& out, SyncEeprom* e = nullptr);
    EepromRegisterError setFormatVersion(quint8 value, SyncEeprom* e = nullptr);
    EepromRegisterError getUserName(QString& out, SyncEeprom* e = nullptr);
    EepromRegisterError setUserName(const QString& value, SyncEeprom* e = nullptr);
    EepromRegisterError getUserInn(QString& out, SyncEeprom* e = nullptr);
    EepromRegisterError setUserInn(const QString& value, SyncEeprom* e = nullptr);
    EepromRegisterError getTaxes(quint8& out, SyncEeprom* e = nullptr);
    EepromRegisterError setTaxes(quint8 value, SyncEeprom* e = nullptr);
    EepromRegisterError getRegNumber(QString& out, SyncEeprom* e = nullptr);
    EepromRegisterError setRegNumber(const QString& value, SyncEeprom* e = nullptr);
    EepromRegisterError getCashboxFlags(quint16& out, SyncEeprom* e = nullptr);
    EepromRegisterError setCashboxFlags(quint16 value, SyncEeprom* e = nullptr);
    EepromRegisterError getBoxId(QString& out, SyncEeprom* e = nullptr);
    EepromRegisterError setBoxId(const QString& value, SyncEeprom* e = nullptr);
    EepromRegisterError getAgentFlags(quint8& out, SyncEeprom* e = nullptr);
    EepromRegisterError setAgentFlags(quint8 value, SyncEeprom* e = nullptr);
    EepromRegisterError getCashier(QString& out, SyncEeprom* e = nullptr);
    EepromRegisterError setCashier(const QString& value, SyncEeprom* e = nullptr);
    EepromRegisterError getCashierInn(QString& out, SyncEeprom* e = nullptr);
    EepromRegisterError setCashierInn(const QString& value, SyncEeprom* e = nullptr);
    EepromRegisterError getPaymentAddress(QString& out, SyncEeprom* e = nullptr);
    EepromRegisterError setPaymentAddress(const QString& value, SyncEeprom* e = nullptr);
    EepromRegisterError getPaymentPlace(QString& out, SyncEeprom* e = nullptr);
    EepromRegisterError setPaymentPlace(const QString& value, SyncEeprom* e = nullptr);
    EepromRegisterError getOfdInn(QString& out, SyncEeprom* e = nullptr);
    EepromRegisterError setOfdInn(const QString& value, SyncEeprom* e = nullptr);
    EepromRegisterError getOfdName(QString& out, SyncEeprom* e = nullptr);
    EepromRegisterError setOfdName(const QString& value, SyncEeprom* e = nullptr);
    EepromRegisterError getFsNumber(QString& out, SyncEeprom* e = nullptr);
    EepromRegisterError setFsNumber(const QString& value, SyncEeprom* e = nullptr);
    EepromRegisterError getRegDate(QDate& out, SyncEeprom* e = nullptr);
    EepromRegisterError setRegDate(const QDate& value, SyncEeprom* e = nullptr);
    EepromRegisterError getCycleNumber(quint16& out, SyncEeprom* e = nullptr);
    EepromRegisterError getCycleFlags(int& out, SyncEeprom* e = nullptr);
    EepromRegisterError isCycleOpen(bool& out, SyncEeprom* e = nullptr);
    EepromRegisterError getCycleOpened(QDateTime& out, SyncEeprom* e = nullptr);
    EepromRegisterError getLastCheckNumber(quint16& out, SyncEeprom* e = nullptr);
    EepromRegisterError setLastCheckNumber(quint16 value, SyncEeprom* e = nullptr);
    EepromRegisterError getLastDocNumber(qint32& out, SyncEeprom* e = nullptr);
    EepromRegisterError setLastDocNumber(qint32 value, SyncEeprom* e = nullptr);
    EepromRegisterError getIntroductionsSum(brass::FixNumber& out, SyncEeprom* e = nullptr);
    EepromRegisterError setIntroductionsSum(const brass::FixNumber& value, SyncEeprom* e = nullptr);
    EepromRegisterError getPayoutsSum(brass::FixNumber& out, SyncEeprom* e = nullptr);
    EepromRegisterError setPayoutsSum(const brass::FixNumber& value, SyncEeprom* e = nullptr);
    EepromRegisterError getIntroductionsCount(quint16& out, SyncEeprom* e = nullptr);
    EepromRegisterError setIntroductionsCount(quint16 value, SyncEeprom* e = nullptr);
    EepromRegisterError getPayoutsCount(quint16& out, SyncEeprom* e = nullptr);
    EepromRegisterError setPayoutsCount(quint16 value, SyncEeprom* e = nullptr);
    EepromRegisterError getCash(brass::FixNumber& out, SyncEeprom* e = nullptr);
    EepromRegisterError setCash(const brass::FixNumber& value, SyncEeprom* e = nullptr);
    EepromRegisterError getFnsSite(QString& out, SyncEeprom* e = nullptr);
    EepromRegisterError setFnsSite(const QString& value, SyncEeprom* e = nullptr);
    EepromRegisterError getUserEMail(QString& out, SyncEeprom* e = nullptr);
    EepromRegisterError setUserEMail(const QString& value, SyncEeprom* e = nullptr);
    EepromRegisterError getRegDocRef(qint16& flags, qint32& number, SyncEeprom* e = nullptr);
    // Register 32: a flag word and a storage document number, both
    // big-endian, the rest FFh; tells the next start which registration
    // document the board's registration data must be rebuilt from.
    EepromRegisterError setRegDocRef(quint16 flags, quint32 number, SyncEeprom* e = nullptr);
    EepromRegisterError clearRegDocRef(SyncEeprom* e = nullptr);
    QString getModel(SyncEeprom* e = nullptr);
    QString getVersion(SyncEeprom* e = nullptr);
    QString getModelName(SyncEeprom* e = nullptr);

    // Place of the identity record named by the locator (register 37), or
    // the short record at 0FF0h when the locator is not sound.
    EepromRegisterError readKeyLocator(quint16& address, quint16& length, SyncEeprom* e = nullptr);
    // The board serial: -1 read error, -2 check value mismatch, 0 no record.
    qint64 readSerial(SyncEeprom* e);
    qint64 getSerial();
    static quint32 checksum(quint64 serial);

    // The totals ledger (registers 38 and 39, bytes the older layout left
    // free, so an older board reads as "nothing known"): the document whose
    // totals update is under way (NO_DOCUMENT: none) and the last document
    // the shift totals and the drawer hold (NO_DOCUMENT: not known).
    static constexpr quint32 NO_DOCUMENT = 0xFFFFFFFFu;
    EepromRegisterError getTotalsLedger(quint32& pending, quint32& counted, SyncEeprom* e = nullptr);
    EepromRegisterError setTotalsPending(quint32 docNumber, SyncEeprom* e = nullptr);
    // Ends an update: the document both pending and counted, in one write
    // (a pending document equal to the counted one is a finished update),
    // so that a write cut anywhere leaves the two different and the update
    // known as unfinished.
    EepromRegisterError setTotalsCounted(quint32 docNumber, SyncEeprom* e = nullptr);
    // Ends a document's totals update in one page write: the last receipt
    // and document numbers (registers 22, 23), the drawer (29) when given,
    // and the ledger as setTotalsCounted leaves it; the byte between them
    // is written as it stands. The chip takes the bytes in address order,
    // the counted document last, so a write cut short leaves the update
    // known as unfinished.
    EepromRegisterError finishDocument(quint16 checkNumber, quint32 docNumber, const brass::FixNumber* drawer,
                                       SyncEeprom* e = nullptr);
    // Whether the ledger shows an update begun and not finished.
    static bool updateUnderWay(quint32 pending, quint32 counted)
    {
        return pending != NO_DOCUMENT && pending != counted;
    }
    // Register 40: what the shift began with (continuing values carried
    // over from the shift before); false in `valid` when it was never
    // written or does not pass its check byte (a torn write).
    EepromRegisterError getShiftBase(ShiftBase& base, SyncEeprom* e = nullptr);
    EepromRegisterError setShiftBase(const ShiftBase& base, SyncEeprom* e = nullptr);

    EepromRegisterError readTotals(quint8 type, OperationTotals& totals, SyncEeprom* e = nullptr);
    EepromRegisterError writeTotals(const OperationTotals& totals, SyncEeprom* e = nullptr);

    EepromRegisterError getRegData(pellan::RegData& data);
    EepromRegisterError setRegData(const pellan::RegData& data);
    EepromRegisterError getCycleData(pellan::CycleData& data);
    EepromRegisterError setCycleData(const pellan::CycleData& data);

private:
    EepromRegisterError readText(EepromRegisterId id, QString& out, SyncEeprom* e);
    EepromRegisterError writeText(EepromRegisterId id, const QString& value, SyncEeprom* e);
    EepromRegisterError readByteReg(EepromRegisterId id, quint8& out, quint8 erased, SyncEeprom* e);
    EepromRegisterError writeByteReg(EepromRegisterId id, quint8 value, SyncEeprom* e);
    EepromRegisterError readU16Reg(EepromRegisterId id, quint16& out, quint16 erased, SyncEeprom* e);
    EepromRegisterError writeU16Reg(EepromRegisterId id, quint16 value, SyncEeprom* e);
    EepromRegisterError readTime(EepromRegisterId id, QDateTime& out, SyncEeprom* e);
    EepromRegisterError readAmount(EepromRegisterId id, brass::FixNumber& out, SyncEeprom* e);
    EepromRegisterError writeAmount(EepromRegisterId id, const brass::FixNumber& value, SyncEeprom* e);

    QString m_key;
};
