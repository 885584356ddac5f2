/*
 * Verifies INN check digits, and builds or verifies a registration number made of a ten-digit
 * ordinal and a six-digit checksum. Both create and check run checkInn first, then have crcInput
 * join ordinal, INN and serial into the 42 characters the CRC is taken over. One appends the CRC,
 * the other compares it, so the two must keep the same layout and CRC arguments.
 */
#include "regnumbervalidator.h"

#include "crc16ccitt.h"

#include <QString>

namespace pellan {

namespace {

// An empty text passes, so callers that need digits must test the size themselves. In create this
// lets an empty ordinal become ten zeros.
bool isDigits(const QByteArray &text)
{
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The caller must have checked that the first count characters exist and are digits.
int weighted(const QByteArray &digits, const int *weights, int count)
{
    int sum = 0;
    for (int i = 0; i < count; ++i)
        sum += weights[i] * (digits.at(i) - '0');
    return sum;
}

// Ordinal (10) + INN part (12) + serial text (20); empty when the serial
// cannot be written in 20 digits.
QByteArray crcInput(const QByteArray &ordinal, qint64 serial, const QByteArray &inn)
{
    if (serial < 0)
        return QByteArray();
    // A qint64 has at most 19 digits, so padding gives exactly 20.
    const QByteArray serialText = QByteArray::number(serial).rightJustified(20, '0');
    // A 10-digit INN gets two leading zeros to fill its 12 places.
    const QByteArray innPart = inn.size() == 12 ? inn : QByteArray("00") + inn;
    return ordinal + innPart + serialText;
}

} // namespace

RegNumberValidator::RegNumberValidator() = default;
RegNumberValidator::~RegNumberValidator() = default;

bool RegNumberValidator::checkInn(const QByteArray &inn)
{
    if (!isDigits(inn))
        return false;
    if (inn.size() == 10) {
        static const int w10[] = { 2, 4, 10, 3, 5, 9, 4, 6, 8 };
        // A remainder of 10 becomes 0. For 7704358518 the sum is 184, 184 % 11 is 8, and the last
        // digit is 8.
        return inn.at(9) - '0' == weighted(inn, w10, 9) % 11 % 10;
    }
    if (inn.size() == 12) {
        static const int w11[] = { 7, 2, 4, 10, 3, 5, 9, 4, 6, 8 };
        static const int w12[] = { 3, 7, 2, 4, 10, 3, 5, 9, 4, 6, 8 };
        const int c11 = weighted(inn, w11, 10) % 11 % 10;
        if (inn.at(10) - '0' != c11)
            return false;
        // The second check digit also covers the first: 500100732259 gives 148 % 11 = 5, then 141
        // % 11 = 9.
        return inn.at(11) - '0' == weighted(inn, w12, 11) % 11 % 10;
    }
    return false;
}

QByteArray RegNumberValidator::create(const QByteArray &ordinal, qint64 serial, const QByteArray &inn)
{
    // Padding does not shorten a text, so a longer ordinal has to be refused here.
    if (!checkInn(inn) || ordinal.size() > 10 || !isDigits(ordinal))
        return QByteArray();
    const QByteArray paddedOrdinal = ordinal.rightJustified(10, '0');
    const QByteArray input = crcInput(paddedOrdinal, serial, inn);
    // A negative serial arrives here as an empty input.
    if (input.size() != 42)
        return QByteArray();
    const quint16 crc = Crc16Ccitt().calculate(input.constData(), input.size(), true);
    // The CRC has at most five digits, so 1234 is written as 001234.
    return paddedOrdinal + QByteArray::number(crc).rightJustified(6, '0');
}

bool RegNumberValidator::check(const QByteArray &regNumber, qint64 serial, const QByteArray &inn)
{
    // An empty text is a missing number, not one whose leading zeros were dropped.
    if (regNumber.isEmpty() || regNumber.size() > 16 || !checkInn(inn) || !isDigits(regNumber))
        return false;
    // Restores dropped leading zeros: 1012345 becomes ordinal 0000000001 and check part 012345.
    const QByteArray number = regNumber.rightJustified(16, '0');
    bool ok = false;
    // Kept wider than 16 bits, so a check part such as 065536 is not cut to 0 before the
    // comparison.
    const uint checkPart = QString::fromLatin1(number.mid(10, 6)).toUInt(&ok, 10);
    if (!ok)
        return false;
    const QByteArray input = crcInput(number.left(10), serial, inn);
    if (input.size() != 42)
        return false;
    return checkPart == Crc16Ccitt().calculate(input.constData(), input.size(), true);
}

} // namespace pellan
