#pragma once

#include "pellan_global.h"

#include <QtGlobal>

/// CRC-16/CCITT-FALSE (width 16, polynomial 0x1021, initial value 0xFFFF,
/// no reflection, no final XOR). A small value object without state: create
/// one where a checksum is needed; the lookup table is shared and built once.
class PELLAN_EXPORT Crc16Ccitt
{
public:
    Crc16Ccitt();

    /// CRC of `count` bytes starting at `data`, from the initial value.
    /// `useTable` selects the table-driven loop; the bitwise loop gives the
    /// same result. A null pointer or a non-positive count gives 0xFFFF.
    quint16 calculate(const void *data, qint32 count, bool useTable = true) const;

    /// Continues a calculation: `crc` is the result over the preceding bytes.
    /// Feeding two ranges one after the other equals one run over both.
    quint16 calculate(quint16 crc, const void *data, qint32 count, bool useTable = true) const;
};
