#pragma once

#include "brasscore_global.h"

#include <QByteArray>
#include <QVariant>

namespace brass {

// JSON texts of variant trees, much cheaper than the detour through Qt's
// JSON classes (which build a second tree of their own) and giving exactly
// what they give:
// - toCompactJson(value) == QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact)
// - parseJson(text) == QJsonDocument::fromJson(text).toVariant()
// Maps, lists, texts, booleans, nulls and integers are handled here; any other
// value (a double, a byte array, a date...) and any text this parser does
// not take (a fraction or an exponent, an escape it does not know, a syntax
// error) are handed to Qt's classes, so the result is always Qt's.
BRASSCORE_EXPORT QByteArray toCompactJson(const QVariant &value);
BRASSCORE_EXPORT QVariant parseJson(const QByteArray &text);

} // namespace brass
