/*
 * Turns scanned text into the tag-1162 bytes of a product code and classifies such bytes again.
 * ProductCodeCreator::create() tries one check after another; the first that fits leaves a
 * two-byte format prefix followed by the content, and text that fits none is kept behind two zero
 * bytes. check1162() works from the bytes alone, so it serves codes built here as well as
 * ready-made ones. The builders and check1162() must therefore agree on prefixes, lengths and
 * number encoding.
 */
#include "productcodecreator.h"

#include "bytetext_p.h"
#include "logger/logadaptors.h"

#include <QHash>
#include <QRegularExpression>
#include <QtDebug>
#include <QtEndian>

namespace pellan {

namespace {

// Characters allowed in a GS1 serial number (application identifier 21).
const QString GS1_CLASS = QStringLiteral("[!-\"%-/0-9:-?A-Z_a-z]");

bool isAsciiDigits(const QString &text)
{
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return !text.isEmpty();
}

bool isAscii(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0x7F)
            return false;
    }
    return true;
}

// A number of at most 14 digits as a 6-byte big-endian integer.
QByteArray gtinBytes(quint64 number)
{
    // Fourteen digits stay below 2^48 (99999999999999 against 281474976710656), so the two leading
    // bytes are zero and can be dropped.
    char buffer[8];
    qToBigEndian<quint64>(number, buffer);
    return QByteArray(buffer + 2, 6);
}

// Reverses gtinBytes(): skips the two format bytes and reads the six after them. Codes shorter
// than 8 bytes give 0, which keeps the copy below within the array.
quint64 gtinNumber(const QByteArray &code)
{
    if (code.size() < 8)
        return 0;
    char buffer[8] = { 0, 0 };
    memcpy(buffer + 2, code.constData() + 2, 6);
    return qFromBigEndian<quint64>(buffer);
}

// Shared by the three barcode checks, which differ in length and format prefix. code is cleared
// first, so it stays empty on failure; spaces around the text are ignored.
bool checkBarcode(const QString &text, int digits, const QByteArray &format, QByteArray &code)
{
    code.clear();
    const QString t = text.trimmed();
    if (t.size() != digits || !isAsciiDigits(t) || !ProductCodeCreator::checkBarckodeCrc(t))
        return false;
    code = format + gtinBytes(t.toULongLong());
    return true;
}

const QByteArray &formatEan8() { static const QByteArray f("\x45\x08", 2); return f; }
const QByteArray &formatEan13() { static const QByteArray f("\x45\x0D", 2); return f; }
const QByteArray &formatItf14() { static const QByteArray f("\x49\x0E", 2); return f; }
const QByteArray &formatDataMatrix() { static const QByteArray f("DM"); return f; }
const QByteArray &formatFur() { static const QByteArray f("RF"); return f; }
const QByteArray &formatEgais2() { static const QByteArray f("\xC5\x14", 2); return f; }
const QByteArray &formatEgais3() { static const QByteArray f("\xC5\x1E", 2); return f; }

const QHash<QByteArray, ProductCode::Type> &formatTypes()
{
    static const QHash<QByteArray, ProductCode::Type> map {
        { formatEan8(), ProductCode::Ean8 },
        { formatEan13(), ProductCode::Ean13 },
        { formatItf14(), ProductCode::Itf14 },
        { formatDataMatrix(), ProductCode::DataMatrix },
        { formatFur(), ProductCode::Fur },
        { formatEgais2(), ProductCode::Egais2 },
        { formatEgais3(), ProductCode::Egais3 },
    };
    return map;
}

// The patterns are compiled once: they run for every product code checked.
const QRegularExpression &furPattern()
{
    // The pattern has no anchors. It spans 2+1+6+1+10 = 20 characters, so in a text of exactly 20
    // it can match only the whole; the callers fix the length first. upperAlnumPattern() depends
    // on its callers in the same way.
    static const QRegularExpression re(QStringLiteral("([A-Z0-9]{2}-\\d{6}-[A-Z0-9]{10})"));
    return re;
}

// A run of `Count` upper-case letters and digits.
template <int Count>
const QRegularExpression &upperAlnumPattern()
{
    static const QRegularExpression re(QStringLiteral("([A-Z0-9]{%1})").arg(Count));
    return re;
}

bool containsPattern(const QString &text, const QRegularExpression &pattern)
{
    return pattern.match(text).hasMatch();
}

} // namespace

// ---------------------------------------------------------------- ProductCode

ProductCode::ProductCode()
    : m_type(Undefined)
{
}

ProductCode::ProductCode(const QString &tradeMark, const QByteArray &productCode, Type type)
    : m_tradeMark(tradeMark)
    , m_productCode(productCode)
    , m_type(type)
{
}

QString ProductCode::tradeMark() const { return m_tradeMark; }
void ProductCode::setTradeMark(const QString &tradeMark) { m_tradeMark = tradeMark; }
QByteArray ProductCode::productCode() const { return m_productCode; }
void ProductCode::setProductCode(const QByteArray &productCode) { m_productCode = productCode; }
ProductCode::operator QByteArray() const { return m_productCode; }
void ProductCode::setType(const Type &type) { m_type = type; }

ProductCode::Type ProductCode::type() const
{
    return m_type != Undefined ? m_type : ProductCodeCreator::check1162(m_productCode);
}

bool ProductCode::isValid() const
{
    return !m_tradeMark.isEmpty() && !m_productCode.isEmpty() && m_type != Undefined;
}

bool ProductCode::isTradeMark() const
{
    // Relies on the enum order: DataMatrix to Egais3 are neighbours, and Undefined (255) lies
    // outside the range.
    return m_type >= DataMatrix && m_type <= Egais3;
}

bool ProductCode::isRecognizedCode() const
{
    return m_type >= Ean8 && m_type <= Egais3;
}

// The kinds with a second text add what the bytes hold: for DataMatrix the GTIN as a plain number,
// so 04601234567893 is searched as 4601234567893. Types not listed, such as Empty or Undefined,
// give no texts.
QStringList ProductCode::searchCodes() const
{
    switch (m_type) {
    case Invalid:
    case Unrecognized:
    case Ean8:
    case Ean13:
    case Itf14:
    case Fur:
        return { m_tradeMark.trimmed() };
    case DataMatrix:
        return { m_tradeMark, QString::number(gtinNumber(m_productCode)) };
    case Egais2:
    case Egais3:
        return { m_tradeMark, latin1UpToZero(m_productCode.mid(2)) };
    default:
        return {};
    }
}

// The scanned text is left out, so two different texts that yield the same type and bytes compare
// equal.
bool ProductCode::operator==(const ProductCode &other) const
{
    return m_type == other.m_type && m_productCode == other.m_productCode;
}

bool ProductCode::operator!=(const ProductCode &other) const
{
    return !(*this == other);
}

// --------------------------------------------------------- ProductCodeCreator

ProductCodeCreator::ProductCodeCreator(QObject *parent)
    : QObject(parent)
{
}

ProductCodeCreator::~ProductCodeCreator() = default;

ProductCode ProductCodeCreator::create(const QString &text) const
{
    if (text.isEmpty())
        return ProductCode();
    QByteArray code;
    // The order matters. Each check clears code before testing and || stops at the first success,
    // so code keeps the winner's bytes. GS1 comes before the form without identifiers because a
    // 29-character text can fit both: 01, 14 digits, 21 and an 11-character serial make 2+14+2+11
    // = 29.
    const bool recognised = checkEan8(text, code) || checkEan13(text, code) || checkItf14(text, code)
            || checkGs1(text, code) || checkDMnoGs1(text, code) || checkFur(text, code)
            || checkEgais2(text, code) || checkEgais3(text, code);
    if (!recognised)
        code = QByteArray(2, '\0') + text.toLatin1().left(30);
    return ProductCode(text, code, check1162(code));
}

bool ProductCodeCreator::checkEan8(const QString &text, QByteArray &code) const
{
    return checkBarcode(text, 8, formatEan8(), code);
}

bool ProductCodeCreator::checkEan13(const QString &text, QByteArray &code) const
{
    return checkBarcode(text, 13, formatEan13(), code);
}

bool ProductCodeCreator::checkItf14(const QString &text, QByteArray &code) const
{
    return checkBarcode(text, 14, formatItf14(), code);
}

bool ProductCodeCreator::checkGs1(const QString &text, QByteArray &code) const
{
    code.clear();
    const QString t = text.trimmed();
    // These lengths belong to the plain barcode checks, so a barcode with a wrong check digit is
    // not tried as GS1.
    if (t.size() == 8 || t.size() == 13 || t.size() == 14)
        return false;

    // Element strings: AI 01 with the GTIN at the very start (a leading group
    // separator standing for FNC1 is allowed), AI 21 right after it, and the
    // serial number ended by a group separator or by the end of the text.
    static const QRegularExpression gtinRe(QStringLiteral("^\\x{1D}?01(\\d{14})"));
    static const QRegularExpression serialRe(QStringLiteral("21(%1{0,20})(?=\\x{1D}|$)").arg(GS1_CLASS));
    static const QRegularExpression priceRe(QStringLiteral("\\x{1D}8005(\\d{6})(?=\\x{1D}|$)"));

    // The serial match starts where the GTIN ended and is anchored there, so a 21 later in the
    // text is not taken for the identifier. In "010460123456789321abc" the GTIN is 04601234567893
    // and the serial abc.
    const QRegularExpressionMatch gtin = gtinRe.match(t);
    QRegularExpressionMatch serial;
    if (gtin.hasMatch())
        serial = serialRe.match(t, gtin.capturedEnd(), QRegularExpression::NormalMatch,
                                QRegularExpression::AnchoredMatchOption);
    if (!gtin.hasMatch() || !serial.hasMatch()) {
        qWarning() << loglist(gtin.capturedTexts()) << logtab << loglist(serial.capturedTexts());
        return false;
    }
    code = formatDataMatrix() + gtinBytes(gtin.captured(1).toULongLong()) + serial.captured(1).toLatin1();
    // serialRe only looks ahead to the separator, so it is still there for priceRe to match. Other
    // elements may stand between the serial and 8005.
    const QRegularExpressionMatch price = priceRe.match(t, serial.capturedEnd());
    if (price.hasMatch())
        code += price.captured(1).toLatin1();
    return true;
}

bool ProductCodeCreator::checkDMnoGs1(const QString &text, QByteArray &code) const
{
    code.clear();
    const QString t = text.trimmed();
    if (t.size() != 29)
        return false;
    const QString gtin = t.left(14);
    const QString serial = t.mid(14, 11);
    if (!isAsciiDigits(gtin) || !isAscii(serial))
        return false;
    // Of the 29 characters the first 14 are the GTIN and the next 11 the serial; the last 4 are
    // not stored. The two spaces make the serial part 13 bytes long, and check1162() trims them
    // before comparing.
    code = formatDataMatrix() + gtinBytes(gtin.toULongLong()) + serial.toLatin1() + QByteArray("  ");
    return true;
}

bool ProductCodeCreator::checkFur(const QString &text, QByteArray &code) const
{
    code.clear();
    const QString t = text.trimmed();
    if (t.size() != 20 || t != t.toUpper()
            || !containsPattern(t, furPattern()))
        return false;
    code = formatFur() + t.toLatin1();
    return true;
}

bool ProductCodeCreator::checkEgais2(const QString &text, QByteArray &code) const
{
    code.clear();
    const QString t = text.trimmed();
    if (t.size() != 68 || t != t.toUpper() || !isAscii(t)
            || !containsPattern(t, upperAlnumPattern<68>()))
        return false;
    // Keeps 23 characters from index 8, so the result has 25 bytes, the length check1162()
    // requires for this prefix.
    code = formatEgais2() + t.mid(8, 23).toLatin1();
    return true;
}

bool ProductCodeCreator::checkEgais3(const QString &text, QByteArray &code) const
{
    code.clear();
    const QString t = text.trimmed();
    if (t.size() != 150 || t != t.toUpper() || !isAscii(t)
            || !containsPattern(t, upperAlnumPattern<150>()))
        return false;
    code = formatEgais3() + t.left(14).toLatin1();
    return true;
}

bool ProductCodeCreator::checkBarckodeCrc(const QString &digits)
{
    if (digits.isEmpty())
        return false;
    int sum = 0;
    int weight = 3;
    // Weights alternate 3, 1 from the digit beside the check digit leftwards, which fits any
    // barcode length. For 01234565 the sum is 6*3+5+4*3+3+2*3+1+0 = 45, and 10 - 5 = 5 equals the
    // last digit. The outer % 10 below turns 10 into 0 when the sum is a multiple of ten.
    for (int i = digits.size() - 2; i >= 0; --i) {
        sum += weight * QString(digits.at(i)).toInt();
        weight = weight == 3 ? 1 : 3;
    }
    return QString(digits.at(digits.size() - 1)).toInt() == (10 - sum % 10) % 10;
}

ProductCode::Type ProductCodeCreator::check1162(const QByteArray &code)
{
    const int n = code.size();
    if (n > 30)
        return ProductCode::Undefined;
    if (n == 0)
        return ProductCode::Empty;
    // The exact pair is tested before the prefix test, which it would also pass.
    if (code == QByteArray(2, '\0'))
        return ProductCode::UnrecognizedEmpty;
    if (code.startsWith(QByteArray(2, '\0')))
        return ProductCode::Unrecognized;
    const QByteArray format = code.left(2);
    const auto found = formatTypes().constFind(format);
    if (found == formatTypes().constEnd())
        return ProductCode::Invalid;

    if ((format == formatEan8() || format == formatEan13() || format == formatItf14()) && n == 8) {
        const int digits = static_cast<uchar>(format.at(1));
        // The integer form loses leading zeros: 01234565 is stored as 1234565 and is padded back
        // to eight digits before its check digit is tested.
        const QString number = QString::number(gtinNumber(code)).rightJustified(digits, QLatin1Char('0'));
        // A number longer than the barcode is no such barcode, whatever its check digit.
        if (number.size() == digits && checkBarckodeCrc(number))
            return found.value();
    }
    if (format == formatDataMatrix() && n > 8) {
        const QByteArray tail = code.mid(8);
        QString rest = latin1UpToZero(tail).trimmed();
        QString price;
        static const QRegularExpression priceRe(QStringLiteral("(\\d{6})$"));
        // Splitting off a six-digit price lets a tail exceed the 20 characters of a serial. In
        // abc123456 the serial is abc and the price 123456; six digits alone stay a serial.
        if (rest.size() > 6 && priceRe.match(rest).hasMatch()) {
            price = rest.right(6);
            rest.chop(6);
        }
        static const QRegularExpression serialRe(QStringLiteral("(%1{0,20})").arg(GS1_CLASS));
        const QString serial = serialRe.match(rest).captured(1);
        // serialRe is unanchored and may match less than rest, or nothing. Only when the joined
        // parts give back the whole trimmed tail was each character allowed.
        if ((serial + price).toLatin1() == tail.trimmed())
            return ProductCode::DataMatrix;
    }
    if (format == formatFur() && n == 22
            && containsPattern(latin1UpToZero(code.mid(2)), furPattern()))
        return ProductCode::Fur;
    if (format == formatEgais2() && n == 25
            && containsPattern(latin1UpToZero(code.mid(2)), upperAlnumPattern<23>()))
        return ProductCode::Egais2;
    if (format == formatEgais3() && n == 16
            && containsPattern(latin1UpToZero(code.mid(2)), upperAlnumPattern<14>()))
        return ProductCode::Egais3;
    return ProductCode::Invalid;
}

QByteArray ProductCodeCreator::normalize(const QByteArray &code, ProductCode::Type *type)
{
    // type reports on the bytes as given, not on the returned ones: an empty code yields Empty
    // along with 00 00. Codes over 30 bytes are Undefined and pass unchanged.
    const ProductCode::Type t = check1162(code);
    if (type)
        *type = t;
    if (t == ProductCode::Empty || t == ProductCode::Invalid)
        return QByteArray(2, '\0') + code;
    return code;
}

QString ProductCodeCreator::printableText(const QByteArray &code)
{
    const ProductCode::Type t = check1162(code);
    if (t >= ProductCode::DataMatrix && t <= ProductCode::Egais3)
        return QStringLiteral("[\u041C]");
    return QString();
}

} // namespace pellan
