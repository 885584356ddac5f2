#pragma once

// Shared helpers of the storage module message tests: frames written as hex
// text and well-formed frames made by the command encoder.

#include "fiscalstoragecmd.h"

#include <QByteArray>

namespace framefixture {

// Bytes from hex text; spaces between the bytes are ignored.
inline QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// A well-formed frame with the given code byte and data.
inline QByteArray answerFrame(quint8 code, const QByteArray &data)
{
    return pellan::FiscalStorageCmd(static_cast<pellan::FsCmdCode>(code), data, 0).rawData();
}

} // namespace framefixture
