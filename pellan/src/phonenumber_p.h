#pragma once

#include <QString>

namespace pellan {

/// Phone rule of the receipt requisites: a bare run of digits gets its
/// country code ("+7" for ten digits, "+" otherwise); anything else (an
/// e-mail address, a number already starting with "+", a number written
/// with spaces, brackets or hyphens, an empty text) is kept as given.
inline QString normalizedPhone(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.contains(QLatin1Char('@'))
        || trimmed.startsWith(QLatin1Char('+')))
        return text;
    bool number = false;
    trimmed.toLongLong(&number, 10);
    if (!number)
        return text;
    return trimmed.size() == 10 ? QStringLiteral("+7") + trimmed : QStringLiteral("+") + trimmed;
}

} // namespace pellan
