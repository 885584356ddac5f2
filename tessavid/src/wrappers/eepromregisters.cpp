/*
 * Maps numbered registers onto fixed places in the board EEPROM and converts between the stored
 * bytes and numbers, CP866 text, dates, amounts and shift totals. A getter or setter takes its
 * register's offset and size from one table, uses the caller's SyncEeprom or one made for the
 * call, and mostly goes through a shared helper. Erased bytes (FFh) are usually turned into a
 * default on reading, so that a new board reads as empty. Counting a document needs an order:
 * setTotalsPending, then writeTotals, then finishDocument, which moves the receipt number, drawer
 * and ledger in a single write. The composites at the end gather or store whole registration and
 * shift records.
 */
#include "wrappers/eepromregisters.h"
#include "wrappers/boardidentity.h"
#include "wrappers/operationtotals.h"
#include "wrappers/synceeprom.h"

#include "keychecksum.h"

#include "cycledata.h"
#include "regdata.h"
#include "regnumbervalidator.h"

#include <QDebug>
#include <QTextCodec>
#include <QtEndian>

#include <cstring>

namespace {

// Register id to offset and size in bytes. The offsets are the format of boards already written,
// so an entry can't be moved or resized without making their contents unreadable.
const QHash<EepromRegisterId, EepromRegisterPlace>& buildTable()
{
    // Registers 22, 23, 29, 38 and 39 must stay together: they fill 016Ch to 017Fh, apart from one
    // free byte at 0177h, inside the 32-byte page that starts at 0160h. finishDocument depends on
    // this to change them in one write.
    static const QHash<EepromRegisterId, EepromRegisterPlace> table = {
        { 21, { 0x0000, 364 } }, { 22, { 0x016C, 2 } },  { 23, { 0x016E, 4 } },   { 29, { 0x0172, 5 } },
        { 1, { 0x0200, 1 } },    { 2, { 0x0201, 256 } }, { 3, { 0x0301, 12 } },   { 4, { 0x030D, 1 } },
        { 5, { 0x030E, 20 } },   { 6, { 0x0322, 2 } },   { 32, { 0x0324, 12 } },  { 8, { 0x0330, 1 } },
        { 9, { 0x0331, 64 } },   { 10, { 0x0371, 12 } }, { 11, { 0x037D, 256 } }, { 12, { 0x047D, 256 } },
        { 13, { 0x057D, 12 } },  { 14, { 0x0589, 256 } }, { 15, { 0x0689, 16 } }, { 16, { 0x0699, 3 } },
        { 17, { 0x069C, 2 } },   { 18, { 0x069E, 1 } },  { 19, { 0x069F, 4 } },   { 20, { 0x06A3, 4 } },
        { 24, { 0x06A7, 5 } },   { 25, { 0x06AC, 5 } },  { 26, { 0x06B1, 2 } },   { 27, { 0x06B3, 2 } },
        { 28, { 0x06B5, 138 } }, { 30, { 0x073F, 256 } }, { 31, { 0x083F, 64 } }, { 7, { 0x087F, 20 } },
        { 37, { 0x0F80, 4 } },   { 35, { 0x0FA0, 64 } }, { 36, { 0x0FEC, 12 } },  { 0, { 0x0FF0, 8 } },
        { 33, { 0x0FF8, 2 } },   { 34, { 0x0FFA, 6 } },
        // In bytes the first layout left free (boards that carry it read
        // them erased): the totals ledger within one 32-byte page, and the
        // shift's starting values.
        { 38, { 0x0178, 4 } },   { 39, { 0x017C, 4 } },  { 40, { 0x0180, 40 } },
    };
    return table;
}

// Built before main so that the table is never built concurrently.
const auto& g_registerTable = buildTable();

// The codec belongs to Qt and must not be deleted; the static only saves the lookup by name.
QTextCodec* cp866()
{
    static QTextCodec* codec = QTextCodec::codecForName("CP866");
    return codec;
}

// Tells an erased field from a written one. An empty array is not erased: a read that gave no
// bytes must not pass for a blank register.
bool allFF(const QByteArray& bytes)
{
    return !bytes.isEmpty() && bytes.count(char(0xFF)) == bytes.size();
}

// The same pattern as four erased bytes, so a time never written and a time deliberately cleared
// read alike.
constexpr quint32 NO_TIME = 0xFFFFFFFFu;

// The value's low `width` bytes, big-endian, into `out`; false when the
// value does not fit them (a negative one never does).
bool numberBytes(const brass::FixNumber& value, int width, char* out)
{
    // The value is laid out in eight big-endian bytes and the upper 8 - width of them must be
    // zero. With width 5, 2^40 has a 1 in bytes[2] and is refused, and a negative value fails at
    // bytes[0], which holds its sign bit.
    char bytes[8];
    qToBigEndian<qint64>(value.value(), bytes);
    for (int i = 0; i < 8 - width; ++i)
        if (bytes[i] != 0)
            return false;
    // Reached only when the value fits, so a refused value leaves the caller's buffer as it was.
    std::memcpy(out, bytes + 8 - width, size_t(width));
    return true;
}

// The given SyncEeprom, or one made for the call and deleted after it.
class EepromUse
{
public:
    // Ownership is settled here: a given object stays the caller's and must outlive this one,
    // while a null pointer means one is made for the key. Passing one object through a series of
    // calls avoids making a new one for each register.
    EepromUse(const QString& key, SyncEeprom* given) : m_eeprom(given), m_own(!given)
    {
        if (!m_eeprom)
            m_eeprom = new SyncEeprom(key);
    }
    ~EepromUse()
    {
        // Deleting a given object here would leave the caller, who goes on to the next register
        // with it, holding a dangling pointer.
        if (m_own)
            delete m_eeprom;
    }
    SyncEeprom* get() const { return m_eeprom; }
    bool present() const { return m_eeprom->isPresent(); }

private:
    // A copy would carry the same pointer and m_own, and the object would be deleted twice.
    Q_DISABLE_COPY(EepromUse)
    SyncEeprom* m_eeprom;
    bool m_own;
};

} // namespace

EepromRegisterPlace EepromRegisterMap::place(EepromRegisterId id)
{
    // An id that is not in the table gives a default-constructed place, not an error, so a new
    // register needs its table entry before its accessors are used.
    return g_registerTable.value(id);
}

const QHash<EepromRegisterId, EepromRegisterPlace>& EepromRegisterMap::table()
{
    return g_registerTable;
}

// The span that finishDocument reads and writes as one block, from the start of LastCheckNumber to
// the end of TotalsCounted. With those at 016Ch and 017Ch (4 bytes) the size is 017Ch + 4 - 016Ch
// = 20 bytes. LastDocNumber, Cash and TotalsPending must lie between the two ends, since
// finishDocument addresses them inside the block.
EepromRegisterPlace EepromRegisterMap::documentCounters()
{
    const EepromRegisterPlace first = place(eepromreg::LastCheckNumber);
    const EepromRegisterPlace last = place(eepromreg::TotalsCounted);
    return { first.offset, quint16(last.offset + last.size - first.offset) };
}

EepromRegisters::EepromRegisters(const QString& key) : m_key(key) {}

EepromRegisters::~EepromRegisters() = default;

// --- primitives -----------------------------------------------------------

EepromRegisterError EepromRegisters::writeNumber(quint16 offset, quint8 width, const brass::FixNumber& value, SyncEeprom* eeprom)
{
    // The sum is made in int, so an offset near the top of quint16 can't wrap round and pass the
    // check.
    if (width < 1 || width > 8 || static_cast<int>(offset) + width > SyncEeprom::SIZE)
        return EepromRangeError;
    EepromUse use(m_key, eeprom);
    if (!use.present())
        return EepromWriteError;
    // Eight bytes hold any qint64, negative ones included, so this width skips the fit check that
    // the narrower ones need.
    if (width == 8)
        return use.get()->writeUInt64(offset, static_cast<quint64>(value.value())) ? EepromNoError : EepromWriteError;
    QByteArray bytes(width, '\0');
    // An amount too large for the register is refused before anything is written; cutting it to
    // its low bytes would store a different, plausible amount. All ones does fit, but readNumber
    // takes it for an erased field, which is why a five-byte counter stops at 2^40 - 2.
    if (!numberBytes(value, width, bytes.data()))
        return EepromValueError;
    return use.get()->write(offset, bytes) ? EepromNoError : EepromWriteError;
}

EepromRegisterError EepromRegisters::readNumber(quint16 offset, quint8 width, brass::FixNumber& value, SyncEeprom* eeprom)
{
    if (width < 1 || width > 8 || static_cast<int>(offset) + width > SyncEeprom::SIZE)
        return EepromRangeError;
    EepromUse use(m_key, eeprom);
    if (!use.present())
        return EepromWriteError;
    // Stays zero for an erased field, so a counter never written reads as 0 and not as 2^40 - 1.
    qint64 raw = 0;
    if (width == 8) {
        quint64 v = 0;
        if (!use.get()->readUInt64(offset, v))
            return EepromReadError;
        // An erased eight-byte field is the bit pattern of -1; it becomes 0 like the narrower
        // widths.
        raw = v == ~quint64(0) ? 0 : static_cast<qint64>(v);
    } else {
        QByteArray bytes;
        if (!use.get()->read(offset, width, bytes) || bytes.size() != width)
            return EepromReadError;
        if (!allFF(bytes))
            for (char c : bytes)
                raw = (raw << 8) | static_cast<quint8>(c);
    }
    // Sets only the raw integer, the counterpart of the value() that writeNumber stores. On the
    // error paths above the caller's number is left unchanged.
    value.setValue(raw);
    return EepromNoError;
}

EepromRegisterError EepromRegisters::writeString(quint16 offset, quint16 width, const QString& text, SyncEeprom* eeprom)
{
    if (width == 0 || static_cast<int>(offset) + width > SyncEeprom::SIZE)
        return EepromRangeError;
    // Unlike the number primitives, the string ones make no SyncEeprom of their own: readText and
    // writeText supply it.
    if (!eeprom)
        return EepromWriteError;
    // The length is checked after encoding, because the register's size is in CP866 bytes and not
    // in QString characters.
    QByteArray bytes = cp866()->fromUnicode(text);
    // Text that is too long is an error and is never cut short, so the register keeps its old
    // contents.
    if (bytes.size() > width)
        return EepromValueError;
    // Padding with zeros to the full width wipes the tail of a longer earlier text. A text of
    // exactly the register's width gets no terminator, which readString allows for.
    bytes.append(QByteArray(width - bytes.size(), '\0'));
    return eeprom->write(offset, bytes) ? EepromNoError : EepromWriteError;
}

EepromRegisterError EepromRegisters::readString(quint16 offset, quint16 width, QString& text, SyncEeprom* eeprom)
{
    text.clear();
    if (width == 0 || static_cast<int>(offset) + width > SyncEeprom::SIZE)
        return EepromRangeError;
    if (!eeprom)
        return EepromReadError;
    QByteArray bytes;
    if (!eeprom->read(offset, width, bytes))
        return EepromReadError;
    // An erased register is an empty text and not an error; decoding it would give a row of FFh
    // characters.
    if (allFF(bytes))
        return EepromNoError;
    // The first zero ends the text. When there is none, indexOf gives -1 and the whole width is
    // text, as with 12 characters in a 12-byte register.
    const int end = bytes.indexOf('\0');
    if (end >= 0)
        bytes.truncate(end);
    text = cp866()->toUnicode(bytes);
    return EepromNoError;
}

// --- register helpers -----------------------------------------------------

EepromRegisterError EepromRegisters::readText(EepromRegisterId id, QString& out, SyncEeprom* e)
{
    // Cleared first, so a failed read leaves an empty string and not the text of the register read
    // before it into the same variable.
    out.clear();
    const EepromRegisterPlace p = EepromRegisterMap::place(id);
    EepromUse use(m_key, e);
    return readString(p.offset, p.size, out, use.get());
}

EepromRegisterError EepromRegisters::writeText(EepromRegisterId id, const QString& value, SyncEeprom* e)
{
    const EepromRegisterPlace p = EepromRegisterMap::place(id);
    EepromUse use(m_key, e);
    return writeString(p.offset, p.size, value, use.get());
}

// Reads a one-byte register, giving the caller's erased value in place of FFh. FFh therefore can't
// be used as a real value: written with writeByteReg, it would come back as the default.
EepromRegisterError EepromRegisters::readByteReg(EepromRegisterId id, quint8& out, quint8 erased, SyncEeprom* e)
{
    const EepromRegisterPlace p = EepromRegisterMap::place(id);
    EepromUse use(m_key, e);
    if (!use.present())
        return EepromReadError;
    quint8 value = 0;
    const bool ok = use.get()->readByte(p.offset, value);
    out = (ok && value == 0xFF) ? erased : value;
    return ok ? EepromNoError : EepromReadError;
}

EepromRegisterError EepromRegisters::writeByteReg(EepromRegisterId id, quint8 value, SyncEeprom* e)
{
    const EepromRegisterPlace p = EepromRegisterMap::place(id);
    EepromUse use(m_key, e);
    if (!use.present())
        return EepromWriteError;
    return use.get()->writeByte(p.offset, value) ? EepromNoError : EepromWriteError;
}

// Reads a two-byte register with FFFFh standing for erased. On an error the output is not touched,
// which is why the getters built on it set their default before the call.
EepromRegisterError EepromRegisters::readU16Reg(EepromRegisterId id, quint16& out, quint16 erased, SyncEeprom* e)
{
    const EepromRegisterPlace p = EepromRegisterMap::place(id);
    EepromUse use(m_key, e);
    if (!use.present())
        return EepromReadError;
    quint16 value = 0;
    if (!use.get()->readUInt16(p.offset, value))
        return EepromReadError;
    out = value == 0xFFFF ? erased : value;
    return EepromNoError;
}

EepromRegisterError EepromRegisters::writeU16Reg(EepromRegisterId id, quint16 value, SyncEeprom* e)
{
    const EepromRegisterPlace p = EepromRegisterMap::place(id);
    EepromUse use(m_key, e);
    if (!use.present())
        return EepromWriteError;
    return use.get()->writeUInt16(p.offset, value) ? EepromNoError : EepromWriteError;
}

// Times are unsigned seconds since 1970 UTC; FFFFFFFFh is no time.
EepromRegisterError EepromRegisters::readTime(EepromRegisterId id, QDateTime& out, SyncEeprom* e)
{
    // A null time covers both an erased register and a failed read, so only the returned code
    // tells the two apart.
    out = QDateTime();
    const EepromRegisterPlace p = EepromRegisterMap::place(id);
    EepromUse use(m_key, e);
    if (!use.present())
        return EepromReadError;
    quint32 value = 0;
    if (!use.get()->readUInt32(p.offset, value))
        return EepromReadError;
    // The count is widened from unsigned, so values from 80000000h up, which begin in January
    // 2038, stay later dates and do not turn into ones before 1970. Zero is a real time, the start
    // of 1970. The result is in the local zone of the machine.
    if (value != NO_TIME)
        out = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(value), Qt::UTC).toLocalTime();
    return EepromNoError;
}

// The table's size sets the width of the number, so an amount register is widened in the table and
// not here. Amounts keep the five-byte limit and the erased-is-zero rule of readNumber.
EepromRegisterError EepromRegisters::readAmount(EepromRegisterId id, brass::FixNumber& out, SyncEeprom* e)
{
    const EepromRegisterPlace p = EepromRegisterMap::place(id);
    return readNumber(p.offset, static_cast<quint8>(p.size), out, e);
}

EepromRegisterError EepromRegisters::writeAmount(EepromRegisterId id, const brass::FixNumber& value, SyncEeprom* e)
{
    const EepromRegisterPlace p = EepromRegisterMap::place(id);
    return writeNumber(p.offset, static_cast<quint8>(p.size), value, e);
}

// --- single registers -----------------------------------------------------

using namespace eepromreg;

EepromRegisterError EepromRegisters::getFormatVersion(quint8& out, SyncEeprom* e) { out = 0; return readByteReg(FormatVersion, out, 0, e); }
EepromRegisterError EepromRegisters::setFormatVersion(quint8 value, SyncEeprom* e) { return writeByteReg(FormatVersion, value, e); }
// The text getters and setters share one behaviour: an erased register reads as empty, a failed
// read also leaves the output empty, and a value longer than the register is refused with
// EepromValueError.
EepromRegisterError EepromRegisters::getUserName(QString& out, SyncEeprom* e) { return readText(UserName, out, e); }
EepromRegisterError EepromRegisters::setUserName(const QString& value, SyncEeprom* e) { return writeText(UserName, value, e); }
EepromRegisterError EepromRegisters::getUserInn(QString& out, SyncEeprom* e) { return readText(UserInn, out, e); }
EepromRegisterError EepromRegisters::setUserInn(const QString& value, SyncEeprom* e) { return writeText(UserInn, value, e); }
// The default appears twice for two cases: the assignment serves a board that is not present,
// where readByteReg returns before touching the output, and the argument serves an erased
// register. Without it an erased byte would read as every bit set.
EepromRegisterError EepromRegisters::getTaxes(quint8& out, SyncEeprom* e) { out = 0x80; return readByteReg(Taxes, out, 0x80, e); }
EepromRegisterError EepromRegisters::setTaxes(quint8 value, SyncEeprom* e) { return writeByteReg(Taxes, value, e); }
EepromRegisterError EepromRegisters::getRegNumber(QString& out, SyncEeprom* e) { return readText(RegNumber, out, e); }
EepromRegisterError EepromRegisters::setRegNumber(const QString& value, SyncEeprom* e) { return writeText(RegNumber, value, e); }
// 8000h replaces the FFFFh of an erased register, in which every flag would seem set, among them
// the 0004h that makes getRegData read the box id.
EepromRegisterError EepromRegisters::getCashboxFlags(quint16& out, SyncEeprom* e) { out = 0x8000; return readU16Reg(CashboxFlags, out, 0x8000, e); }
EepromRegisterError EepromRegisters::setCashboxFlags(quint16 value, SyncEeprom* e) { return writeU16Reg(CashboxFlags, value, e); }
EepromRegisterError EepromRegisters::getBoxId(QString& out, SyncEeprom* e) { return readText(BoxId, out, e); }
EepromRegisterError EepromRegisters::setBoxId(const QString& value, SyncEeprom* e) { return writeText(BoxId, value, e); }
EepromRegisterError EepromRegisters::getAgentFlags(quint8& out, SyncEeprom* e) { out = 0x80; return readByteReg(AgentFlags, out, 0x80, e); }
EepromRegisterError EepromRegisters::setAgentFlags(quint8 value, SyncEeprom* e) { return writeByteReg(AgentFlags, value, e); }
EepromRegisterError EepromRegisters::getCashier(QString& out, SyncEeprom* e) { return readText(Cashier, out, e); }
EepromRegisterError EepromRegisters::setCashier(const QString& value, SyncEeprom* e) { return writeText(Cashier, value, e); }
EepromRegisterError EepromRegisters::getCashierInn(QString& out, SyncEeprom* e) { return readText(CashierInn, out, e); }
EepromRegisterError EepromRegisters::setCashierInn(const QString& value, SyncEeprom* e) { return writeText(CashierInn, value, e); }
EepromRegisterError EepromRegisters::getPaymentAddress(QString& out, SyncEeprom* e) { return readText(PaymentAddress, out, e); }
EepromRegisterError EepromRegisters::setPaymentAddress(const QString& value, SyncEeprom* e) { return writeText(PaymentAddress, value, e); }
EepromRegisterError EepromRegisters::getPaymentPlace(QString& out, SyncEeprom* e) { return readText(PaymentPlace, out, e); }
EepromRegisterError EepromRegisters::setPaymentPlace(const QString& value, SyncEeprom* e) { return writeText(PaymentPlace, value, e); }
EepromRegisterError EepromRegisters::getOfdInn(QString& out, SyncEeprom* e) { return readText(OfdInn, out, e); }
EepromRegisterError EepromRegisters::setOfdInn(const QString& value, SyncEeprom* e) { return writeText(OfdInn, value, e); }
EepromRegisterError EepromRegisters::getOfdName(QString& out, SyncEeprom* e) { return readText(OfdName, out, e); }
EepromRegisterError EepromRegisters::setOfdName(const QString& value, SyncEeprom* e) { return writeText(OfdName, value, e); }
EepromRegisterError EepromRegisters::getFsNumber(QString& out, SyncEeprom* e) { return readText(FsNumber, out, e); }
EepromRegisterError EepromRegisters::setFsNumber(const QString& value, SyncEeprom* e) { return writeText(FsNumber, value, e); }
EepromRegisterError EepromRegisters::getFnsSite(QString& out, SyncEeprom* e) { return readText(FnsSite, out, e); }
EepromRegisterError EepromRegisters::setFnsSite(const QString& value, SyncEeprom* e) { return writeText(FnsSite, value, e); }
EepromRegisterError EepromRegisters::getUserEMail(QString& out, SyncEeprom* e) { return readText(UserEMail, out, e); }
EepromRegisterError EepromRegisters::setUserEMail(const QString& value, SyncEeprom* e) { return writeText(UserEMail, value, e); }

EepromRegisterError EepromRegisters::getRegDate(QDate& out, SyncEeprom* e)
{
    out = QDate();
    const EepromRegisterPlace p = EepromRegisterMap::place(RegDate);
    EepromUse use(m_key, e);
    if (!use.present())
        return EepromReadError;
    QByteArray bytes;
    if (!use.get()->read(p.offset, p.size, bytes) || bytes.size() != 3)
        return EepromReadError;
    // The year is kept as a signed byte counted from 2000, then month and day: 18h 03h 0Fh is 15
    // March 2024. Erased bytes leave the null date, and bytes that form no real date make an
    // invalid QDate, so callers check isValid.
    if (!allFF(bytes))
        out = QDate(2000 + static_cast<qint8>(bytes.at(0)), static_cast<quint8>(bytes.at(1)), static_cast<quint8>(bytes.at(2)));
    return EepromNoError;
}

EepromRegisterError EepromRegisters::setRegDate(const QDate& value, SyncEeprom* e)
{
    const EepromRegisterPlace p = EepromRegisterMap::place(RegDate);
    EepromUse use(m_key, e);
    if (!use.present())
        return EepromWriteError;
    // Starts as the erased pattern, so a null date, or one outside the range below, is stored as
    // no date and reads back as null.
    QByteArray bytes(3, char(0xFF));
    // The upper limit comes from the signed byte that getRegDate reads: 2127 - 2000 = 127 is the
    // largest it holds, and 2128 would come back as 1872.
    if (value.isValid() && value.year() > 2000 && value.year() <= 2127) {
        bytes[0] = static_cast<char>(value.year() - 2000);
        bytes[1] = static_cast<char>(value.month());
        bytes[2] = static_cast<char>(value.day());
    }
    return use.get()->write(p.offset, bytes) ? EepromNoError : EepromWriteError;
}

EepromRegisterError EepromRegisters::getCycleNumber(quint16& out, SyncEeprom* e) { out = 0; return readU16Reg(CycleNumber, out, 0, e); }

// Bit 0 set means the shift is closed. An erased register counts as closed, so a new board has no
// open shift.
EepromRegisterError EepromRegisters::getCycleFlags(int& out, SyncEeprom* e)
{
    quint8 flags = 1;
    const EepromRegisterError err = readByteReg(CycleFlags, flags, 1, e);
    // The 0 given on failure has bit 0 clear, which by itself looks like an open shift; the
    // returned code must be checked before the flags are used.
    out = err == EepromNoError ? flags : 0;
    return err;
}

EepromRegisterError EepromRegisters::isCycleOpen(bool& out, SyncEeprom* e)
{
    int flags = 0;
    const EepromRegisterError err = getCycleFlags(flags, e);
    // The error is tested as well as the bit, so that a board that can't be read is reported as
    // not open.
    out = err == EepromNoError && !(flags & 1);
    return err;
}

EepromRegisterError EepromRegisters::getCycleOpened(QDateTime& out, SyncEeprom* e) { return readTime(CycleOpened, out, e); }
EepromRegisterError EepromRegisters::getLastCheckNumber(quint16& out, SyncEeprom* e) { out = 0; return readU16Reg(LastCheckNumber, out, 0, e); }
EepromRegisterError EepromRegisters::setLastCheckNumber(quint16 value, SyncEeprom* e) { return writeU16Reg(LastCheckNumber, value, e); }

EepromRegisterError EepromRegisters::getLastDocNumber(qint32& out, SyncEeprom* e)
{
    out = 0;
    const EepromRegisterPlace p = EepromRegisterMap::place(LastDocNumber);
    EepromUse use(m_key, e);
    if (!use.present())
        return EepromReadError;
    qint32 value = 0;
    if (!use.get()->readInt32(p.offset, value))
        return EepromReadError;
    // -1 is four erased bytes read as a signed number; a board that has made no document gives 0.
    out = value == -1 ? 0 : value;
    return EepromNoError;
}

EepromRegisterError EepromRegisters::setLastDocNumber(qint32 value, SyncEeprom* e)
{
    const EepromRegisterPlace p = EepromRegisterMap::place(LastDocNumber);
    EepromUse use(m_key, e);
    if (!use.present())
        return EepromWriteError;
    return use.get()->writeInt32(p.offset, value) ? EepromNoError : EepromWriteError;
}

EepromRegisterError EepromRegisters::getIntroductionsSum(brass::FixNumber& out, SyncEeprom* e) { return readAmount(IntroductionsSum, out, e); }
EepromRegisterError EepromRegisters::setIntroductionsSum(const brass::FixNumber& value, SyncEeprom* e) { return writeAmount(IntroductionsSum, value, e); }
EepromRegisterError EepromRegisters::getPayoutsSum(brass::FixNumber& out, SyncEeprom* e) { return readAmount(PayoutsSum, out, e); }
EepromRegisterError EepromRegisters::setPayoutsSum(const brass::FixNumber& value, SyncEeprom* e) { return writeAmount(PayoutsSum, value, e); }
EepromRegisterError EepromRegisters::getIntroductionsCount(quint16& out, SyncEeprom* e) { out = 0; return readU16Reg(IntroductionsCount, out, 0, e); }
EepromRegisterError EepromRegisters::setIntroductionsCount(quint16 value, SyncEeprom* e) { return writeU16Reg(IntroductionsCount, value, e); }
EepromRegisterError EepromRegisters::getPayoutsCount(quint16& out, SyncEeprom* e) { out = 0; return readU16Reg(PayoutsCount, out, 0, e); }
EepromRegisterError EepromRegisters::setPayoutsCount(quint16 value, SyncEeprom* e) { return writeU16Reg(PayoutsCount, value, e); }
EepromRegisterError EepromRegisters::getCash(brass::FixNumber& out, SyncEeprom* e) { return readAmount(Cash, out, e); }
// Writes the drawer alone. While a document is being counted the same register is written by
// finishDocument, together with the document's numbers.
EepromRegisterError EepromRegisters::setCash(const brass::FixNumber& value, SyncEeprom* e) { return writeAmount(Cash, value, e); }

EepromRegisterError EepromRegisters::getRegDocRef(qint16& flags, qint32& number, SyncEeprom* e)
{
    flags = 0;
    number = 0;
    const EepromRegisterPlace p = EepromRegisterMap::place(RegDocRef);
    EepromUse use(m_key, e);
    if (!use.present())
        return EepromReadError;
    QByteArray bytes;
    if (!use.get()->read(p.offset, p.size, bytes) || bytes.size() != p.size)
        return EepromReadError;
    // Only the first six bytes carry data, two of flags and four of number, so only they decide
    // whether the reference is erased; flags and number then stay 0.
    if (!allFF(bytes.left(6))) {
        flags = qFromBigEndian<qint16>(bytes.constData());
        number = qFromBigEndian<qint32>(bytes.constData() + 2);
    }
    return EepromNoError;
}

EepromRegisterError EepromRegisters::setRegDocRef(quint16 flags, quint32 number, SyncEeprom* e)
{
    const EepromRegisterPlace p = EepromRegisterMap::place(RegDocRef);
    // Filled with FFh first, so bytes of the register beyond the six in use keep the erased
    // pattern.
    QByteArray bytes(p.size, char(0xFF));
    qToBigEndian<quint16>(flags, bytes.data());
    qToBigEndian<quint32>(number, bytes.data() + 2);
    EepromUse use(m_key, e);
    if (!use.present())
        return EepromWriteError;
    return use.get()->write(p.offset, bytes) ? EepromNoError : EepromWriteError;
}

// Puts back the erased pattern, which getRegDocRef reports as flags 0 and number 0.
EepromRegisterError EepromRegisters::clearRegDocRef(SyncEeprom* e)
{
    const EepromRegisterPlace p = EepromRegisterMap::place(RegDocRef);
    EepromUse use(m_key, e);
    if (!use.present())
        return EepromWriteError;
    return use.get()->write(p.offset, QByteArray(p.size, char(0xFF))) ? EepromNoError : EepromWriteError;
}

// Gives the model as decimal text. The error code is dropped: an empty string is the only sign
// that the board is absent or the read failed.
QString EepromRegisters::getModel(SyncEeprom* e)
{
    quint16 model = 0;
    const EepromRegisterPlace p = EepromRegisterMap::place(Model);
    EepromUse use(m_key, e);
    if (!use.present() || !use.get()->readUInt16(p.offset, model))
        return QString();
    return QString::number(model);
}

QString EepromRegisters::getVersion(SyncEeprom* e)
{
    QString out;
    return readText(Version, out, e) == EepromNoError ? out : QString();
}

QString EepromRegisters::getModelName(SyncEeprom* e)
{
    QString out;
    return readText(ModelName, out, e) == EepromNoError ? out : QString();
}

// --- identity -------------------------------------------------------------

EepromRegisterError EepromRegisters::readKeyLocator(quint16& address, quint16& length, SyncEeprom* e)
{
    // The locator says where the serial record lies and how long it is, so readSerial reads it
    // first and takes both values from the board instead of the register table.
    const EepromRegisterPlace p = EepromRegisterMap::place(Locator);
    EepromUse use(m_key, e);
    QByteArray bytes;
    if (!use.get()->read(p.offset, p.size, bytes))
        return EepromReadError;
    const boardidentity::Locator loc = boardidentity::parseLocator(bytes);
    address = loc.address;
    length = loc.length;
    return EepromNoError;
}

// Answers in one number: the serial for a genuine record, 0 when the board carries no record, -1
// when it can't be read or the record is malformed, -2 when its check does not match. Callers must
// treat anything below 1 as no serial, as getRegData does.
qint64 EepromRegisters::readSerial(SyncEeprom* e)
{
    if (!e)
        return -1;
    quint16 address = 0;
    quint16 length = 0;
    if (readKeyLocator(address, length, e) != EepromNoError || !e->isPresent())
        return -1;
    QByteArray record;
    if (!e->read(address, length, record))
        return -1;
    qint64 serial = 0;
    switch (boardidentity::parseRecord(record, serial)) {
    case boardidentity::RecordState::Genuine: return serial;
    case boardidentity::RecordState::BadCheck: return -2;
    case boardidentity::RecordState::NoRecord: return 0;
    case boardidentity::RecordState::BadForm: break;
    }
    return -1;
}

qint64 EepromRegisters::getSerial()
{
    SyncEeprom eeprom(m_key);
    return readSerial(&eeprom);
}

quint32 EepromRegisters::checksum(quint64 serial)
{
    return keyChecksum(serial);
}

// --- totals ledger and shift base ----------------------------------------

EepromRegisterError EepromRegisters::getTotalsLedger(quint32& pending, quint32& counted, SyncEeprom* e)
{
    // Preset so that a failed read does not look like a document number. Bytes that were read are
    // passed on as they are, with no erased value replaced.
    pending = counted = NO_DOCUMENT;
    const EepromRegisterPlace p = EepromRegisterMap::place(TotalsPending);
    EepromUse use(m_key, e);
    QByteArray bytes;
    // Both numbers come from one eight-byte read. They are equal after a finished update; with
    // document 57 counted and 58 under way the ledger is 58, 57, and if power fails there the
    // difference shows that the totals may be half written.
    if (!use.get()->read(p.offset, 8, bytes) || bytes.size() != 8)
        return EepromReadError;
    pending = qFromBigEndian<quint32>(bytes.constData());
    counted = qFromBigEndian<quint32>(bytes.constData() + 4);
    return EepromNoError;
}

EepromRegisterError EepromRegisters::setTotalsPending(quint32 docNumber, SyncEeprom* e)
{
    // Must come before the first write of a document's totals. It changes the pending number only,
    // so the ledger stays unequal until the document is counted. getTotalsLedger decodes it as
    // big-endian, so writeUInt32 has to store that order.
    EepromUse use(m_key, e);
    return use.get()->writeUInt32(EepromRegisterMap::place(TotalsPending).offset, docNumber) ? EepromNoError
                                                                                              : EepromWriteError;
}

EepromRegisterError EepromRegisters::setTotalsCounted(quint32 docNumber, SyncEeprom* e)
{
    // Pending (38) and counted (39) lie side by side.
    QByteArray bytes(8, '\0');
    // The same number goes into both halves in one write, which marks the ledger as settled with
    // nothing under way.
    qToBigEndian<quint32>(docNumber, bytes.data());
    qToBigEndian<quint32>(docNumber, bytes.data() + 4);
    EepromUse use(m_key, e);
    return use.get()->write(EepromRegisterMap::place(TotalsPending).offset, bytes) ? EepromNoError
                                                                                  : EepromWriteError;
}

EepromRegisterError EepromRegisters::finishDocument(quint16 checkNumber, quint32 docNumber,
                                                    const brass::FixNumber* drawer, SyncEeprom* e)
{
    // Closes a document's update: receipt number, document number, drawer and ledger go out in one
    // block, so a power cut before it leaves the ledger still pending. It must be the last write,
    // after writeTotals, because from then on the document counts as done.
    const EepromRegisterPlace counters = EepromRegisterMap::documentCounters();
    EepromUse use(m_key, e);
    QByteArray bytes;
    // The block is read first because it is written back whole: the drawer, when none is given,
    // and the free byte among the registers must keep their contents.
    if (!use.get()->read(counters.offset, counters.size, bytes) || bytes.size() != counters.size)
        return EepromReadError;
    // Turns a register's EEPROM offset into a place in the buffer: a register at 0178h in a block
    // from 016Ch starts at byte 12. It is valid only for registers inside documentCounters.
    auto at = [&](EepromRegisterId id) { return bytes.data() + (EepromRegisterMap::place(id).offset - counters.offset); };
    // A null drawer means the document moved no cash. A drawer that does not fit five bytes ends
    // the call here, before anything is written, and the document stays pending.
    if (drawer && !numberBytes(*drawer, EepromRegisterMap::place(Cash).size, at(Cash)))
        return EepromValueError;
    qToBigEndian<quint16>(checkNumber, at(LastCheckNumber));
    qToBigEndian<quint32>(docNumber, at(LastDocNumber));
    qToBigEndian<quint32>(docNumber, at(TotalsPending));
    qToBigEndian<quint32>(docNumber, at(TotalsCounted));
    return use.get()->write(counters.offset, bytes) ? EepromNoError : EepromWriteError;
}

namespace {

// Layout of register 40: u32 opening document, the drawer and six gross
// totals as 5-byte amounts, then a check byte (the bytes before it added up
// modulo 256, plus 1, so that an erased register never passes).
constexpr int BASE_CHECK = 4 + 7 * 5;

quint8 baseCheck(const QByteArray& bytes)
{
    // Starting from 1 is what makes blank registers fail: 39 bytes of FFh add up to 9945, plus 1
    // is 9946, or DAh modulo 256, against a stored FFh. A register of zeros gives 1 against a
    // stored 0.
    quint8 sum = 1;
    for (int i = 0; i < BASE_CHECK; ++i)
        sum = quint8(sum + quint8(bytes.at(i)));
    return sum;
}

} // namespace

EepromRegisterError EepromRegisters::getShiftBase(ShiftBase& base, SyncEeprom* e)
{
    base = ShiftBase();
    const EepromRegisterPlace p = EepromRegisterMap::place(eepromreg::TotalsBase);
    EepromUse use(m_key, e);
    QByteArray bytes;
    if (!use.get()->read(p.offset, p.size, bytes) || bytes.size() != p.size)
        return EepromReadError;
    // A check that does not match is not an error: the call succeeds with an empty base whose
    // valid flag was not set. Callers must look at valid before using the amounts.
    if (quint8(bytes.at(BASE_CHECK)) != baseCheck(bytes))
        return EepromNoError;
    base.openingDoc = qFromBigEndian<quint32>(bytes.constData());
    base.drawer = OperationTotals::amountFromBinary(bytes.mid(4, 5));
    // The gross totals follow the opening document (bytes 0 to 3) and the drawer (4 to 8): index 0
    // is at 9 to 13 and index 5 at 34 to 38, just before the check byte at 39. The index is that
    // of CycleTotals::kindIndex.
    for (int i = 0; i < 6; ++i)
        base.gross[i] = OperationTotals::amountFromBinary(bytes.mid(9 + 5 * i, 5));
    base.valid = true;
    return EepromNoError;
}

EepromRegisterError EepromRegisters::setShiftBase(const ShiftBase& base, SyncEeprom* e)
{
    const EepromRegisterPlace p = EepromRegisterMap::place(eepromreg::TotalsBase);
    QByteArray bytes(4, '\0');
    qToBigEndian<quint32>(base.openingDoc, bytes.data());
    bytes += OperationTotals::amountToBinary(base.drawer);
    for (const brass::FixNumber& gross : base.gross)
        bytes += OperationTotals::amountToBinary(gross);
    // 4 + 5 + 6 * 5 = 39 bytes are expected. An amount that was not encoded in exactly five bytes
    // would shift the ones after it, so the register is then left unwritten.
    if (bytes.size() != BASE_CHECK)
        return EepromValueError;
    bytes.append(char(baseCheck(bytes)));
    if (bytes.size() != p.size)
        return EepromValueError;
    EepromUse use(m_key, e);
    // The 40 bytes start at 0180h and cross a 32-byte page border at 01A0h, so they can't go out
    // as one page; the check byte is there to expose a register written only in part.
    return use.get()->write(p.offset, bytes) ? EepromNoError : EepromWriteError;
}

// --- totals ---------------------------------------------------------------

namespace {

// Finds the record of a kind: receipts and corrections have a register each, divided into equal
// slots, and the slot number times the record size is added to the register's start. The type must
// already be set, since slot, size and register all follow from it.
EepromRegisterError totalsPlace(const OperationTotals& totals, quint16& offset)
{
    const int slot = totals.slotIndex();
    if (slot < 0)
        return EepromRangeError;
    const EepromRegisterPlace p = EepromRegisterMap::place(totals.isCorrection() ? CorrectionTotals : Totals);
    const int size = totals.recordSize();
    // The end of the slot is tested, not its start: slot 2 needs room for three records. Without
    // this a record could run into the register that lies next.
    if ((slot + 1) * size > p.size)
        return EepromRangeError;
    offset = static_cast<quint16>(p.offset + slot * size);
    return EepromNoError;
}

} // namespace

EepromRegisterError EepromRegisters::readTotals(quint8 type, OperationTotals& totals, SyncEeprom* e)
{
    // Set before totalsPlace, which works out the slot from it. The type stays changed even when
    // the read then fails.
    totals.setType(type);
    quint16 offset = 0;
    const EepromRegisterError err = totalsPlace(totals, offset);
    if (err != EepromNoError)
        return err;
    EepromUse use(m_key, e);
    QByteArray bytes;
    if (!use.get()->read(offset, static_cast<quint16>(totals.recordSize()), bytes))
        return EepromReadError;
    // Bytes that can't be decoded as totals are reported as a read error, so callers never take
    // them for zero totals.
    return totals.fromBinary(bytes) ? EepromNoError : EepromReadError;
}

EepromRegisterError EepromRegisters::writeTotals(const OperationTotals& totals, SyncEeprom* e)
{
    quint16 offset = 0;
    const EepromRegisterError err = totalsPlace(totals, offset);
    if (err != EepromNoError)
        return err;
    const QByteArray bytes = totals.toBinary();
    // A record of the wrong length would spill into the next kind's slot or leave old bytes at its
    // end, so it is refused.
    if (bytes.size() != totals.recordSize())
        return EepromValueError;
    EepromUse use(m_key, e);
    // The ledger is not touched here. The caller marks the document as pending beforehand and
    // counts it afterwards.
    return use.get()->write(offset, bytes) ? EepromNoError : EepromWriteError;
}

// --- composites -----------------------------------------------------------

EepromRegisterError EepromRegisters::getRegData(pellan::RegData& data)
{
    // Success does not mean a complete record: without a usable serial, a registration number or a
    // valid one, the call returns EepromNoError with only the fields read so far. Callers have to
    // look at the data itself.
    data = pellan::RegData();
    const qint64 serial = getSerial();
    // Takes in the 0, -1 and -2 of readSerial; the data then stays empty.
    if (serial < 1 || serial > std::numeric_limits<qint64>::max() - 2)
        return EepromNoError;
    pellan::RegData work;
    work.setCashBoxSerial(QString::number(serial));
    work.setCashboxModel(getModel());
    SyncEeprom eeprom(m_key);
    SyncEeprom* e = &eeprom;

    QString text;
    EepromRegisterError err = getRegNumber(text, e);
    if (err != EepromNoError)
        return err;
    work.setRegNumeber(text.trimmed());
    // Published early, so a board with no registration, or one where a later read fails, still
    // gives its serial, model and registration number. The rest is collected in work and handed
    // over only when complete.
    data = work;
    if (work.regNumeber().isEmpty())
        return EepromNoError;

    if ((err = getUserInn(text, e)) != EepromNoError)
        return err;
    work.setUserInn(text.trimmed());
    // The number is checked against this board's serial and the user's INN. When it does not
    // match, the remaining registration fields are not read and stay at their defaults.
    if (!pellan::RegNumberValidator::check(work.regNumeber().toLatin1(), serial, work.userInn().toLatin1())) {
        data = work;
        qWarning().noquote() << "Invalid reg number for " + QString::number(serial);
        return EepromNoError;
    }

    quint16 flags = 0x8000;
    quint8 byte = 0;
    if ((err = getCashboxFlags(flags, e)) != EepromNoError) return err;
    work.setCashboxFlags(flags);
    if ((err = getCashier(text, e)) != EepromNoError) return err;
    work.setCashier(text);
    if ((err = getCashierInn(text, e)) != EepromNoError) return err;
    work.setCashierInn(text);
    if ((err = getFormatVersion(byte, e)) != EepromNoError) return err;
    work.setPellanVersion(byte);
    if ((err = getOfdInn(text, e)) != EepromNoError) return err;
    work.setOfdInn(text);
    if ((err = getOfdName(text, e)) != EepromNoError) return err;
    work.setOfdName(text);
    if ((err = getPaymentAddress(text, e)) != EepromNoError) return err;
    work.setPaymentAddress(text);
    if ((err = getPaymentPlace(text, e)) != EepromNoError) return err;
    work.setPaymentPlace(text);
    if ((err = getAgentFlags(byte, e)) != EepromNoError) return err;
    work.setAgentFlags(byte);
    if ((err = getTaxes(byte, e)) != EepromNoError) return err;
    work.setTaxes(byte);
    // The variable still holds the payment place here. Without clearing it, a board whose flags
    // lack 0004h would get that text as its box id.
    text.clear();
    if ((flags & 0x0004) && (err = getBoxId(text, e)) != EepromNoError) return err;
    work.setBoxId(text);
    if ((err = getUserName(text, e)) != EepromNoError) return err;
    work.setUserName(text);
    if ((err = getFsNumber(text, e)) != EepromNoError) return err;
    work.setFsNumber(text);
    QDate date;
    if ((err = getRegDate(date, e)) != EepromNoError) return err;
    work.setRegDate(date);
    if ((err = getFnsSite(text, e)) != EepromNoError) return err;
    work.setFnsSite(text);
    if ((err = getUserEMail(text, e)) != EepromNoError) return err;
    work.setUserEMail(text);
    data = work;
    return EepromNoError;
}

EepromRegisterError EepromRegisters::setRegData(const pellan::RegData& data)
{
    SyncEeprom eeprom(m_key);
    SyncEeprom* e = &eeprom;
    // Writes stop at the first failure, and the fields before it keep their new values, since
    // nothing is rolled back. Calling again with the same data writes every field afresh. The
    // serial and the model are not stored by this call.
    if (!e->isPresent())
        return EepromWriteError;
    EepromRegisterError err = EepromNoError;
    if ((err = setAgentFlags(static_cast<quint8>(data.agentFlags()), e)) != EepromNoError) return err;
    if ((err = setBoxId(data.boxId(), e)) != EepromNoError) return err;
    if ((err = setCashboxFlags(static_cast<quint16>(data.cashboxFlags()), e)) != EepromNoError) return err;
    if ((err = setCashier(data.cashier(), e)) != EepromNoError) return err;
    if ((err = setCashierInn(data.cashierInn(), e)) != EepromNoError) return err;
    if ((err = setFormatVersion(static_cast<quint8>(data.pellanVersion()), e)) != EepromNoError) return err;
    if ((err = setOfdInn(data.ofdInn(), e)) != EepromNoError) return err;
    if ((err = setOfdName(data.ofdName(), e)) != EepromNoError) return err;
    if ((err = setPaymentAddress(data.paymentAddress(), e)) != EepromNoError) return err;
    if ((err = setPaymentPlace(data.paymentPlace(), e)) != EepromNoError) return err;
    if ((err = setRegNumber(data.regNumeber(), e)) != EepromNoError) return err;
    if ((err = setTaxes(static_cast<quint8>(data.taxes()), e)) != EepromNoError) return err;
    if ((err = setUserInn(data.userInn(), e)) != EepromNoError) return err;
    if ((err = setUserName(data.userName(), e)) != EepromNoError) return err;
    if ((err = setFsNumber(data.fsNumber(), e)) != EepromNoError) return err;
    if ((err = setRegDate(data.regDate(), e)) != EepromNoError) return err;
    if ((err = setFnsSite(data.fnsSite(), e)) != EepromNoError) return err;
    return setUserEMail(data.userEMail(), e);
}

EepromRegisterError EepromRegisters::getCycleData(pellan::CycleData& data)
{
    data = pellan::CycleData();
    SyncEeprom eeprom(m_key);
    SyncEeprom* e = &eeprom;
    if (!e->isPresent())
        return EepromReadError;
    quint16 number = 0;
    int flags = 1;
    QDateTime opened;
    QDateTime closed;
    EepromRegisterError err = EepromNoError;
    if ((err = getCycleNumber(number, e)) != EepromNoError) return EepromReadError;
    if ((err = getCycleFlags(flags, e)) != EepromNoError) return EepromReadError;
    if ((err = readTime(CycleOpened, opened, e)) != EepromNoError) return EepromReadError;
    // The closing time is read for a closed shift only; for an open one it stays null and its
    // register is not consulted.
    if ((flags & 1) && (err = readTime(CycleClosed, closed, e)) != EepromNoError) return EepromReadError;
    data.setNumber(number);
    data.setFlags(pellan::CycleData::Flags(QFlag(flags)));
    data.setOpened(opened);
    data.setClosed(closed);
    // The drawer's cash outlives the shift: it is read in either state.
    brass::FixNumber amount(100);
    if ((err = getCash(amount, e)) != EepromNoError) return err;
    data.setCash(amount);
    // A closed shift ends here, with the introductions, payouts and last receipt number left at
    // their defaults although the registers may still hold values.
    if (flags & 1)
        return EepromNoError;

    quint16 count = 0;
    if ((err = getIntroductionsSum(amount, e)) != EepromNoError) return err;
    data.setIntroductionsSumm(amount);
    if ((err = getPayoutsSum(amount, e)) != EepromNoError) return err;
    data.setPayoutsSumm(amount);
    if ((err = getIntroductionsCount(count, e)) != EepromNoError) return err;
    data.setIntroductions(count);
    if ((err = getPayoutsCount(count, e)) != EepromNoError) return err;
    data.setPayouts(count);
    if ((err = getLastCheckNumber(count, e)) != EepromNoError) return err;
    data.setLastCheckNumber(count);
    return EepromNoError;
}

EepromRegisterError EepromRegisters::setCycleData(const pellan::CycleData& data)
{
    const quint32 opened = data.opened().isValid() ? static_cast<quint32>(data.opened().toSecsSinceEpoch()) : NO_TIME;
    // An open shift has no closing time, so one left in the data from the previous shift is
    // written as no time.
    const quint32 closed = ((int(data.flags()) & 1) && data.closed().isValid())
        ? static_cast<quint32>(data.closed().toSecsSinceEpoch()) : NO_TIME;
    SyncEeprom eeprom(m_key);
    SyncEeprom* e = &eeprom;
    // Number, flags, opening and closing time are separate writes, and a failure returns at once
    // with the earlier ones done. Cash, introductions, payouts and the receipt number in the data
    // are not stored here; they have their own setters.
    if (!e->isPresent() || !e->writeUInt16(EepromRegisterMap::place(CycleNumber).offset, data.number()))
        return EepromWriteError;
    if (!e->isPresent() || !e->writeByte(EepromRegisterMap::place(CycleFlags).offset, static_cast<quint8>(int(data.flags()) & 0xFF)))
        return EepromWriteError;
    if (!e->isPresent() || !e->writeUInt32(EepromRegisterMap::place(CycleOpened).offset, opened))
        return EepromWriteError;
    if (!e->isPresent() || !e->writeUInt32(EepromRegisterMap::place(CycleClosed).offset, closed))
        return EepromWriteError;
    return EepromNoError;
}
