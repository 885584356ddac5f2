#pragma once

#include <QString>

namespace pellan {

/// Phone rule of the receipt requisites: a bare run of digits gets its
/// country code ("+7" for ten digits, "+" otherwise); eleven digits that
/// begin with 8 are the domestic form of a +7 number (8 916 ... is
/// +7 916 ...) and become "+7" and the other ten; anything else (an
/// e-mail address, a number already starting with "+", a number with a
/// minus or written with spaces, brackets or hyphens, an empty text) is
/// kept as given.
inline QString normalizedPhone(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return text;
    // Digits only: a sign is no part of a phone (toLongLong would take
    // "-916..." and make "+-916...").
    for (const QChar c : trimmed)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return text;
    bool number = false;
    trimmed.toLongLong(&number, 10);
    if (!number)
        return text;
    if (trimmed.size() == 10)
        return QStringLiteral("+7") + trimmed;
    if (trimmed.size() == 11 && trimmed.startsWith(QLatin1Char('8')))
        return QStringLiteral("+7") + trimmed.mid(1);
    return QStringLiteral("+") + trimmed;
}

} // namespace pellan
