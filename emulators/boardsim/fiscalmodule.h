#pragma once

#include "i2cslave.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

// Simulated fiscal storage module on the I2C bus. One write transaction
// carries a whole command frame; while the command executes the module does
// not acknowledge its address; afterwards every read transaction returns the
// answer frame from its first byte (zero-padded when the read is longer)
// until the next command.
//
// Frames: 04h, length (u16 LE, code plus data), code, data, CRC-16/CCITT-FALSE
// (u16 LE) over length, code and data. Answers use the same frame with the
// answer code in bits 0-6 of the code byte and the warning flag in bit 7.
//
// The module keeps its life phase, the open document, the shift, the
// document archive with the tags it adds itself, the registrations and the
// queue of documents for the operator in its state folder.
class FiscalModule : public I2cSlave
{
public:
    struct Options {
        QByteArray operatorKey;
        QString fsNumber;
    };

    // Timing of command execution, shared by all modules of a simulator.
    struct Timing {
        int signingMs = 0; // commands that make a document
        int otherMs = 0;   // every other command
    };

    bool open(const QString& folder, const Options& options, QString* error);
    // A new module takes this one's place in the board: the old module's
    // files move to the folder `aside`, and a fresh module numbered
    // `options.fsNumber` (ready for fiscalisation, empty archive) starts.
    bool replace(const QString& aside, const Options& options, QString* error);

    bool begin(bool read) override;
    void writeBytes(const QByteArray& data) override;
    QByteArray readBytes(int count) override;
    void stop() override;

    // Runs one command frame and returns the answer frame (no bus timing).
    QByteArray execute(const QByteArray& frame);

    void setTiming(const Timing* timing) { m_timing = timing; }

    // Fault knobs; none of them is persisted.
    void forceAnswer(quint8 command, quint8 code, int times);
    void setWarning(bool on) { m_warning = on; }
    void setSlow(quint8 command, int ms) { m_slowMs[command] = ms; }
    // The next `times` such commands each execute this long (a stall of a
    // busy storage), the ones after at their usual pace.
    void setStall(quint8 command, int ms, int times) { m_stalls[command] = Stall{ms, times}; }
    // busy on|off: over 20000 unsent documents reported or not; a number
    // adds that many unsent documents to the exchange state.
    void setBusy(bool on) { m_extraUnsent = on ? 20001 : 0; }
    void setExtraUnsent(quint32 count) { m_extraUnsent = count; }
    void setExpired(bool on) { m_expired = on; }
    // ends <days>|off: the lifetime says it ends that many days from today
    // (under 30 raises the lifetime warning); off: its own end date again.
    void setEndsInDays(int days) { m_endsOverride = days < 0 ? QDate() : QDate::currentDate().addDays(days); }
    // unsent-age <days>|off: the oldest document waiting for the operator is
    // said (in the exchange state) to have been made that many days ago, at
    // its own time of day; past kOfdWaitDays the OFD warning (0x08) is set.
    // off: its own date again.
    void setUnsentAgeDays(int days) { m_unsentAgeDays = days; }
    // shift-back <hours>|off: the open shift is said to have opened that
    // many hours before its own opening (as if the time had passed with the
    // board away); its 24 hours are judged from then. It holds for that
    // shift only; off: its own opening time again. False when no shift is
    // open.
    bool setShiftBackHours(int hours);
    // Days the oldest unsent document may wait before the module raises the
    // OFD warning (0x08).
    static constexpr int kOfdWaitDays = 5;
    // Operator messages padded with zero bytes, or cut, to this size (0: as built).
    void setMessageSize(int bytes) { m_messageSize = bytes; }
    // Files a signed document of any type (e.g. an operator confirmation,
    // type 7, which no register command makes) as the next in the archive.
    bool plantDocument(quint8 type);
    void clearFaults();
    // The board is pulled out as the count-th next command of this code
    // arrives: the command is never run (taken by the board, see Board).
    void setUnplugAt(quint8 command, int count) { m_unplugAtCmd = command; m_unplugAtCount = count; }
    // The count-th next command of this code runs and is answered; once its
    // answer has been read the module acknowledges no address for ms (a
    // storage gone silent between two commands: the next is never taken).
    void setMuteAfter(quint8 command, int count, int ms)
    {
        m_muteCmd = command;
        m_muteCount = count;
        m_muteMs = ms;
        m_muteArmed = false;
    }
    bool takeUnplugRequest()
    {
        const bool requested = m_unplugRequested;
        m_unplugRequested = false;
        return requested;
    }

    QJsonObject describe() const;
    // The archived documents numbered from `from` on: number, type, time,
    // fiscal sign, operator confirmation and the stored properties (hex TLV).
    QJsonArray archiveFrom(quint32 from) const;
    QString fsNumber() const { return m_fsNumber; }
    // The code of the frame being written, else of the last frame run: the
    // board counts its bus transfers under it.
    quint8 currentCommand() const
    {
        return m_writing && m_command.size() > 3 ? quint8(m_command[3]) : m_lastCommand;
    }
    // Milliseconds the module has spent executing commands, by command code
    // (its share of a document's time on the bus, for the benchmarks' floor
    // figures).
    const QMap<quint8, quint64>& busyMsByCommand() const { return m_busyMs; }

    static quint16 crc16(const QByteArray& data);
    static QByteArray frame(quint8 code, const QByteArray& data);

private:
    struct Document {
        quint32 number = 0;
        quint8 type = 0;        // fiscal document type: 1, 2, 3, 4, 5, 6, 11, 21, 31, 41
        QDateTime dt;           // wall-clock time, whole minutes
        quint32 sign = 0;
        QByteArray record;      // the record that the document search returns
        QByteArray tlv;         // stored properties
        QByteArray resultRecord; // registrations: the fiscalisation-result record
        bool confirmed = false;
        QDateTime receiptDt;
        QByteArray receiptSign;
    };

    QByteArray answer(quint8 code, const QByteArray& data = QByteArray()) const;
    QByteArray run(quint8 cmd, const QByteArray& data);
    bool isSigning(quint8 cmd) const;

    QByteArray cmdBeginRegistration(const QByteArray& data);
    QByteArray cmdMakeRegistration(const QByteArray& data);
    QByteArray cmdBeginClose(const QByteArray& data);
    QByteArray cmdClose(const QByteArray& data);
    QByteArray cmdDocumentData(const QByteArray& data);
    QByteArray cmdBegin(quint8 cmd, const QByteArray& data);
    QByteArray cmdOpenShift();
    QByteArray cmdCloseShift();
    QByteArray cmdMakeReceipt(const QByteArray& data);
    QByteArray cmdSettlementsReport();
    QByteArray cmdExchangeState() const;
    QByteArray cmdMessageBegin();
    QByteArray cmdMessageBlock(const QByteArray& data);
    QByteArray cmdReceipt(const QByteArray& data);
    QByteArray cmdStatus() const;
    QByteArray cmdLifetime() const;
    // The end of the lifetime the module says now: the day before today once
    // ended, the "ends" knob's date, or its own.
    QDate expiresNow() const;
    QByteArray cmdVersion() const;
    QByteArray cmdFindDocument(const QByteArray& data) const;
    QByteArray cmdDocumentReceipt(const QByteArray& data) const;
    QByteArray cmdRegistrationResult(const QByteArray& data) const;
    QByteArray cmdRegistrationParam(const QByteArray& data) const;
    QByteArray cmdOpenTlvRead(const QByteArray& data);
    QByteArray cmdNextTlv();

    // Checks a document date-time against the last document; 0 when usable.
    quint8 checkDocTime(const QDateTime& dt) const;
    // Finishes the open document: numbers it, adds the module's tags, signs,
    // archives and queues it for the operator.
    // Tags in added replace any the register sent under the same tag; tags
    // in appended are stored beside those the register sent.
    Document& finishDocument(quint8 type, const QDateTime& dt, const QList<QPair<quint16, QByteArray>>& added,
                             const QList<QPair<quint16, QByteArray>>& appended = {});
    // User INN (1018) and registration number (1037) of the registration in
    // force, and its user name (1048), settlement address (1009) and place
    // (1187) where the open document has none of its own.
    QList<QPair<quint16, QByteArray>> registrationTags() const;
    // The warnings of the status answer as the flags 1050-1053 (set ones only).
    QList<QPair<quint16, QByteArray>> warningTags() const;
    quint8 warnings() const;
    // Days the signing keys remain usable (1213): up to the end of the lifetime.
    QPair<quint16, QByteArray> keyDaysTag() const;
    // Documents made since the opening of the current shift, the opening included.
    quint32 documentsInShift() const;
    const Document* findDoc(quint32 number) const;
    const Document* registration(int index) const; // 1-based; 0 = last
    bool strictForms() const;
    quint32 unsentCount() const;
    quint32 firstUnsent() const;
    // The date-time the exchange state gives for the oldest unsent document
    // (invalid when none waits): its own, or the unsent-age knob's.
    QDateTime firstUnsentDt() const;
    QByteArray containerFor(const Document& doc) const;
    // When the open shift opened as the module judges its 24 hours: its own
    // time, or the shift-back knob's.
    QDateTime shiftOpenedNow() const;

    void save();
    void appendArchive(const Document& doc);
    bool loadArchive(QString* error);
    void appendReceipt(const Document& doc);
    void loadReceipts();

    QString m_folder;
    QByteArray m_operatorKey;
    const Timing* m_timing = nullptr;

    // Persistent state.
    QString m_fsNumber;
    QByteArray m_secret;
    QDate m_expires;
    quint8 m_phase = 0x01;
    quint8 m_openDoc = 0;
    quint8 m_regType = 0;
    QDateTime m_openDt;
    QByteArray m_openTlv;
    bool m_shiftOpen = false;
    quint16 m_shiftNumber = 0;
    quint16 m_receiptNumber = 0;
    QDateTime m_shiftOpened;
    QDateTime m_lastDocDt;
    quint32 m_lastDocNumber = 0;
    QList<quint32> m_registrations;
    quint32 m_confirmedUpTo = 0;
    bool m_ofdConnected = false;

    // Volatile state.
    QList<Document> m_archive;
    bool m_messageReading = false;
    bool m_awaitingReceipt = false;
    QByteArray m_message;
    int m_messageSize = 0;
    // The blocks (offset, length) asked for since the message reading began.
    QJsonArray m_messageBlocks;
    quint32 m_messageDoc = 0;
    bool m_tlvReadOpen = false;
    quint32 m_tlvReadDoc = 0;
    int m_tlvReadPos = 0;

    // Bus side.
    QByteArray m_command;
    bool m_writing = false;
    QByteArray m_answer;

    // Faults.
    struct Forced {
        quint8 code = 0;
        int times = 0; // 0: until cleared
    };
    QHash<quint8, Forced> m_forced;
    QHash<quint8, int> m_slowMs;
    struct Stall {
        int ms = 0;
        int times = 0;
    };
    QHash<quint8, Stall> m_stalls;
    bool m_warning = false;
    quint32 m_extraUnsent = 0;
    // Commands run, by command code (for the benchmarks' cost figures).
    QMap<quint8, quint64> m_commandCounts;
    quint8 m_lastCommand = 0;
    QMap<quint8, quint64> m_busyMs;
    bool m_expired = false;
    QDate m_endsOverride; // the "ends" knob's date, invalid when unset
    int m_unsentAgeDays = -1; // the "unsent-age" knob's days, -1 when unset
    // The "shift-back" knob: the shift it holds for (0: unset) and the
    // opening time it gives that shift.
    quint16 m_shiftBackOf = 0;
    QDateTime m_shiftBackOpened;
    quint8 m_unplugAtCmd = 0;
    int m_unplugAtCount = 0;
    quint8 m_muteCmd = 0;
    int m_muteCount = 0;
    int m_muteMs = 0;
    bool m_muteArmed = false;
    bool m_unplugRequested = false;
};
