#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

// The short fixed-layout record the storage module gives for a document it
// finds by number (40h), decoded into a typed value; the registration kinds
// can also come in the order of the fiscalisation-result answer (43h), which
// puts the document number and fiscal sign last. Numbers are little-endian;
// every record begins with its 5-byte date-time.
class FsArchiveReportBase
{
public:
    FsArchiveReportBase() = default;
    virtual ~FsArchiveReportBase();

    // Decodes a 40h answer's data (type byte, receipt flag, record) into the
    // kind of `type`; with `resultLayout` (types 1 and 11) the data is a
    // fiscalisation-result record whole and `receipt` stands. Null for a
    // type outside the family, data that does not match the type, or a
    // record that does not decode.
    static QSharedPointer<FsArchiveReportBase> create(quint8 type, bool receipt, const QByteArray& data,
                                                      const QStringList& texts, bool resultLayout);

    virtual quint16 cycleNumber() const { return 0; }

    QByteArray rawData() const { return m_rawData; }
    quint8 type() const { return m_type; }
    bool receiptReceived() const { return m_receipt; }
    QDateTime dt() const { return m_dt; }
    quint32 docNumber() const { return m_docNumber; }
    QStringList texts() const { return m_texts; }
    bool resultLayout() const { return m_resultLayout; }

    // Base fields only.
    bool operator==(const FsArchiveReportBase& other) const;
    bool operator!=(const FsArchiveReportBase& other) const { return !(*this == other); }

protected:
    virtual bool parse(const QByteArray& record) = 0;
    // Date-time of bytes 0-4 and the document number of bytes 5-8.
    bool parseHead(const QByteArray& record, int size);
    static QString text(const QByteArray& record, int offset, int size);

    QByteArray m_rawData;
    quint8 m_type = 0;
    bool m_receipt = false;
    QDateTime m_dt;
    quint32 m_docNumber = 0;
    QStringList m_texts;
    bool m_resultLayout = false;
};

class FsArchiveRegReport : public FsArchiveReportBase
{
public:
    quint32 fiscalSign() const { return m_fiscalSign; }
    QString userInn() const { return m_userInn; }
    QString regNumber() const { return m_regNumber; }
    quint8 taxes() const { return m_taxes; }
    quint8 workMode() const { return m_workMode; }

protected:
    bool parse(const QByteArray& record) override;

    quint32 m_fiscalSign = 0;
    QString m_userInn;
    QString m_regNumber;
    quint8 m_taxes = 0;
    quint8 m_workMode = 0;
};

class FsArchiveReRegReport : public FsArchiveRegReport
{
public:
    quint8 reason() const { return m_reason; }

protected:
    bool parse(const QByteArray& record) override;

    quint8 m_reason = 0;
};

class FsArchiveCloseReport : public FsArchiveReportBase
{
public:
    quint32 fiscalSign() const { return m_fiscalSign; }
    QString userInn() const { return m_userInn; }
    QString regNumber() const { return m_regNumber; }

protected:
    bool parse(const QByteArray& record) override;

    quint32 m_fiscalSign = 0;
    QString m_userInn;
    QString m_regNumber;
};

class FsArchiveReportCheck : public FsArchiveReportBase
{
public:
    FsArchiveReportCheck(bool correction, bool bso) : m_correction(correction), m_bso(bso) {}
    bool isCorrection() const { return m_correction; }
    bool isBso() const { return m_bso; }
    quint32 fiscalSign() const { return m_fiscalSign; }
    quint8 operationType() const { return m_operationType; }
    quint64 total() const { return m_total; }

protected:
    bool parse(const QByteArray& record) override;

    bool m_correction = false;
    bool m_bso = false;
    quint32 m_fiscalSign = 0;
    quint8 m_operationType = 0;
    quint64 m_total = 0;
};

class FsArchiveReportCycleOpen : public FsArchiveReportBase
{
public:
    quint16 cycleNumber() const override { return m_cycleNumber; }
    quint32 fiscalSign() const { return m_fiscalSign; }

protected:
    bool parse(const QByteArray& record) override;

    quint32 m_fiscalSign = 0;
    quint16 m_cycleNumber = 0;
};

class FsArchiveReportCycleClose : public FsArchiveReportCycleOpen
{
};

class FsArchiveReportCycleState : public FsArchiveReportBase
{
public:
    quint32 fiscalSign() const { return m_fiscalSign; }
    quint32 unconfirmedCount() const { return m_unconfirmed; }
    QDateTime firstUnconfirmedDt() const { return m_firstUnconfirmed; }

protected:
    bool parse(const QByteArray& record) override;

    quint32 m_fiscalSign = 0;
    quint32 m_unconfirmed = 0;
    QDateTime m_firstUnconfirmed;
};
