/*
 * Turns the short records of the storage archive into typed report objects. create() strips the
 * type byte and receipt flag, picks the class for the type, tells it which layout the data has and
 * lets its parse() read the fields at fixed offsets. Each parse() begins, directly or through its
 * parent class, with parseHead(), which checks the exact length and reads the date-time and
 * document number. The shared fields are filled in only after a successful parse, so a caller gets
 * a complete report or a null pointer.
 */
#include "processing/fsarchivereport.h"

#include <QtEndian>

namespace {

quint32 u32At(const QByteArray& b, int offset)
{
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(b.constData()) + offset);
}

quint16 u16At(const QByteArray& b, int offset)
{
    return qFromLittleEndian<quint16>(reinterpret_cast<const uchar*>(b.constData()) + offset);
}

QDateTime dateTimeAt(const QByteArray& b, int offset)
{
    // Five bytes hold year since 2000, month, day, hour and minute: 24, 3, 15, 10, 30 is 15 March
    // 2024, 10:30. There are no seconds, and an impossible date or time gives an invalid
    // QDateTime.
    const uchar* p = reinterpret_cast<const uchar*>(b.constData()) + offset;
    const QDate date(2000 + p[0], p[1], p[2]);
    const QTime time(p[3], p[4]);
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    return QDateTime(date, time);
}

const int REG_SIZE = 47;
const int REREG_SIZE = 48;
const int CLOSE_SIZE = 45;
const int CHECK_SIZE = 19;
const int CYCLE_SIZE = 15;
const int STATE_SIZE = 20;

} // namespace

FsArchiveReportBase::~FsArchiveReportBase() = default;

bool FsArchiveReportBase::operator==(const FsArchiveReportBase& other) const
{
    return m_rawData == other.m_rawData && m_type == other.m_type && m_receipt == other.m_receipt
           && m_dt == other.m_dt && m_docNumber == other.m_docNumber && m_texts == other.m_texts
           && m_resultLayout == other.m_resultLayout;
}

bool FsArchiveReportBase::parseHead(const QByteArray& record, int size)
{
    // The exact length is what makes the fixed offsets read afterwards valid; u32At and the other
    // readers check no bounds themselves.
    if (record.size() != size)
        return false;
    m_dt = dateTimeAt(record, 0);
    if (!m_dt.isValid())
        return false;
    m_docNumber = u32At(record, 5);
    return true;
}

QString FsArchiveReportBase::text(const QByteArray& record, int offset, int size)
{
    // The field has a fixed width, so the text ends at the first zero byte or at the full width,
    // and padding spaces are trimmed.
    QByteArray field = record.mid(offset, size);
    const int zero = field.indexOf('\0');
    if (zero >= 0)
        field.truncate(zero);
    return QString::fromLatin1(field).trimmed();
}

QSharedPointer<FsArchiveReportBase> FsArchiveReportBase::create(quint8 type, bool receipt, const QByteArray& data,
                                                                const QStringList& texts, bool resultLayout)
{
    QByteArray record = data;
    if (!resultLayout) {
        // A record has to follow the two leading bytes, and the type byte has to agree with the
        // type asked for.
        if (data.size() <= 2 || quint8(data.at(0)) != type)
            return {};
        receipt = data.at(1) != 0;
        record = data.mid(2);
    }
    QSharedPointer<FsArchiveReportBase> report;
    bool keepsLayout = false;
    switch (type) {
    case 1: report.reset(new FsArchiveRegReport); keepsLayout = true; break;
    case 2: report.reset(new FsArchiveReportCycleOpen); break;
    case 3: report.reset(new FsArchiveReportCheck(false, false)); break;
    case 4: report.reset(new FsArchiveReportCheck(false, true)); break;
    case 5: report.reset(new FsArchiveReportCycleClose); break;
    case 6: report.reset(new FsArchiveCloseReport); break;
    case 11: report.reset(new FsArchiveReRegReport); keepsLayout = true; break;
    case 21: report.reset(new FsArchiveReportCycleState); break;
    case 31: report.reset(new FsArchiveReportCheck(true, false)); break;
    case 41: report.reset(new FsArchiveReportCheck(true, true)); break;
    default: return {};
    }
    // Has to be set before parse(), which chooses its offsets by it. Types other than 1 and 11
    // ignore the caller's flag.
    report->m_resultLayout = keepsLayout && resultLayout;
    if (!report->parse(record))
        return {};
    report->m_texts = texts;
    report->m_type = type;
    report->m_receipt = receipt;
    report->m_rawData = data;
    return report;
}

bool FsArchiveRegReport::parse(const QByteArray& record)
{
    QByteArray archive = record;
    // Moves the last 8 bytes (39 to 46) behind the date-time: 5 + 8 + 34 = 47, with the number at
    // 5 and the fiscal sign at 9 as in the other layout.
    if (m_resultLayout && record.size() == REG_SIZE)
        archive = record.left(5) + record.mid(39, 8) + record.mid(5, 34);
    if (!parseHead(archive, REG_SIZE))
        return false;
    m_fiscalSign = u32At(archive, 9);
    m_userInn = text(archive, 13, 12);
    m_regNumber = text(archive, 25, 20);
    m_taxes = quint8(archive.at(45));
    m_workMode = quint8(archive.at(46));
    return !m_userInn.isEmpty() && !m_regNumber.isEmpty();
}

bool FsArchiveReRegReport::parse(const QByteArray& record)
{
    if (record.size() != REREG_SIZE)
        return false;
    // The reason byte stands before the trailing number and sign in one layout and at the very end
    // in the other. Without it 47 bytes remain, which the parent class can parse.
    const int reasonAt = m_resultLayout ? 39 : 47;
    QByteArray registration = record;
    registration.remove(reasonAt, 1);
    if (!FsArchiveRegReport::parse(registration))
        return false;
    m_reason = quint8(record.at(reasonAt));
    return true;
}

bool FsArchiveCloseReport::parse(const QByteArray& record)
{
    if (!parseHead(record, CLOSE_SIZE))
        return false;
    m_fiscalSign = u32At(record, 9);
    m_userInn = text(record, 13, 12);
    m_regNumber = text(record, 25, 20);
    return !m_userInn.isEmpty() && !m_regNumber.isEmpty();
}

bool FsArchiveReportCheck::parse(const QByteArray& record)
{
    if (!parseHead(record, CHECK_SIZE))
        return false;
    m_fiscalSign = u32At(record, 9);
    m_operationType = quint8(record.at(13));
    m_total = 0;
    // Five little-endian bytes, highest first: 10 27 00 00 00 gives 0x2710, or 10000.
    for (int i = 4; i >= 0; --i)
        m_total = (m_total << 8) | quint8(record.at(14 + i));
    return true;
}

bool FsArchiveReportCycleOpen::parse(const QByteArray& record)
{
    if (!parseHead(record, CYCLE_SIZE))
        return false;
    m_fiscalSign = u32At(record, 9);
    m_cycleNumber = u16At(record, 13);
    return true;
}

bool FsArchiveReportCycleState::parse(const QByteArray& record)
{
    if (!parseHead(record, STATE_SIZE))
        return false;
    m_fiscalSign = u32At(record, 9);
    m_unconfirmed = u32At(record, 13);
    const QDate first(2000 + quint8(record.at(17)), quint8(record.at(18)), quint8(record.at(19)));
    m_firstUnconfirmed = first.isValid() ? QDateTime(first, QTime(0, 0)) : QDateTime();
    return true;
}
