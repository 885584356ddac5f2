#pragma once

#include "records/cashier.h"
#include "numbers/fixnumber.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>
#include <QVariantMap>

// The state of one register that any thread may read without talking to
// its hardware: the mode byte (mode in the high nibble, submode in the low
// one), the cashier under whom the mode was entered, cached EEPROM texts
// and flag words. A value type; the process-wide registry keeps one per
// register key, and the setters write through to it.
class FrState
{
public:
    enum Mode : quint8 { Select = 0, RegMode = 1, XMode = 2, ZMode = 3, FsMode = 6 };

    enum Flag : quint32 {
        Fiscalised = 0x01,
        CycleOpen = 0x02,
        AlwaysSet = 0x08,
        AlwaysClear = 0x20,
        FsFiscalPhase = 0x40
    };

    FrState() = default;

    // A copy of the registered state, or a default state; its key is the one asked for.
    static FrState current(const QString& key);
    // Registers a copy of the state under the key.
    static void store(const QString& key, const FrState& state);

    quint8 modeByte() const { return m_modeByte; }
    Mode mode() const { return Mode(m_modeByte >> 4); }
    quint8 subMode() const { return m_modeByte & 0x0F; }
    quint32 shortFlags() const { return (m_shortFlags & ~quint32(0x18)) | 0x03; }
    // The stored word with the fiscalised, shift-open and fiscal-phase bits
    // computed afresh from the stored storage status and the EEPROM. With
    // `known`, false when an EEPROM read they need failed (the word then
    // says neither registered nor a shift open, which it did not read).
    quint32 flags(bool* known = nullptr) const;
    // The cashier when a cashier mode (1 to 4, submode not 1) is in force,
    // else the default cashier.
    Cashier activeCashier() const;
    QString key() const { return m_key; }
    void setKey(const QString& key) { m_key = key; }
    qint64 serial();
    quint16 modelCode() const;
    QString modelName() const;
    QString version() const;
    QDateTime currentDateTime() const;
    QDate date() const { return currentDateTime().date(); }
    QTime time() const { return currentDateTime().time(); }
    int offsetFromUtc() const { return currentDateTime().offsetFromUtc(); }
    void updateTimeOffset() {}

    void setModeByte(quint8 byte, const QString& key);
    void setMode(Mode mode, const QString& key);
    void setCashier(const Cashier& cashier, const QString& key);
    void setShortFlags(quint32 word, const QString& key);
    void setFlags(quint32 word, const QString& key);

    bool operator==(const FrState& other) const;
    bool operator!=(const FrState& other) const { return !(*this == other); }

private:
    enum class Member { ModeByte, Cashier, ShortFlags, Flags };
    enum class TextCache { ModelName, ModelCode, Version };
    void writeThrough(Member member, const QString& key) const;
    QString cachedText(TextCache which) const;

    quint8 m_modeByte = 0;
    quint32 m_shortFlags = 0;
    quint32 m_flags = 0;
    Cashier m_cashier;
    QString m_key;
    QString m_modelName;
    QString m_modelCode;
    QString m_version;
    qint64 m_serial = -1;
};

// Status values of a register for the status maps; each reads what it
// needs afresh (EEPROM, stored storage status or shift totals).
quint8 cashBoxNumber(const QString& key);
int lastOfdError(const QString& key);
QVariantMap cashboxVersion(const QString& key);
QString ipAddresses(const QString& key);
QDate cashboxFsExpiration(const QString& key);
QString cashboxFsNumber(const QString& key);
QDateTime cashboxFirstUnsentDt(const QString& key);
quint16 cashboxOfflineDocs(const QString& key);
qint64 cashboxSerial(const QString& key);
quint16 lastClosedCycleNumber(const QString& key);
QDateTime cashboxDateTime(const QString& key);
quint16 cashboxPayoutsCount(const QString& key);
quint16 cashboxIntroductionsCount(const QString& key);
brass::FixNumber cashboxCash(const QString& key);
brass::FixNumber cashboxPayoutsSum(const QString& key);
brass::FixNumber cashboxIntroductionsSum(const QString& key);
QVariantMap cashboxRegDate(const QString& key);
QVariantMap fsRegistrationsInfo(const QString& key);
QVariantMap printerInfo(const QString& key);
QVariantMap cycleInfo(const QString& key);
brass::FixNumber cycleTotalSum(const QString& key, quint8 type, quint16& code);
brass::FixNumber cycleSum1(const QString& key, quint8 type, quint16& code);
quint16 cycleOrderCorrectionsCount(const QString& key, quint8 type, quint16& code);
quint16 cycleSelfCorrectionsCount(const QString& key, quint8 type, quint16& code);
brass::FixNumber cycleCashSum(const QString& key, quint8 type, quint8 read, quint16& code);
