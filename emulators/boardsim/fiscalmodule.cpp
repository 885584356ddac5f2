/*
 * Simulates the fiscal storage module behind the I2C bus. Written bytes gather in m_command;
 * stop() passes the frame through execute() and run() to one handler and keeps the framed reply in
 * m_answer for later reads. A document takes several commands: one opens it, 07h may add data, and
 * a last one signs it in finishDocument(). The handler then completes the archive entry, appends
 * it to archive.bin and saves the state to fs.json, in that order. Confirmations follow in
 * document order, tracked by the single number m_confirmedUpTo.
 */
#include "fiscalmodule.h"

#include "../ofdproto/ofdproto.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QDebug>
#include <QSaveFile>
#include <QtEndian>

#include <algorithm>

namespace {

// Answer codes of the module.
enum : quint8 {
    // The codes stay below 80h because answer() uses that bit as a warning flag on top of them.
    kOk = 0x00,
    kBadCommand = 0x01,   // unknown command or malformed frame/data
    kWrongState = 0x02,   // the command does not fit the phase or open document
    kLifetime = 0x05,     // the module's lifetime has ended
    kBadDateTime = 0x07,  // invalid date-time
    kNoData = 0x08,       // no such data
    kBadParameter = 0x09, // parameter value out of range
    kTlvTooLarge = 0x10,  // document data over the size limit
    kResourceOut = 0x14,  // no registrations left
    kShiftOver24h = 0x16, // the shift has lasted more than 24 hours
    kTimeOrder = 0x17,    // the date-time lies before that of the last document
    kOfdRefused = 0x20,   // the operator's message cannot be accepted
};

// Open document types as the status answer reports them.
enum : quint8 {
    // These values are sent by cmdStatus() and stored in fs.json as "openDoc", so changing one
    // also changes the meaning of saved states.
    kOpenNone = 0x00,
    kOpenRegistration = 0x01,
    kOpenShiftOpening = 0x02,
    kOpenReceipt = 0x04,
    kOpenStrictForm = 0x11,
    kOpenShiftClosing = 0x08,
    kOpenStorageClosing = 0x10,
    kOpenReRegistration = 0x12,
    kOpenCorrection = 0x13,
    kOpenStrictCorrection = 0x14,
    kOpenSettlements = 0x17,
};

// Limits the sum of the portions sent with 07h for one document, not a single portion.
constexpr int kMaxDocumentData = 32768;
// The first registration and later changes draw on the same total.
constexpr int kRegistrationsTotal = 12;
const char* const kVersionText = "FN-SIM 1.0";

QByteArray le16(quint16 v)
{
    QByteArray b(2, '\0');
    qToLittleEndian<quint16>(v, b.data());
    return b;
}

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    qToLittleEndian<quint32>(v, b.data());
    return b;
}

// Does not check the length; the caller makes sure that two bytes exist at pos. The same holds for
// rd32() with four.
quint16 rd16(const QByteArray& b, int pos)
{
    return qFromLittleEndian<quint16>(b.constData() + pos);
}

quint32 rd32(const QByteArray& b, int pos)
{
    return qFromLittleEndian<quint32>(b.constData() + pos);
}

// Five-byte date-time: year - 2000, month, day, hour, minute. Held as a
// UTC-labelled wall-clock time so that arithmetic ignores time zones.
QDateTime parseDt(const QByteArray& b, int pos = 0)
{
    // Too few bytes, or a date or time that does not exist, gives an invalid QDateTime, which
    // checkDocTime() turns into kBadDateTime. The bytes 24, 5, 17, 14, 30 mean 2024-05-17 14:30.
    if (b.size() < pos + 5)
        return QDateTime();
    QDate d(2000 + quint8(b[pos]), quint8(b[pos + 1]), quint8(b[pos + 2]));
    const QTime t{quint8(b[pos + 3]), quint8(b[pos + 4])};
    if (!d.isValid() || !t.isValid())
        return QDateTime();
    return QDateTime(d, t, Qt::UTC);
}

QByteArray dt5(const QDateTime& dt)
{
    // An invalid time becomes five zero bytes. parseDt() reads them back as invalid, since month 0
    // does not exist, so "no time" survives a round trip through the archive.
    if (!dt.isValid())
        return QByteArray(5, '\0');
    QByteArray b(5, '\0');
    b[0] = char(dt.date().year() - 2000);
    b[1] = char(dt.date().month());
    b[2] = char(dt.date().day());
    b[3] = char(dt.time().hour());
    b[4] = char(dt.time().minute());
    return b;
}

QByteArray date3(const QDate& d)
{
    if (!d.isValid())
        return QByteArray(3, '\0');
    QByteArray b(3, '\0');
    b[0] = char(d.year() - 2000);
    b[1] = char(d.month());
    b[2] = char(d.day());
    return b;
}

// Takes the wall-clock reading as if it were UTC: 14:30 on the register's clock is encoded as
// 14:30 UTC, with no time zone shift.
QByteArray unixTime(const QDateTime& wall)
{
    return le32(quint32(QDateTime(wall.date(), wall.time(), Qt::UTC).toSecsSinceEpoch()));
}

// Encodes a number in as few bytes as it needs, lowest first: 1000 gives E8h 03h. The do-while
// makes zero one byte long instead of empty.
QByteArray vln(quint64 v)
{
    QByteArray b;
    do {
        b.append(char(v & 0xFF));
        v >>= 8;
    } while (v);
    return b;
}

QString toHex(const QByteArray& b)
{
    return QString::fromLatin1(b.toHex());
}

QByteArray fromHex(const QJsonValue& v)
{
    return QByteArray::fromHex(v.toString().toLatin1());
}

QString dtText(const QDateTime& dt)
{
    return dt.isValid() ? dt.toString(Qt::ISODate) : QString();
}

// Relabels the parsed time as UTC without moving the clock, to match the times parseDt() makes. An
// empty text, which dtText() writes for an invalid time, comes back invalid.
QDateTime dtFrom(const QJsonValue& v)
{
    QDateTime dt = QDateTime::fromString(v.toString(), Qt::ISODate);
    if (dt.isValid())
        dt.setTimeSpec(Qt::UTC);
    return dt;
}

} // namespace

// CRC-16 with polynomial 1021h, start value FFFFh, highest bit first and no final inversion; the
// ASCII digits "123456789" give 29B1h.
quint16 FiscalModule::crc16(const QByteArray& data)
{
    quint16 crc = 0xFFFF;
    for (char c : data) {
        crc ^= quint16(quint8(c)) << 8;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x1021) : quint16(crc << 1);
    }
    return crc;
}

// Builds 04h, a two-byte length, the code, the data and a two-byte CRC. The length counts the code
// and the data, and the CRC covers everything between the leading 04h and itself. With no data the
// frame is six bytes long and its length field says 1. execute() takes commands apart by the same
// layout.
QByteArray FiscalModule::frame(quint8 code, const QByteArray& data)
{
    QByteArray body = le16(quint16(data.size() + 1));
    body.append(char(code));
    body.append(data);
    QByteArray out(1, char(0x04));
    out.append(body);
    out.append(le16(crc16(body)));
    return out;
}

// Restores the module from its folder or sets up a new one when fs.json does not exist. The state
// is read first, because loadArchive() needs m_confirmedUpTo and the archive is then compared with
// m_lastDocNumber. The receipts come last, as they attach to archived documents.
bool FiscalModule::open(const QString& folder, const Options& options, QString* error)
{
    m_folder = folder;
    m_operatorKey = options.operatorKey;
    QFile f(QDir(folder).filePath(QStringLiteral("fs.json")));
    if (f.exists()) {
        if (!f.open(QIODevice::ReadOnly)) {
            if (error)
                *error = f.errorString();
            return false;
        }
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &parseError);
        if (!doc.isObject()) {
            // Never start over silently on a module that has a history.
            if (error)
                *error = QStringLiteral("%1: %2").arg(f.fileName(), parseError.errorString());
            return false;
        }
        const QJsonObject o = doc.object();
        m_fsNumber = o.value("fsNumber").toString();
        m_secret = fromHex(o.value("secret"));
        m_expires = QDate::fromString(o.value("expires").toString(), Qt::ISODate);
        m_phase = quint8(o.value("phase").toInt(1));
        m_openDoc = quint8(o.value("openDoc").toInt());
        m_regType = quint8(o.value("regType").toInt());
        m_openDt = dtFrom(o.value("openDt"));
        m_openTlv = fromHex(o.value("openTlv"));
        m_shiftOpen = o.value("shiftOpen").toBool();
        m_shiftNumber = quint16(o.value("shiftNumber").toInt());
        m_receiptNumber = quint16(o.value("receiptNumber").toInt());
        m_shiftOpened = dtFrom(o.value("shiftOpened"));
        m_lastDocDt = dtFrom(o.value("lastDocDt"));
        // 32-bit numbers go through double, which holds them exactly; toInt() could not return
        // values above 2147483647.
        m_lastDocNumber = quint32(o.value("lastDocNumber").toDouble());
        m_registrations.clear();
        for (const QJsonValue& v : o.value("registrations").toArray())
            m_registrations.append(quint32(v.toDouble()));
        m_confirmedUpTo = quint32(o.value("confirmedUpTo").toDouble());
        m_ofdConnected = o.value("ofdConnected").toBool();
    }
    // Values from fs.json win: the options' number is used just for a module that has none yet.
    if (m_fsNumber.isEmpty())
        m_fsNumber = options.fsNumber;
    // The secret is the key of the document signs, so it is made once and then kept in fs.json.
    if (m_secret.isEmpty()) {
        m_secret.resize(32);
        for (int i = 0; i < m_secret.size(); ++i)
            m_secret[i] = char(QRandomGenerator::system()->bounded(256));
    }
    if (!m_expires.isValid())
        m_expires = QDate::currentDate().addYears(3);
    if (!loadArchive(error))
        return false;
    if (quint32(m_archive.size()) > m_lastDocNumber) {
        // Documents archived by a command whose state was never saved (the
        // simulator stopped in between) were never answered: drop them.
        m_archive = m_archive.mid(0, int(m_lastDocNumber));
        QSaveFile rewrite(QDir(folder).filePath(QStringLiteral("archive.bin")));
        if (rewrite.open(QIODevice::WriteOnly)) {
            rewrite.commit();
            for (const Document& d : qAsConst(m_archive))
                appendArchive(d);
        }
    } else if (quint32(m_archive.size()) < m_lastDocNumber) {
        if (error)
            *error = QStringLiteral("%1: archive holds %2 documents, state says %3")
                         .arg(folder).arg(m_archive.size()).arg(m_lastDocNumber);
        return false;
    }
    loadReceipts();
    // Stores the number, secret and expiry date chosen above, so the next start finds the same
    // module.
    save();
    return true;
}

// Puts a new module in the place of the old one. The three files are moved to the aside folder, so
// that open() finds no state and starts from the options. The assignment of a fresh object wipes
// all fields, faults included, which is why the folder and the timing are copied beforehand.
bool FiscalModule::replace(const QString& aside, const Options& options, QString* error)
{
    const QString folder = m_folder;
    const Timing* timing = m_timing;
    QDir dir(folder);
    if (!dir.mkpath(aside)) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(aside);
        return false;
    }
    for (const QString& name : {QStringLiteral("fs.json"), QStringLiteral("archive.bin"), QStringLiteral("receipts.bin")}) {
        if (dir.exists(name) && !dir.rename(name, QDir(aside).filePath(name))) {
            if (error)
                *error = QStringLiteral("cannot move %1 to %2").arg(name, aside);
            return false;
        }
    }
    *this = FiscalModule();
    m_timing = timing;
    return open(folder, options, error);
}

// Writes the whole state as one JSON object. QSaveFile puts the new content in place at commit(),
// so a stop during the write leaves the previous state readable. The injected faults are not part
// of it and end with the process.
void FiscalModule::save()
{
    QJsonObject o;
    o["fsNumber"] = m_fsNumber;
    o["secret"] = toHex(m_secret);
    o["expires"] = m_expires.toString(Qt::ISODate);
    o["phase"] = m_phase;
    o["openDoc"] = m_openDoc;
    o["regType"] = m_regType;
    o["openDt"] = dtText(m_openDt);
    o["openTlv"] = toHex(m_openTlv);
    o["shiftOpen"] = m_shiftOpen;
    o["shiftNumber"] = m_shiftNumber;
    o["receiptNumber"] = m_receiptNumber;
    o["shiftOpened"] = dtText(m_shiftOpened);
    o["lastDocDt"] = dtText(m_lastDocDt);
    o["lastDocNumber"] = double(m_lastDocNumber);
    QJsonArray regs;
    for (quint32 n : m_registrations)
        regs.append(double(n));
    o["registrations"] = regs;
    o["confirmedUpTo"] = double(m_confirmedUpTo);
    o["ofdConnected"] = m_ofdConnected;
    // Unbuffered: QSaveFile sees a failed write (a full disk) only when it
    // makes the write itself, and would otherwise commit an empty state.
    QSaveFile f(QDir(m_folder).filePath(QStringLiteral("fs.json")));
    const QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered)
        || !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || f.write(text) != text.size()
        || !f.commit())
        qWarning().noquote() << "fiscal module: the state" << f.fileName() << "was not saved:" << f.errorString();
}

// Archive file: one record per document, appended when the document is made:
// u32 size, then u32 number, u8 type, 5-byte date-time, u32 sign,
// u16 + search record, u16 + result record, u32 + stored properties.
void FiscalModule::appendArchive(const Document& doc)
{
    // The fixed part takes 4 + 1 + 5 + 4 = 14 bytes, so loadArchive() starts on the
    // length-prefixed fields at offset 14. A change to the layout has to be made in both places.
    QByteArray p = le32(doc.number);
    p.append(char(doc.type));
    p.append(dt5(doc.dt));
    p.append(le32(doc.sign));
    p.append(le16(quint16(doc.record.size())));
    p.append(doc.record);
    p.append(le16(quint16(doc.resultRecord.size())));
    p.append(doc.resultRecord);
    p.append(le32(quint32(doc.tlv.size())));
    p.append(doc.tlv);
    QFile f(QDir(m_folder).filePath(QStringLiteral("archive.bin")));
    if (f.open(QIODevice::Append)) {
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        f.write(le32(quint32(p.size())) + p);
        f.flush();
    }
}

bool FiscalModule::loadArchive(QString* error)
{
    m_archive.clear();
    QFile f(QDir(m_folder).filePath(QStringLiteral("archive.bin")));
    if (!f.exists())
        return true;
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = f.errorString();
        return false;
    }
    const QByteArray all = f.readAll();
    int pos = 0;
    while (pos + 4 <= all.size()) {
        const int size = int(rd32(all, pos));
        if (size < 0 || pos + 4 + size > all.size())
            break; // a record cut short by a crash is dropped
        const QByteArray p = all.mid(pos + 4, size);
        pos += 4 + size;
        Document d;
        bool ok = p.size() >= 18;
        int q = 14;
        // Reads a length of two or four bytes and the value after it, then moves q past both.
        // After the first field that does not fit, ok stays false and the later calls return
        // empty, so one check at the end is enough.
        auto field = [&](int widthSize) {
            if (!ok || q + widthSize > p.size()) {
                ok = false;
                return QByteArray();
            }
            const int n = widthSize == 2 ? rd16(p, q) : int(rd32(p, q));
            if (n < 0 || q + widthSize + n > p.size()) {
                ok = false;
                return QByteArray();
            }
            const QByteArray value = p.mid(q + widthSize, n);
            q += widthSize + n;
            return value;
        };
        if (ok) {
            d.number = rd32(p, 0);
            d.type = quint8(p[4]);
            d.dt = parseDt(p, 5);
            d.sign = rd32(p, 10);
        }
        d.record = field(2);
        d.resultRecord = field(2);
        d.tlv = field(4);
        // Document n must be the n-th record: findDoc() and loadReceipts() use number - 1 as the
        // index.
        if (!ok || d.number != quint32(m_archive.size()) + 1) {
            if (error)
                *error = QStringLiteral("%1: damaged archive after document %2").arg(f.fileName()).arg(m_archive.size());
            return false;
        }
        // Confirmation is not stored with the record but follows from the number in fs.json, so
        // the archive can stay append-only.
        d.confirmed = d.number <= m_confirmedUpTo;
        m_archive.append(d);
    }
    return true;
}

// Receipts file: u32 document number, 5-byte date-time, 18-byte sign per entry.
void FiscalModule::appendReceipt(const Document& doc)
{
    QFile f(QDir(m_folder).filePath(QStringLiteral("receipts.bin")));
    if (f.open(QIODevice::Append)) {
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // The sign is padded or cut to 18 bytes, giving entries of 4 + 5 + 18 = 27 bytes that
        // loadReceipts() can step through without lengths.
        f.write(le32(doc.number) + dt5(doc.receiptDt) + doc.receiptSign.leftJustified(18, '\0', true));
        f.flush();
    }
}

void FiscalModule::loadReceipts()
{
    QFile f(QDir(m_folder).filePath(QStringLiteral("receipts.bin")));
    if (!f.open(QIODevice::ReadOnly))
        return;
    const QByteArray all = f.readAll();
    // A tail shorter than 27 bytes is left out. When a document has several entries, the last one
    // wins.
    for (int pos = 0; pos + 27 <= all.size(); pos += 27) {
        const quint32 number = rd32(all, pos);
        if (number == 0 || number > quint32(m_archive.size()))
            continue;
        Document& d = m_archive[int(number) - 1];
        d.receiptDt = parseDt(all, pos + 4);
        d.receiptSign = all.mid(pos + 9, 18);
    }
}

// ---- bus side ----

bool FiscalModule::begin(bool read)
{
    if (!acknowledgeAddress())
        return false;
    m_writing = !read;
    // The last answer is kept, so a host can still read it again after probing the address with an
    // empty write.
    if (m_writing)
        m_command.clear();
    return true;
}

void FiscalModule::writeBytes(const QByteArray& data)
{
    if (m_writing)
        m_command.append(data);
}

QByteArray FiscalModule::readBytes(int count)
{
    // Every read transaction starts at the answer's first byte.
    QByteArray out = m_answer.left(count);
    // Reading past the end of the answer yields zeros, so the host has to take the real length
    // from the frame's own length field.
    out.append(QByteArray(count - out.size(), '\0'));
    return out;
}

// Ends a transaction. After a write the gathered frame is executed at once, and the module then
// stops acknowledging its address for as long as the command is meant to take, so the host polls
// until the answer can be read. After a read it just starts a pending mute.
void FiscalModule::stop()
{
    if (!m_writing) {
        if (m_muteArmed) {
            // The answer of the muted-after command was read.
            m_muteArmed = false;
            busyFor(m_muteMs);
        }
        return;
    }
    m_writing = false;
    if (m_command.isEmpty())
        return; // an address probe
    // The command code follows the start byte and the two length bytes. Frames too short to have
    // one are treated as code 0 for faults and timing, and execute() rejects them.
    const quint8 cmd = m_command.size() > 3 ? quint8(m_command[3]) : 0;
    // The countdown moves only on the chosen command. The command that brings it to zero is
    // discarded unexecuted, and control() finds the unplug request right after this stop().
    if (m_unplugAtCount > 0 && cmd == m_unplugAtCmd && --m_unplugAtCount == 0) {
        m_unplugRequested = true;
        m_command.clear();
        m_answer.clear();
        return;
    }
    m_lastCommand = cmd;
    m_answer = execute(m_command);
    // Armed after the command has run, so its answer can still be read; the silence starts when
    // that read ends.
    if (m_muteCount > 0 && cmd == m_muteCmd && --m_muteCount == 0)
        m_muteArmed = true;
    m_command.clear();
    int ms = 0;
    if (m_timing)
        ms = isSigning(cmd) ? m_timing->signingMs : m_timing->otherMs;
    // The parts add up: a command slowed by 100 ms and stalled by 500 ms takes 600 ms on top of
    // its normal time. The slowdown lasts until clearFaults(), while a stall is used up by its
    // count.
    ms += m_slowMs.value(cmd, 0);
    const auto stall = m_stalls.find(cmd);
    if (stall != m_stalls.end()) {
        ms += stall->ms;
        if (--stall->times <= 0)
            m_stalls.erase(stall);
    }
    m_busyMs[cmd] += quint64(ms);
    busyFor(ms);
}

// Picks which of the two times in m_timing applies: the commands that complete a document, and
// 26h, which takes the operator's receipt, count as signing.
bool FiscalModule::isSigning(quint8 cmd) const
{
    switch (cmd) {
    case 0x03: case 0x05: case 0x12: case 0x14: case 0x16: case 0x19: case 0x26:
        return true;
    default:
        return false;
    }
}

QByteArray FiscalModule::answer(quint8 code, const QByteArray& data) const
{
    // With the warning fault on, success is sent as 80h and kNoData as 88h, so a host has to mask
    // the bit before comparing codes.
    return frame(quint8(code | (m_warning ? 0x80 : 0x00)), data);
}

QByteArray FiscalModule::execute(const QByteArray& frameBytes)
{
    // The shortest frame has 1 + 2 + 1 + 2 = 6 bytes.
    if (frameBytes.size() < 6 || quint8(frameBytes[0]) != 0x04)
        return answer(kBadCommand);
    const int length = rd16(frameBytes, 1);
    // The length leaves out the start byte, itself and the CRC, together 5 bytes: a length of 1
    // needs a frame of exactly 6 bytes.
    if (length < 1 || frameBytes.size() != length + 5)
        return answer(kBadCommand);
    if (crc16(frameBytes.mid(1, length + 2)) != rd16(frameBytes, 3 + length))
        return answer(kBadCommand);
    const quint8 cmd = quint8(frameBytes[3]);
    const QByteArray data = frameBytes.mid(4, length - 1);

    // A forced answer replaces the command altogether: run() is not called, so no state changes
    // and the command is missing from m_commandCounts. A count of zero or less keeps it in force
    // until clearFaults().
    auto forced = m_forced.find(cmd);
    if (forced != m_forced.end()) {
        // Copied first, because erasing the entry ends the life of what the iterator points to.
        const quint8 code = forced->code;
        if (forced->times > 0 && --forced->times == 0)
            m_forced.erase(forced);
        return answer(code);
    }
    return run(cmd, data);
}

void FiscalModule::forceAnswer(quint8 command, quint8 code, int times)
{
    m_forced[command] = Forced{code, times};
}

void FiscalModule::clearFaults()
{
    m_forced.clear();
    m_slowMs.clear();
    m_stalls.clear();
    m_warning = false;
    setNackCount(0);
    m_extraUnsent = 0;
    m_expired = false;
    m_endsOverride = QDate();
    m_unsentAgeDays = -1;
    m_shiftBackOf = 0;
    m_shiftBackOpened = QDateTime();
    m_messageSize = 0;
    m_unplugAtCount = 0;
    m_muteCount = 0;
    m_muteArmed = false;
}

// ---- commands ----

QByteArray FiscalModule::run(quint8 cmd, const QByteArray& data)
{
    ++m_commandCounts[cmd];
    // A module past its lifetime still closes its shift and itself, but
    // begins no other document.
    const bool begins = cmd == 0x02 || cmd == 0x11 || cmd == 0x15 || cmd == 0x17 || cmd == 0x18;
    // Only the commands that begin a document are refused here. One that is already open can still
    // be completed.
    if (begins && m_expired)
        return answer(kLifetime);

    switch (cmd) {
    case 0x02: return cmdBeginRegistration(data);
    case 0x03: return cmdMakeRegistration(data);
    case 0x04: return cmdBeginClose(data);
    case 0x05: return cmdClose(data);
    case 0x06:
        // Cancels the open document with the data gathered for it. No number has been used yet, so
        // the archive keeps no gap. Without an open document the answer is still kOk.
        m_openDoc = kOpenNone;
        m_openTlv.clear();
        m_tlvReadOpen = false;
        save();
        return answer(kOk);
    case 0x07: return cmdDocumentData(data);
    case 0x10: {
        QByteArray out(1, char(m_shiftOpen ? 1 : 0));
        out.append(le16(m_shiftNumber));
        out.append(le16(m_receiptNumber));
        return answer(kOk, out);
    }
    case 0x11: case 0x13: case 0x15: case 0x17: case 0x18:
        return cmdBegin(cmd, data);
    case 0x12: return cmdOpenShift();
    case 0x14: return cmdCloseShift();
    case 0x16: return cmdMakeReceipt(data);
    case 0x19: return cmdSettlementsReport();
    case 0x20: return cmdExchangeState();
    case 0x21:
        if (data.size() != 1)
            return answer(kBadCommand);
        // Saved, so the connection flag holds across a restart until the next 21h.
        m_ofdConnected = data[0] != 0;
        save();
        return answer(kOk);
    case 0x22: return cmdMessageBegin();
    case 0x23: return cmdMessageBlock(data);
    case 0x24:
        m_messageReading = false;
        m_message.clear();
        return answer(kOk);
    case 0x25:
        if (!m_messageReading)
            return answer(kWrongState);
        // Ends the reading of the message and marks the receipt as awaited, which
        // cmdExchangeState() reports until cmdReceipt() accepts one.
        m_messageReading = false;
        m_awaitingReceipt = true;
        return answer(kOk);
    case 0x26: return cmdReceipt(data);
    case 0x30: return cmdStatus();
    case 0x31: return answer(kOk, m_fsNumber.toLatin1().leftJustified(16, ' ', true));
    case 0x32: return cmdLifetime();
    case 0x33: return cmdVersion();
    case 0x40: return cmdFindDocument(data);
    case 0x41: return cmdDocumentReceipt(data);
    case 0x42: {
        quint32 n = unsentCount();
        return answer(kOk, le16(quint16(qMin<quint32>(n, 0xFFFF))));
    }
    case 0x43: return cmdRegistrationResult(data);
    case 0x44: return cmdRegistrationParam(data);
    case 0x45: return cmdOpenTlvRead(data);
    case 0x46: return cmdNextTlv();
    default:
        return answer(kBadCommand);
    }
}

quint8 FiscalModule::checkDocTime(const QDateTime& dt) const
{
    if (!dt.isValid())
        return kBadDateTime;
    // An equal time passes. Times have minute precision, so several documents can share one: after
    // 14:30, another 14:30 is accepted and 14:29 is refused.
    if (m_lastDocDt.isValid() && dt < m_lastDocDt)
        return kTimeOrder;
    return kOk;
}

QByteArray FiscalModule::cmdBeginRegistration(const QByteArray& data)
{
    if (data.size() != 1 || quint8(data[0]) > 2)
        return answer(kBadCommand);
    // Types 0 (registration) and 1 (re-registration on replacing the
    // storage module) register a new module; type 2 changes the registration
    // of a module in fiscal mode with its shift closed.
    const quint8 type = quint8(data[0]);
    // From here on the checks compare with the module's state. Types 0 and 1 need phase 01h, type
    // 2 needs phase 03h and a closed shift, and each type needs a registration left.
    if (m_openDoc != kOpenNone)
        return answer(kWrongState);
    if (type != 2 && m_phase != 0x01)
        return answer(kWrongState);
    if (type == 2 && (m_phase != 0x03 || m_shiftOpen))
        return answer(kWrongState);
    if (m_registrations.size() >= kRegistrationsTotal)
        return answer(kResourceOut);
    m_openDoc = type == 0 ? kOpenRegistration : kOpenReRegistration;
    // Kept and saved because types 1 and 2 share one open-document code, yet cmdMakeRegistration()
    // requires a longer command for type 2.
    m_regType = type;
    m_openTlv.clear();
    // The time of a registration comes with the completing command, not with this one.
    m_openDt = QDateTime();
    save();
    return answer(kOk);
}

QByteArray FiscalModule::cmdMakeRegistration(const QByteArray& data)
{
    if (m_openDoc != kOpenRegistration && m_openDoc != kOpenReRegistration)
        return answer(kWrongState);
    // The report data: date-time, INN (12), registration number (20), tax
    // systems, working mode and, for a change of registration, the reason.
    const bool rereg = m_openDoc == kOpenReRegistration;
    // The fields take 5 + 12 + 20 + 1 + 1 = 39 bytes, and type 2 needs one more for the reason.
    if (data.size() < (m_regType == 2 ? 40 : 39))
        return answer(kBadCommand);
    const QDateTime dt = parseDt(data);
    if (quint8 c = checkDocTime(dt))
        return answer(c);
    const QByteArray inn = data.mid(5, 12);
    const QByteArray regNumber = data.mid(17, 20);
    const quint8 tax = quint8(data[37]);
    const quint8 mode = quint8(data[38]);
    // Type 1 may leave the reason out, and 1 is then used.
    const quint8 reason = data.size() >= 40 ? quint8(data[39]) : (rereg ? 1 : 0);
    if (inn.trimmed().isEmpty() || regNumber.trimmed().isEmpty())
        return answer(kBadParameter);

    // The module stores what the completing command carries as the
    // document's own tags: INN, registration number, tax systems, the
    // working-mode flags and, for a change of registration, the reason (next
    // to any further reasons the register sent as data); besides, its own
    // format version (1190, code of version 1.05) and the days left to its
    // signing keys.
    QList<QPair<quint16, QByteArray>> own{{1018, inn}, {1037, regNumber}, {1062, QByteArray(1, char(tax))},
                                          {1190, QByteArray(1, char(2))}, keyDaysTag()};
    // Pairs each tag with its bit of the working mode. All six tags are written, with 1 or 0: mode
    // 12h sets 1002 and 1110 and clears the others.
    const QPair<quint16, quint8> modeFlags[] = {{1056, 0x01}, {1002, 0x02}, {1001, 0x04},
                                                {1109, 0x08}, {1110, 0x10}, {1108, 0x20}};
    for (const auto& f : modeFlags)
        own.append({f.first, QByteArray(1, char((mode & f.second) ? 1 : 0))});
    // Passed as "appended" because tags in "own" would push out the 1101 tags the register sent
    // itself.
    QList<QPair<quint16, QByteArray>> appended;
    if (rereg)
        appended.append({1101, QByteArray(1, char(reason))});
    Document& doc = finishDocument(rereg ? 11 : 1, dt, own, appended);
    // Search record: date-time, number, sign, INN, registration number,
    // tax systems, working mode[, reason]; the fiscalisation-result record
    // has number and sign last.
    QByteArray tail = inn + regNumber;
    tail.append(char(tax));
    tail.append(char(mode));
    if (rereg)
        tail.append(char(reason));
    // Filled in after finishDocument(), which assigns the number and the sign. doc refers to the
    // entry in m_archive, so the record is kept there too.
    doc.record = dt5(dt) + le32(doc.number) + le32(doc.sign) + tail;
    doc.resultRecord = dt5(dt) + tail + le32(doc.number) + le32(doc.sign);
    m_registrations.append(doc.number);
    m_phase = 0x03;
    // The archive is written before the state, here and in the other completing commands. If the
    // process stops in between, open() finds one document too many and drops it; the other way
    // round it would find one too few and refuse to start.
    appendArchive(doc);
    save();
    return answer(kOk, le32(doc.number) + le32(doc.sign));
}

// Opens the closing of the storage module itself, which is possible once, in phase 03h, with the
// shift closed. The date and registration number arrive with 05h.
QByteArray FiscalModule::cmdBeginClose(const QByteArray&)
{
    if (m_phase != 0x03 || m_openDoc != kOpenNone || m_shiftOpen)
        return answer(kWrongState);
    m_openDoc = kOpenStorageClosing;
    m_openTlv.clear();
    save();
    return answer(kOk);
}

QByteArray FiscalModule::cmdClose(const QByteArray& data)
{
    if (m_openDoc != kOpenStorageClosing)
        return answer(kWrongState);
    // Five bytes of date-time and 20 of registration number. The INN is not sent but taken from
    // the latest registration, with spaces if there is none.
    if (data.size() != 25)
        return answer(kBadCommand);
    const QDateTime dt = parseDt(data);
    if (quint8 c = checkDocTime(dt))
        return answer(c);
    const QByteArray regNumber = data.mid(5, 20);
    QByteArray inn(12, ' ');
    if (const Document* reg = registration(0))
        inn = reg->resultRecord.mid(5, 12);
    Document& doc = finishDocument(6, dt, {{1018, inn}, {1037, regNumber}});
    doc.record = dt5(dt) + le32(doc.number) + le32(doc.sign) + inn + regNumber;
    // The closing report has just been made and counts as unsent itself, so the module goes to
    // phase 07h. cmdReceipt() moves it on to 0Fh when the last document is confirmed.
    m_phase = unsentCount() == 0 ? 0x0F : 0x07;
    appendArchive(doc);
    save();
    return answer(kOk, le32(doc.number) + le32(doc.sign));
}

QByteArray FiscalModule::cmdDocumentData(const QByteArray& data)
{
    if (m_openDoc == kOpenNone)
        return answer(kWrongState);
    // decodeTlvs() gets no output list and serves just as a check of the portion; the bytes are
    // stored as they came.
    if (data.isEmpty() || !ofdproto::decodeTlvs(data, nullptr))
        return answer(kBadParameter);
    // With 32000 bytes held, a portion of 800 would make 32800 and is refused. What was gathered
    // before stays, and the document stays open.
    if (m_openTlv.size() + data.size() > kMaxDocumentData)
        return answer(kTlvTooLarge);
    m_openTlv.append(data);
    // Saved after each portion, so a document that is half filled survives a restart.
    save();
    return answer(kOk);
}

// Opens the documents whose begin command carries a date-time. Everything is checked before any
// field is set, so a refused command leaves the module as it was. The reports use the time kept in
// m_openDt; receipts and corrections get theirs with 16h.
QByteArray FiscalModule::cmdBegin(quint8 cmd, const QByteArray& data)
{
    if (data.size() != 5)
        return answer(kBadCommand);
    if (m_phase != 0x03 || m_openDoc != kOpenNone)
        return answer(kWrongState);
    const QDateTime dt = parseDt(data);
    if (quint8 c = checkDocTime(dt))
        return answer(c);
    quint8 open = kOpenNone;
    switch (cmd) {
    case 0x11:
        if (m_shiftOpen)
            return answer(kWrongState);
        open = kOpenShiftOpening;
        break;
    case 0x13:
        if (!m_shiftOpen)
            return answer(kWrongState);
        open = kOpenShiftClosing;
        break;
    case 0x15:
    case 0x17:
        if (!m_shiftOpen)
            return answer(kWrongState);
        // Exactly 24 hours still pass: for a shift opened at 09:00, a receipt at 09:00 the next
        // day is accepted and one at 09:01 is refused. Closing the shift with 13h has no such
        // limit.
        if (shiftOpenedNow().isValid() && shiftOpenedNow().secsTo(dt) > 24 * 3600)
            return answer(kShiftOver24h);
        // A register registered for strict-reporting forms (working mode
        // bit 4) makes forms instead of receipts.
        if (strictForms())
            open = cmd == 0x15 ? kOpenStrictForm : kOpenStrictCorrection;
        else
            open = cmd == 0x15 ? kOpenReceipt : kOpenCorrection;
        break;
    case 0x18:
        open = kOpenSettlements;
        break;
    }
    m_openDoc = open;
    m_openDt = dt;
    m_openTlv.clear();
    save();
    return answer(kOk);
}

QByteArray FiscalModule::cmdOpenShift()
{
    if (m_openDoc != kOpenShiftOpening)
        return answer(kWrongState);
    // Worked out first but stored after finishDocument(), together with the other shift fields.
    const quint16 shift = quint16(m_shiftNumber + 1);
    // registrationTags() looks at m_openTlv, which finishDocument() clears, so it has to be
    // evaluated before the call, as the arguments are.
    Document& doc = finishDocument(2, m_openDt, QList<QPair<quint16, QByteArray>>{{1038, le32(shift)}}
                                                    + registrationTags() + warningTags());
    doc.record = dt5(doc.dt) + le32(doc.number) + le32(doc.sign) + le16(shift);
    m_shiftNumber = shift;
    m_shiftOpen = true;
    // Receipt numbers start again in each shift. cmdCloseShift() leaves the count alone, so 10h
    // still reports that of the last shift until a new one opens.
    m_receiptNumber = 0;
    m_shiftOpened = doc.dt;
    appendArchive(doc);
    save();
    return answer(kOk, le16(shift) + le32(doc.number) + le32(doc.sign));
}

QByteArray FiscalModule::cmdCloseShift()
{
    if (m_openDoc != kOpenShiftClosing)
        return answer(kWrongState);
    // The shift's counters and the documents still unsent before the report.
    QList<QPair<quint16, QByteArray>> own{{1038, le32(m_shiftNumber)},
                                          {1111, le32(documentsInShift() + 1)},
                                          {1118, le32(m_receiptNumber)},
                                          {1097, le32(unsentCount())},
                                          keyDaysTag()};
    // findDoc() gives null for the 0 that firstUnsent() returns when nothing waits, and the tag is
    // then left out. The date is sent as midnight of that day.
    if (const Document* first = findDoc(firstUnsent()))
        own.append({1098, unixTime(QDateTime(first->dt.date(), QTime(0, 0), Qt::UTC))});
    Document& doc = finishDocument(5, m_openDt, own + registrationTags() + warningTags());
    doc.record = dt5(doc.dt) + le32(doc.number) + le32(doc.sign) + le16(m_shiftNumber);
    m_shiftOpen = false;
    appendArchive(doc);
    save();
    return answer(kOk, le16(m_shiftNumber) + le32(doc.number) + le32(doc.sign));
}

QByteArray FiscalModule::cmdMakeReceipt(const QByteArray& data)
{
    if (m_openDoc != kOpenReceipt && m_openDoc != kOpenCorrection && m_openDoc != kOpenStrictForm
        && m_openDoc != kOpenStrictCorrection)
        return answer(kWrongState);
    // Date-time (5), operation (1) and total (5).
    if (data.size() != 11)
        return answer(kBadCommand);
    const QDateTime dt = parseDt(data);
    if (quint8 c = checkDocTime(dt))
        return answer(c);
    const quint8 operation = quint8(data[5]);
    if (operation < 1 || operation > 4)
        return answer(kBadParameter);
    quint64 total = 0;
    // The total is five bytes, lowest first, so the loop runs from the last byte down: E8h 03h 00h
    // 00h 00h gives 1000.
    for (int i = 4; i >= 0; --i)
        total = (total << 8) | quint8(data[6 + i]);
    const quint16 receipt = quint16(m_receiptNumber + 1);
    // The document type follows from what cmdBegin() opened: 3 for a receipt, 31 for its
    // correction, 4 for a strict form and 41 for its correction.
    quint8 type = 3;
    switch (m_openDoc) {
    case kOpenCorrection: type = 31; break;
    case kOpenStrictForm: type = 4; break;
    case kOpenStrictCorrection: type = 41; break;
    default: break;
    }
    const QList<QPair<quint16, QByteArray>> own{{1038, le32(m_shiftNumber)},
                                                {1042, le32(receipt)},
                                                {1054, QByteArray(1, char(operation))},
                                                {1020, vln(total)}};
    Document& doc = finishDocument(type, dt, own + registrationTags());
    // The search record carries the five total bytes as received, whereas tag 1020 holds the
    // shortened form from vln().
    doc.record = dt5(dt) + le32(doc.number) + le32(doc.sign) + QByteArray(1, char(operation)) + data.mid(6, 5);
    m_receiptNumber = receipt;
    appendArchive(doc);
    save();
    return answer(kOk, le16(receipt) + le32(doc.number) + le32(doc.sign));
}

QByteArray FiscalModule::cmdSettlementsReport()
{
    if (m_openDoc != kOpenSettlements)
        return answer(kWrongState);
    // The report counts the documents unsent before it.
    const quint32 unsent = unsentCount();
    const QDate firstDate = firstUnsentDt().date();
    // With nothing unsent there is no first date, and tag 1098 falls back to the day of the
    // report.
    QList<QPair<quint16, QByteArray>> added{{1097, le32(unsent)},
                                            {1098, unixTime(QDateTime(firstDate.isValid() ? firstDate : m_openDt.date(), QTime(0, 0), Qt::UTC))}};
    if (m_shiftOpen)
        added.append({1038, le32(m_shiftNumber)});
    if (unsent > 0)
        added.append({1116, le32(firstUnsent())});
    // Whether the register works without the operator (working mode bit 1).
    if (const Document* reg = registration(0); reg && reg->resultRecord.size() > 38)
        added.append({1002, QByteArray(1, char((quint8(reg->resultRecord[38]) & 0x02) ? 1 : 0))});
    Document& doc = finishDocument(21, m_openDt, added + registrationTags());
    doc.record = dt5(doc.dt) + le32(doc.number) + le32(doc.sign) + le32(unsent) + date3(firstDate);
    appendArchive(doc);
    save();
    return answer(kOk, le32(doc.number) + le32(doc.sign) + le32(unsent) + date3(firstDate.isValid() ? firstDate : doc.dt.date()));
}

// Turns the open document into an archive entry: it takes the next number, builds the final tag
// list, signs it and closes the document. Nothing is written to disk here; the caller fills in the
// search record, then calls appendArchive() and save(). The returned reference points into
// m_archive and should not be kept once another document is added. The caller checks the time
// beforehand.
FiscalModule::Document& FiscalModule::finishDocument(quint8 type, const QDateTime& dt,
                                                     const QList<QPair<quint16, QByteArray>>& added,
                                                     const QList<QPair<quint16, QByteArray>>& appended)
{
    Document doc;
    doc.number = m_lastDocNumber + 1;
    doc.type = type;
    doc.dt = dt;

    // The module's own tags replace any the register sent under the same tag.
    QList<QPair<quint16, QByteArray>> own = added;
    own.append({1040, le32(doc.number)});
    own.append({1041, m_fsNumber.toLatin1().leftJustified(16, ' ', true)});
    own.append({1012, unixTime(dt)});
    QList<ofdproto::Tlv> sent;
    ofdproto::decodeTlvs(m_openTlv, &sent);
    QByteArray body;
    for (const ofdproto::Tlv& t : sent) {
        // 1077 carries the sign that is computed below, so one sent by the register is dropped in
        // every case.
        bool replaced = t.tag == 1077;
        for (const auto& o : own)
            replaced = replaced || o.first == t.tag;
        if (!replaced)
            body.append(ofdproto::encodeTlv(t.tag, t.value));
    }
    // The order of the body is fixed by these loops: the register's tags, the module's own, the
    // appended ones and finally 1077.
    for (const auto& o : own)
        body.append(ofdproto::encodeTlv(o.first, o.second));
    for (const auto& o : appended)
        body.append(ofdproto::encodeTlv(o.first, o.second));

    // The sign is the first four bytes of an HMAC-SHA256 over number, type, date-time and body,
    // read with the highest byte first. The body is taken before 1077 is added, so a check of the
    // sign has to leave that tag out.
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, m_secret);
    mac.addData(le32(doc.number));
    mac.addData(QByteArray(1, char(type)));
    mac.addData(dt5(dt));
    mac.addData(body);
    doc.sign = qFromBigEndian<quint32>(mac.result().constData());
    // The value of 1077 is two zero bytes and the sign, highest byte first: a sign of 01020304h
    // gives 00 00 01 02 03 04. The records hold the same sign lowest byte first.
    QByteArray fp(2, '\0');
    QByteArray be(4, '\0');
    qToBigEndian<quint32>(doc.sign, be.data());
    fp.append(be);
    body.append(ofdproto::encodeTlv(1077, fp));
    doc.tlv = body;

    // From here the document counts as made: unsentCount() includes it, and later documents may
    // not be dated before it.
    m_lastDocNumber = doc.number;
    m_lastDocDt = dt;
    m_openDoc = kOpenNone;
    m_openTlv.clear();
    m_archive.append(doc);
    return m_archive.last();
}

// Adds a signed document of the given type outside the command sequence, with nothing but the tags
// the module supplies itself. It is refused while a document is open, because the gathered data
// would be lost. The phase, the shift and the receipt number do not change.
bool FiscalModule::plantDocument(quint8 type)
{
    if (m_openDoc != kOpenNone || type == 0)
        return false;
    QDateTime dt = QDateTime::currentDateTime();
    dt.setTime(QTime(dt.time().hour(), dt.time().minute()));
    if (m_lastDocDt.isValid() && dt < m_lastDocDt)
        dt = m_lastDocDt;
    m_openTlv.clear();
    Document& doc = finishDocument(type, dt, {});
    // Just the 13 bytes shared by all search records; the parts that depend on the type are left
    // out.
    doc.record = dt5(dt) + le32(doc.number) + le32(doc.sign);
    appendArchive(doc);
    save();
    return true;
}

bool FiscalModule::strictForms() const
{
    const Document* reg = registration(0);
    return reg && reg->resultRecord.size() > 38 && (quint8(reg->resultRecord[38]) & 0x10);
}

// Collects what a document repeats from the latest registration. INN and registration number are
// always taken from there and so replace what the register sent. 1048, 1009 and 1187 are added
// just when the open document lacks them, so a value the register sent is kept.
QList<QPair<quint16, QByteArray>> FiscalModule::registrationTags() const
{
    const Document* reg = registration(0);
    if (!reg || reg->resultRecord.size() < 37)
        return {};
    QList<QPair<quint16, QByteArray>> out{{1018, reg->resultRecord.mid(5, 12)},
                                         {1037, reg->resultRecord.mid(17, 20)}};
    QList<ofdproto::Tlv> sent;
    QList<ofdproto::Tlv> registered;
    ofdproto::decodeTlvs(m_openTlv, &sent);
    ofdproto::decodeTlvs(reg->tlv, &registered);
    for (quint16 tag : {quint16(1048), quint16(1009), quint16(1187)}) {
        auto hasTag = [tag](const ofdproto::Tlv& t) { return t.tag == tag; };
        if (std::any_of(sent.cbegin(), sent.cend(), hasTag))
            continue;
        const auto found = std::find_if(registered.cbegin(), registered.cend(), hasTag);
        if (found != registered.cend())
            out.append({tag, found->value});
    }
    return out;
}

QList<QPair<quint16, QByteArray>> FiscalModule::warningTags() const
{
    const quint8 w = warnings();
    const QPair<quint16, quint8> flags[] = {{1051, 0x01}, {1050, 0x02}, {1052, 0x04}, {1053, 0x08}};
    QList<QPair<quint16, QByteArray>> out;
    // A tag is written for a warning that is set and left out otherwise. The 80h bit has no tag.
    for (const auto& f : flags)
        if (w & f.second)
            out.append({f.first, QByteArray(1, char(1))});
    return out;
}

QPair<quint16, QByteArray> FiscalModule::keyDaysTag() const
{
    // The days left are held within the two bytes of the tag: a date in the past gives 0, not a
    // negative number.
    const qint64 days = m_expired ? 0 : qBound<qint64>(0, QDate::currentDate().daysTo(expiresNow()), 0xFFFF);
    QByteArray b(2, '\0');
    qToLittleEndian<quint16>(quint16(days), b.data());
    return {1213, b};
}

// Counts from the latest shift opening (type 2) to the end of the archive, the opening included:
// with 7 documents and the opening at index 4 the result is 3.
quint32 FiscalModule::documentsInShift() const
{
    for (int i = m_archive.size() - 1; i >= 0; --i)
        if (m_archive.at(i).type == 2)
            return quint32(m_archive.size() - i);
    return 0;
}

// Returns a pointer into m_archive, or null for 0 and for numbers beyond the end. It is meant for
// immediate use, since adding a document can move the entries.
const FiscalModule::Document* FiscalModule::findDoc(quint32 number) const
{
    if (number == 0 || number > quint32(m_archive.size()))
        return nullptr;
    return &m_archive.at(int(number) - 1);
}

// Registrations are counted from 1, and 0 stands for the latest: with three of them, 0 and 3 give
// the same document.
const FiscalModule::Document* FiscalModule::registration(int index) const
{
    if (m_registrations.isEmpty())
        return nullptr;
    if (index == 0)
        index = m_registrations.size();
    if (index < 1 || index > m_registrations.size())
        return nullptr;
    return findDoc(m_registrations.at(index - 1));
}

quint32 FiscalModule::unsentCount() const
{
    // Relies on m_confirmedUpTo not exceeding m_lastDocNumber, as the subtraction is unsigned.
    // With 10 documents and 7 confirmed, 3 wait and firstUnsent() is 8.
    return m_lastDocNumber - m_confirmedUpTo;
}

quint32 FiscalModule::firstUnsent() const
{
    return unsentCount() > 0 ? m_confirmedUpTo + 1 : 0;
}

QByteArray FiscalModule::containerFor(const Document& doc) const
{
    return ofdproto::seal(m_operatorKey, doc.type, m_fsNumber, doc.number, doc.tlv);
}

QByteArray FiscalModule::cmdExchangeState() const
{
    // The extra count is a fault setting that raises just the reported number. The first unsent
    // document below still comes from the real archive.
    const quint32 unsent = unsentCount() + m_extraUnsent;
    quint8 state = 0;
    if (m_ofdConnected)
        state |= 0x01;
    if (unsent > 0)
        state |= 0x02;
    if (m_awaitingReceipt)
        state |= 0x04;
    QByteArray out(1, char(state));
    out.append(char(m_messageReading ? 1 : 0));
    // Held at FFFFh, because the field has two bytes and a larger count would otherwise wrap to a
    // small one.
    out.append(le16(quint16(qMin<quint32>(unsent, 0xFFFF))));
    const Document* first = findDoc(firstUnsent());
    out.append(le32(first ? first->number : 0));
    out.append(dt5(firstUnsentDt()));
    return answer(kOk, out);
}

// Makes the open shift look as if it had begun the given number of hours before its real opening.
// With 25, a shift opened at 10:00 counts from 09:00 of the day before, so a receipt at 10:00 is
// refused as over 24 hours. A negative value removes the setting.
bool FiscalModule::setShiftBackHours(int hours)
{
    if (hours < 0) {
        m_shiftBackOf = 0;
        m_shiftBackOpened = QDateTime();
        return true;
    }
    if (!m_shiftOpen || !m_shiftOpened.isValid())
        return false;
    // Tied to the shift number, so the setting loses its effect when the next shift opens.
    m_shiftBackOf = m_shiftNumber;
    m_shiftBackOpened = m_shiftOpened.addSecs(-qint64(hours) * 3600);
    return true;
}

QDateTime FiscalModule::shiftOpenedNow() const
{
    if (!m_shiftOpen)
        return QDateTime();
    return m_shiftBackOf == m_shiftNumber && m_shiftBackOpened.isValid() ? m_shiftBackOpened : m_shiftOpened;
}

QDateTime FiscalModule::firstUnsentDt() const
{
    const Document* first = findDoc(firstUnsent());
    if (!first)
        return QDateTime();
    if (m_unsentAgeDays < 0)
        return first->dt;
    // The age setting replaces the date and keeps the document's time of day. The archived
    // document itself is not changed.
    return QDateTime(QDate::currentDate().addDays(-m_unsentAgeDays), first->dt.time(), Qt::UTC);
}

// Prepares the message for the oldest unsent document. Until a receipt confirms that document, a
// repeated 22h builds the message for it anew, so the host can start over after a failed exchange.
QByteArray FiscalModule::cmdMessageBegin()
{
    const Document* doc = findDoc(firstUnsent());
    if (!doc)
        return answer(kNoData);
    m_message = containerFor(*doc);
    // Brings the message to exactly the size set as a fault, by padding with zeros or by cutting.
    if (m_messageSize > 0)
        m_message = m_message.leftJustified(m_messageSize, '\0', true);
    // Starts a new list of the blocks read, which describe() shows.
    m_messageBlocks = QJsonArray();
    m_messageDoc = doc->number;
    m_messageReading = true;
    return answer(kOk, le16(quint16(m_message.size())));
}

QByteArray FiscalModule::cmdMessageBlock(const QByteArray& data)
{
    if (data.size() != 4)
        return answer(kBadCommand);
    if (!m_messageReading)
        return answer(kWrongState);
    const int offset = rd16(data, 0);
    const int length = rd16(data, 2);
    // A block must lie wholly inside the message: of 300 bytes, offset 256 with length 44 is
    // accepted and length 45 is refused. Blocks may be read in any order and more than once.
    if (length == 0 || offset + length > m_message.size())
        return answer(kBadParameter);
    m_messageBlocks.append(QJsonArray{offset, length});
    return answer(kOk, m_message.mid(offset, length));
}

// Accepts the operator's receipt, the step that confirms a document. The container is opened with
// the operator key and has to name this module and the document that is next in line. Whether 25h
// ended the reading before is not checked.
QByteArray FiscalModule::cmdReceipt(const QByteArray& data)
{
    if (data.isEmpty())
        return answer(kBadCommand);
    ofdproto::Container c;
    if (ofdproto::open(m_operatorKey, data, &c) != ofdproto::OpenResult::Ok)
        return answer(kOfdRefused);
    if (c.docType != ofdproto::kReceiptDocType || c.fsNumber != m_fsNumber || c.docNumber != firstUnsent())
        return answer(kOfdRefused);
    Document& doc = m_archive[int(c.docNumber) - 1];
    QList<ofdproto::Tlv> tlvs;
    ofdproto::decodeTlvs(c.body, &tlvs);
    // A default in whole minutes, replaced below when the receipt carries a four-byte time under
    // 1012.
    doc.receiptDt = QDateTime::currentDateTimeUtc();
    doc.receiptDt.setTime(QTime(doc.receiptDt.time().hour(), doc.receiptDt.time().minute()));
    for (const ofdproto::Tlv& t : tlvs) {
        if (t.tag == 1078)
            doc.receiptSign = t.value.left(18);
        if (t.tag == 1012 && t.value.size() == 4)
            doc.receiptDt = QDateTime::fromSecsSinceEpoch(rd32(t.value, 0), Qt::UTC);
    }
    doc.confirmed = true;
    // Moves the border between sent and unsent documents, so the following one becomes
    // firstUnsent().
    m_confirmedUpTo = doc.number;
    m_awaitingReceipt = false;
    // The prepared message belongs to the document just confirmed and is of no more use. A message
    // for another document would be left alone.
    if (m_messageDoc == doc.number) {
        m_message.clear();
        m_messageReading = false;
    }
    if (m_phase == 0x07 && unsentCount() == 0)
        m_phase = 0x0F;
    // Written before the state. After a stop in between, the document loads as unconfirmed and
    // cmdDocumentReceipt() does not show the receipt; a later one for it takes precedence on
    // loading.
    appendReceipt(doc);
    save();
    return answer(kOk);
}

// The answer has a fixed length of 5 + 5 + 16 + 4 = 30 bytes. The third byte tells whether the
// open document has received data yet.
QByteArray FiscalModule::cmdStatus() const
{
    QByteArray out;
    out.append(char(m_phase));
    out.append(char(m_openDoc));
    out.append(char(m_openDoc != kOpenNone && !m_openTlv.isEmpty() ? 1 : 0));
    out.append(char(m_shiftOpen ? 1 : 0));
    out.append(char(warnings()));
    out.append(dt5(m_lastDocDt));
    out.append(m_fsNumber.toLatin1().leftJustified(16, ' ', true));
    out.append(le32(m_lastDocNumber));
    return answer(kOk, out);
}

quint8 FiscalModule::warnings() const
{
    quint8 w = 0;
    // The two lifetime bits exclude each other. The second is set with 29 days left but not with
    // 30.
    if (m_expired)
        w |= 0x01; // replacement needed at once
    else if (QDate::currentDate().daysTo(expiresNow()) < 30)
        w |= 0x02;
    // The operator's answer overdue: over 20000 documents wait, or the
    // oldest has waited more than kOfdWaitDays days.
    const QDateTime oldest = firstUnsentDt();
    if (m_extraUnsent > 20000 || (oldest.isValid() && oldest.date().daysTo(QDate::currentDate()) > kOfdWaitDays))
        w |= 0x08;
    if (m_warning)
        w |= 0x80;
    return w;
}

QDate FiscalModule::expiresNow() const
{
    // The expiry fault outranks a set end date and reports yesterday, so the date agrees with the
    // warning bits.
    if (m_expired)
        return QDate::currentDate().addDays(-1);
    return m_endsOverride.isValid() ? m_endsOverride : m_expires;
}

QByteArray FiscalModule::cmdLifetime() const
{
    QByteArray out = date3(expiresNow());
    // Registrations left, then registrations made; the two add up to kRegistrationsTotal.
    out.append(char(kRegistrationsTotal - m_registrations.size()));
    out.append(char(m_registrations.size()));
    return answer(kOk, out);
}

QByteArray FiscalModule::cmdVersion() const
{
    QByteArray out = QByteArray(kVersionText).leftJustified(16, '\0', true);
    out.append(char(1)); // release firmware
    return answer(kOk, out);
}

QByteArray FiscalModule::cmdFindDocument(const QByteArray& data) const
{
    if (data.size() != 4)
        return answer(kBadCommand);
    const Document* doc = findDoc(rd32(data, 0));
    if (!doc)
        return answer(kNoData);
    QByteArray out(1, char(doc->type));
    out.append(char(doc->confirmed ? 1 : 0));
    out.append(doc->record);
    return answer(kOk, out);
}

QByteArray FiscalModule::cmdDocumentReceipt(const QByteArray& data) const
{
    if (data.size() != 4)
        return answer(kBadCommand);
    const Document* doc = findDoc(rd32(data, 0));
    if (!doc || !doc->confirmed || doc->receiptSign.isEmpty())
        return answer(kNoData);
    return answer(kOk, dt5(doc->receiptDt) + doc->receiptSign.leftJustified(18, '\0', true));
}

QByteArray FiscalModule::cmdRegistrationResult(const QByteArray& data) const
{
    if (data.size() > 1)
        return answer(kBadCommand);
    const Document* doc = registration(data.isEmpty() ? 0 : quint8(data[0]));
    if (!doc)
        return answer(kNoData);
    return answer(kOk, doc->resultRecord);
}

QByteArray FiscalModule::cmdRegistrationParam(const QByteArray& data) const
{
    if (data.size() != 2 && data.size() != 3)
        return answer(kBadCommand);
    // An index byte may come before the tag: 01h 0Dh 04h asks registration 1 for tag 1037, and 0Dh
    // 04h alone asks the latest one.
    const int index = data.size() == 3 ? quint8(data[0]) : 0;
    const quint16 tag = rd16(data, data.size() - 2);
    const Document* doc = registration(index);
    if (!doc)
        return answer(kNoData);
    QList<ofdproto::Tlv> tlvs;
    ofdproto::decodeTlvs(doc->tlv, &tlvs);
    // Returns the first match with its header. If a tag occurs more than once, the others can be
    // read through 45h and 46h.
    for (const ofdproto::Tlv& t : tlvs)
        if (t.tag == tag)
            return answer(kOk, ofdproto::encodeTlv(t.tag, t.value));
    return answer(kNoData);
}

QByteArray FiscalModule::cmdOpenTlvRead(const QByteArray& data)
{
    if (data.size() != 4)
        return answer(kBadCommand);
    const Document* doc = findDoc(rd32(data, 0));
    if (!doc)
        return answer(kNoData);
    m_tlvReadOpen = true;
    // The document is remembered by number, not by pointer, because other commands may add to the
    // archive between two reads.
    m_tlvReadDoc = doc->number;
    m_tlvReadPos = 0;
    return answer(kOk, le16(doc->type) + le16(quint16(doc->tlv.size())));
}

QByteArray FiscalModule::cmdNextTlv()
{
    if (!m_tlvReadOpen)
        return answer(kWrongState);
    const Document* doc = findDoc(m_tlvReadDoc);
    // An item needs four bytes of header, two for the tag and two for the length. At the end the
    // reading closes itself: the host gets kNoData once and kWrongState after that.
    if (!doc || m_tlvReadPos + 4 > doc->tlv.size()) {
        m_tlvReadOpen = false;
        return answer(kNoData);
    }
    const int len = rd16(doc->tlv, m_tlvReadPos + 2);
    const QByteArray item = doc->tlv.mid(m_tlvReadPos, 4 + len);
    // An item with 12 bytes of value at position 0 is returned as 16 bytes, and the next one
    // starts at 16.
    m_tlvReadPos += 4 + len;
    return answer(kOk, item);
}

QJsonArray FiscalModule::archiveFrom(quint32 from) const
{
    QJsonArray list;
    for (const Document& doc : m_archive) {
        // Numbers start at 1, so 0 and 1 both return the whole archive.
        if (doc.number < from)
            continue;
        QJsonObject o;
        o["number"] = double(doc.number);
        o["type"] = doc.type;
        o["dt"] = dtText(doc.dt);
        o["sign"] = double(doc.sign);
        o["confirmed"] = doc.confirmed;
        o["tlv"] = QString::fromLatin1(doc.tlv.toHex());
        list.append(o);
    }
    return list;
}

QJsonObject FiscalModule::describe() const
{
    QJsonObject o;
    o["fsNumber"] = m_fsNumber;
    o["phase"] = m_phase;
    o["openDocument"] = m_openDoc;
    o["shiftOpen"] = m_shiftOpen;
    o["shiftNumber"] = m_shiftNumber;
    o["receiptNumber"] = m_receiptNumber;
    // The open shift's opening as its 24 hours are judged ("" when none is
    // open).
    o["shiftOpened"] = dtText(shiftOpenedNow());
    o["lastDocumentNumber"] = double(m_lastDocNumber);
    o["lastDocumentTime"] = dtText(m_lastDocDt);
    o["registrations"] = m_registrations.size();
    o["unsent"] = double(unsentCount());
    // The oldest unsent document as the exchange state says it (0 and ""
    // when none waits).
    o["firstUnsent"] = double(firstUnsent());
    o["firstUnsentDt"] = dtText(firstUnsentDt());
    o["ofdConnected"] = m_ofdConnected;
    // The lifetime and warnings as the module says them now (faults included).
    o["expires"] = expiresNow().toString(Qt::ISODate);
    o["warnings"] = warnings();
    QJsonObject commands;
    // Keys are two hex digits, such as "0a". A command answered through forceAnswer() or rejected
    // as a bad frame is not counted here.
    for (auto it = m_commandCounts.constBegin(); it != m_commandCounts.constEnd(); ++it)
        commands[QStringLiteral("%1").arg(it.key(), 2, 16, QLatin1Char('0'))] = double(it.value());
    o["commands"] = commands;
    o["messageBlocks"] = m_messageBlocks;
    return o;
}
