#pragma once

#include "pellan_global.h"

#include <QtGlobal>

/// CRC-16/CCITT-FALSE (width 16, polynomial 0x1021, initial value 0xFFFF,
/// no reflection, no final XOR). A small value object: create one where a
/// checksum is needed; the constructor builds the lookup table.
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

private:
    quint32 m_topBit;
    quint16 m_table[256];
    quint16 m_initial;
};
