#pragma once

#include "brasscore_global.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace brass {
namespace swrw {

// Registry value types, numbered as the registry numbers them.
enum RegType : quint32 {
    RegNone = 0,
    RegSz = 1,
    RegExpandSz = 2,
    RegBinary = 3,
    RegDword = 4,
    RegDwordBigEndian = 5,
    RegMultiSz = 7,
    RegQword = 11,
};

// A registry value as stored: its type number and its exact data bytes.
struct RegData
{
    quint32 type = RegNone;
    QByteArray bytes;
};

// The text forms that carry typed values inside registry strings
// ("@ByteArray(...)", "@Variant(...)", "@Rect(...)", "@@..."). These forms
// are a stored format shared with every other build: they never change.
BRASSCORE_EXPORT QString encodeValue(const QVariant &value);
BRASSCORE_EXPORT QVariant decodeValue(const QString &text);
BRASSCORE_EXPORT QStringList splitEncodedArgs(const QString &text, int openParen);
BRASSCORE_EXPORT QStringList encodeList(const QVariantList &list);
BRASSCORE_EXPORT QVariant decodeStringList(const QStringList &list);

// A store value to the registry type and bytes it is written as.
BRASSCORE_EXPORT RegData toRegData(const QVariant &value);
// Registry type and bytes back to a store value. Data shorter than the type
// needs is read within its bytes, the missing bytes counting as zero; text
// without its terminating zero ends with the data. An unknown type gives an
// invalid value with a warning.
BRASSCORE_EXPORT QVariant fromRegData(quint32 type, const QByteArray &bytes);

} // namespace swrw
} // namespace brass
