#pragma once

#include "brasscore_global.h"

#include <QByteArray>
#include <QString>

namespace brass {

// The two parts of the machine identifier.
//
// CPU part: eight fields as 32-bit big-endian numbers and the vendor text:
// 9 (the x86-64 architecture code), the number of online processors, the
// page size, 8664 (the x86-64 processor type code), the CPUID vendor text,
// EAX of CPUID leaf 1 masked with 0xFFF, EBX of CPUID leaf 0.
//
// Disk part: vendor, model, serial and revision of the whole disk that holds
// "/", read from sysfs or the udev database (both world-readable), packed
// into a storage-descriptor image and decoded by decodeIdString exactly as
// the descriptor of a queried drive would be. No such disk (a container
// root, for instance) gives an empty disk part.
class BRASSCORE_EXPORT HardwareHashBuilder
{
public:
    static QByteArray cpuPart();
    static QByteArray hddPart();

    // The disk part of the block device major:minor, read below the given
    // sysfs and udev database folders ("/sys", "/run/udev/data").
    static QByteArray hddPartOf(const QString &sysRoot, const QString &udevDataDir, quint32 major, quint32 minor);
    // Packs four texts into a descriptor image: offsets at bytes 12 (vendor),
    // 16 (product), 20 (revision) and 24 (serial); an empty text gets offset 0.
    static QByteArray descriptor(const QByteArray &vendor, const QByteArray &product, const QByteArray &revision,
                                 const QByteArray &serial);
    // The disk part of a descriptor image.
    static QByteArray partOfDescriptor(const QByteArray &descriptor);
};

// Decodes one text of a storage descriptor: hexadecimal pairs when the whole
// text is made of them (and they give printable bytes), else the text as it
// is; pairs swapped when asked; trimmed. Offsets of 0 or outside the buffer
// and unprintable texts give an empty result; the result stops at 999
// characters.
BRASSCORE_EXPORT QByteArray decodeIdString(const QByteArray &descriptor, qint64 offset, bool swapPairs);

} // namespace brass
