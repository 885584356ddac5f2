#pragma once

#include "pellan_global.h"

#include <QVariant>

namespace pellan {

/// The one reading of the numbers a client writes in a requisite list, used
/// by the request checks and by every reader of the list, so that what is
/// judged is what the document gets.
///
/// A tag: a whole number from 0 to 65535, written as a number or (where a
/// protocol writes tags as text) as decimal digits only. Blanks, signs,
/// fractions, booleans, null and anything else are no tag.
PELLAN_EXPORT bool requestTag(const QVariant &value, quint16 *tag);

/// A whole number as the client wrote it: an integer, a floating number
/// without a fraction, or a text of decimal digits after an optional minus
/// (nothing else: no blanks, no plus, no exponent). Booleans, null, lists and
/// objects are no number.
PELLAN_EXPORT bool requestWholeNumber(const QVariant &value, qint64 *number);

} // namespace pellan
