#pragma once

#include "workers/abstractworker.h"
#include "numbers/fixnumber.h"

#include "fiscalstorageanswer.h"
#include "fiscalstoragecmd.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

#include <functional>

class QTimer;
class FsWorkerPrivate;

namespace pellan {
class FsStatus;
class FiscalDocPropertyBase;
}

// Command layer of one register's fiscal storage module. Every operation
// sends one storage command (or a short fixed sequence) synchronously on the
// calling thread and reports success with the storage's answer code, 7Fh
// when no answer was obtained. The last storage status of the register is
// kept in the process-wide status registry.
class FsWorker : public brass::AbstractWorker
{
    Q_OBJECT
public:
    static constexpr quint8 FS_ADDRESS = 2;
    static constexpr int DEFAULT_READ_TIMEOUT = 2000;
    static constexpr int DEFAULT_WRITE_TIMEOUT = 1000;
    static constexpr int LONG_READ_TIMEOUT = 10000;
    static constexpr int ARCHIVE_READ_TIMEOUT = 20000;
    static constexpr int RETRY_INTERVAL = 15000;

    explicit FsWorker(const QString& key);
    ~FsWorker() override;

    QString key() const;
    // The stop of the register threads begins (true) or ends: meanwhile a
    // command's answer is waited for at most a second, and once one has not
    // come no further command is sent to any storage (stopStalled), so that
    // a storage that stalls does not hold the stop for its read time-outs.
    // The command's outcome stays unknown, for the next start. Any thread.
    static void setStopping(bool stopping);
    static bool stopStalled();
    bool isFsConnected();
    bool exchange(const pellan::FiscalStorageCmd& cmd, pellan::FiscalStorageAnswer& answer,
                  int readTimeout = DEFAULT_READ_TIMEOUT, int writeTimeout = DEFAULT_WRITE_TIMEOUT);
    // How many command frames the storage has taken whole (acknowledged on
    // the bus): a command whose frame it never took was not carried out.
    quint64 framesTaken() const;

    bool readFsInfo();
    // The status as readFsInfo reads it, or, when a whole read that
    // succeeded began after `askedAtNs` (FiscTask::madeAtNs), as that read
    // left it.
    bool readFsInfoSince(qint64 askedAtNs);
    bool updateFsStatus(pellan::FsStatus& status);
    bool readFsStatus(pellan::FiscalStorageAnswer& answer);
    bool readFsVersion(pellan::FiscalStorageAnswer& answer);
    bool readFsLifeTime(pellan::FiscalStorageAnswer& answer);
    bool readFsNumber(pellan::FiscalStorageAnswer& answer);

    bool sendDocumentData(const QByteArray& tlv, quint8& code);
    bool beginRegistration(pellan::FiscalisationType type, quint8& code);
    bool makeRegistrationReport(const QDateTime& dt, const QString& inn, const QString& regNumber,
                                quint8 taxes, quint8 modeFlags, pellan::FiscalStorageAnswer& answer);
    bool makeReRegistrationReport(const QDateTime& dt, const QString& inn, const QString& regNumber,
                                  quint8 taxes, quint8 modeFlags, quint8 reason, pellan::FiscalStorageAnswer& answer);
    bool cancelDocument(quint8& code);
    bool readOfdExchangeStatus(pellan::FiscalStorageAnswer& answer);
    bool setOfdConnectionState(quint8 state);
    bool cancelOfdMessageRead();
    bool readOfdMessage(QByteArray& message);
    bool sendOfdReceipt(const QByteArray& receipt, pellan::FiscalStorageAnswer& answer);
    bool readCurrentCycleData(bool& opened, quint16& cycleNumber, quint16& checkNumber, quint8& code);
    bool beginCycleOpen(const QDateTime& dt, quint8& code);
    bool finishCycleOpen(quint8& code, quint16& cycleNumber, quint32& docNumber, quint32& fiscalSign);
    bool beginCycleClose(const QDateTime& dt, quint8& code);
    bool finishCycleClose(quint8& code, quint16& cycleNumber, quint32& docNumber, quint32& fiscalSign);
    bool beginCheck(const QDateTime& dt, quint8& code);
    bool makeCheck(const QDateTime& dt, quint8 operationType, const brass::FixNumber& total, quint8& code,
                   quint16& checkNumber, quint32& docNumber, quint32& fiscalSign);
    bool beginCorrectionCheck(const QDateTime& dt, quint8& code);
    bool beginCalcReport(const QDateTime& dt, quint8& code);
    bool makeCalcReport(quint8& code, quint32 count, QDate& date, quint32& docNumber, quint32& fiscalSign);
    bool beginFsClose(quint8& code);
    bool finishFsClose(const QDateTime& dt, const QString& regNumber, quint32& docNumber, quint32& fiscalSign, quint8& code);
    bool findDocument(quint32 docNumber, quint8& docType, bool& receiptReceived, pellan::FiscalStorageAnswer& answer);
    bool readDocumentReceipt(quint32 docNumber, QDateTime& dt, QByteArray& sign, pellan::FiscalStorageAnswer& answer);
    bool readUnconfirmedCount(quint16& count, pellan::FiscalStorageAnswer& answer);
    bool readFiscalisationResult(pellan::FiscalStorageAnswer& answer, const quint8* index = nullptr);
    bool readFiscalisationParam(pellan::FiscalStorageAnswer& answer, quint16 tag, const quint8* index = nullptr);
    bool readDocumentTlv(quint32 docNumber, quint16& docType,
                         QList<QSharedPointer<pellan::FiscalDocPropertyBase>>& properties, quint8& code, int utcOffset);
    bool readDocumentTlvRaw(quint32 docNumber, quint16& docType, QMap<quint16, QByteArray>& tlvs, quint8& code, int utcOffset);
    bool resetFs();

signals:
    void fsStatusChanged(QString key);

public slots:
    void restart();

protected:
    bool doStart() override;
    bool doStop() override;

private:
    // Asks the storage for one part of its status (`parse` reads it from the
    // answer over the kept status) and keeps the result; listeners hear of a
    // change when `notify` is set. `status` ends as the kept status (as it
    // stood before the exchange, or after it with `takeAfterExchange`) with
    // what could be read over it.
    bool refreshStatus(const pellan::FiscalStorageCmd& cmd, pellan::FiscalStorageAnswer& answer,
                       quint8 (pellan::FiscalStorageAnswer::*parse)(pellan::FsStatus&) const,
                       pellan::FsStatus& status, bool notify, bool takeAfterExchange = false);
    // Keeps the status and tells listeners when it differs from `previous`.
    void storeStatus(const pellan::FsStatus& status, const pellan::FsStatus& previous);
    // Exchange with a 5-byte date-time as the data; true on code 00h (and
    // on 20h when acceptWarning20 is set).
    bool dateCommand(pellan::FsCmdCode cmd, const QDateTime& dt, quint8& code, bool accept20);
    bool simpleCommand(pellan::FsCmdCode cmd, const QByteArray& data, quint8& code, int readTimeout = DEFAULT_READ_TIMEOUT);
    bool finishCycle(pellan::FsCmdCode cmd, quint8& code, quint16& cycleNumber, quint32& docNumber, quint32& fiscalSign);
    bool registrationReport(const QDateTime& dt, const QString& inn, const QString& regNumber, quint8 taxes,
                            quint8 modeFlags, const quint8* reason, pellan::FiscalStorageAnswer& answer);
    // Opens a document of the archive for reading (45h) and reads its type.
    bool openArchiveDocument(quint32 docNumber, quint16& docType, quint8& code);
    // Opens the document and reads its tags (46h) until the storage has no
    // more, handing every answer to `take`. When `take` refuses one, the
    // read fails with the wrong-parameters code and what was taken stays;
    // when the storage ends with any answer but "no requested data", the
    // read fails with its code, the document type is 0 and `drop` forgets
    // what was taken.
    bool readArchiveTags(quint32 docNumber, quint16& docType, quint8& code,
                         const std::function<bool(pellan::FSAnswerCode, const QByteArray&)>& take,
                         const std::function<void()>& drop);

    FsWorkerPrivate* d;
    QPointer<QTimer> m_retryTimer;
};
