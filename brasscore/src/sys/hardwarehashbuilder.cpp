/*
 * Builds two byte strings that describe the machine, one from the processor and one from the disk
 * that holds "/". For the disk, the root's device numbers lead through sysfs and the udev database
 * to four texts, which are laid into a descriptor image and read back by decodeIdString. That
 * detour matters, because decoding can turn hex into text, swap characters and trim blanks. Order,
 * integer width and trimming all shape the bytes, so changing one of them changes the result for
 * the same hardware.
 */
#include "sys/hardwarehashbuilder.h"

#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace brass {

namespace {

constexpr int DescriptorSize = 10000;
constexpr int MaxText = 999;

bool isPrintable(uchar c)
{
    return c >= 0x20 && c <= 0x7E;
}

bool isSpace(uchar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Knows small letters only; decodeIdString lowers each character before it asks.
int hexValue(uchar c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

QByteArray readAttr(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray value = file.read(4096);
    // A file that cannot be read and one that holds only line ends both give an empty array, which
    // lets firstOf move on to the next source.
    while (value.endsWith('\n') || value.endsWith('\0'))
        value.chop(1);
    return value;
}

// The udev database entry of a device: "E:KEY=value" lines.
QByteArray udevProperty(const QByteArray &entry, const QByteArray &key)
{
    // The '=' belongs to the prefix: without it a search for ID_SERIAL would also match an
    // ID_SERIAL_SHORT line.
    const QByteArray prefix = "E:" + key + '=';
    for (const QByteArray &line : entry.split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    return QByteArray();
}

QByteArray firstOf(std::initializer_list<QByteArray> values)
{
    for (const QByteArray &v : values)
        if (!v.isEmpty())
            return v;
    return QByteArray();
}

// The block device that holds "/": its own device, or for a file system
// without one (btrfs, for instance) the device its mount names.
bool rootDevice(quint32 *major, quint32 *minor)
{
    struct stat st;
    if (::stat("/", &st) != 0)
        return false;
    dev_t dev = st.st_dev;
    // Major 0 marks a file system without a block device of its own, so the mount table has to
    // name one.
    if (::major(dev) == 0) {
        QFile mounts(QStringLiteral("/proc/self/mountinfo"));
        if (!mounts.open(QIODevice::ReadOnly))
            return false;
        dev = 0;
        for (const QByteArray &line : mounts.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            // The number of fields before the "-" varies, so the source is counted from there: in
            // "- btrfs /dev/sda2 rw" it stands two places on.
            const int dash = fields.indexOf("-");
            if (fields.size() < 5 || fields.at(4) != "/" || dash < 0 || dash + 2 >= fields.size())
                continue;
            const QByteArray source = fields.at(dash + 2);
            struct stat ds;
            // st_rdev is the device the node stands for, where st_dev would be the one holding
            // /dev. The loop runs on, so the last fitting mount of "/" wins.
            if (source.startsWith("/dev/") && ::stat(source.constData(), &ds) == 0 && S_ISBLK(ds.st_mode))
                dev = ds.st_rdev;
        }
        if (dev == 0 || ::major(dev) == 0)
            return false;
    }
    *major = ::major(dev);
    *minor = ::minor(dev);
    return true;
}

} // namespace

QByteArray decodeIdString(const QByteArray &descriptor, qint64 offset, bool swapPairs)
{
    // Offset 0 means the field was never filled, as descriptor leaves it for an empty text.
    if (offset <= 0 || offset >= descriptor.size())
        return QByteArray();
    const char *start = descriptor.constData() + offset;
    const QByteArray s(start, int(::strnlen(start, size_t(descriptor.size() - offset))));
    if (s.isEmpty())
        return QByteArray();

    // The string is first read as pairs of hex digits, "4142" giving "AB". A character that is no
    // hex digit, or a pair that gives an unprintable byte other than zero, drops this reading and
    // the string is taken as it stands. "1234" stays "1234", since 0x12 is not printable.
    QByteArray out;
    bool hex = true;
    int half = 0;
    uchar byte = 0;
    for (const char ch : s) {
        uchar c = uchar(ch);
        if (c >= 'A' && c <= 'Z')
            c = uchar(c - 'A' + 'a');
        // A blank counts as the digit 0, so "4 42" reads as 0x40 0x42, "@B".
        if (isSpace(c))
            c = '0';
        const int v = hexValue(c);
        if (v < 0) {
            hex = false;
            break;
        }
        byte = uchar((byte << 4) | v);
        // A digit left without a partner is dropped: "414" gives "A".
        if (++half == 2) {
            if (byte != 0 && !isPrintable(byte)) {
                hex = false;
                break;
            }
            out.append(char(byte));
            byte = 0;
            half = 0;
            if (out.size() >= MaxText)
                break;
        }
    }
    if (hex) {
        const int zero = out.indexOf('\0');
        if (zero >= 0)
            out.truncate(zero);
    } else {
        // Starts over from the first character, since pairs decoded before the failure may already
        // be in `out`. Here one unprintable byte, a tab included, makes the whole result empty.
        out.clear();
        for (const char ch : s) {
            if (!isPrintable(uchar(ch)))
                return QByteArray();
            out.append(ch);
            if (out.size() >= MaxText)
                break;
        }
    }
    if (swapPairs && !out.isEmpty()) {
        const int n = out.size();
        char *data = out.data();
        // "ABCD" becomes "BADC". With an odd length the last character has no partner and is cut
        // below: "ABC" gives "BA".
        for (int i = 0; i + 1 < n; i += 2)
            std::swap(data[i], data[i + 1]);
        if (n % 2)
            out.chop(1); // the terminator moved in front of the last character
    }
    // Trimming has to follow the swap: a blank cut off earlier would shift every pair after it.
    int first = 0;
    int last = out.size() - 1;
    while (first <= last && isSpace(uchar(out.at(first))))
        ++first;
    while (last >= first && isSpace(uchar(out.at(last))))
        --last;
    if (first > last)
        return out; // white space only stays as it is
    return out.mid(first, last - first + 1);
}

QByteArray HardwareHashBuilder::cpuPart()
{
    // QDataStream writes each number as four bytes, high byte first. With CPUID and a full vendor
    // name the part is 16 + 12 + 8 = 36 bytes long, without CPUID 24.
    QByteArray part;
    QDataStream stream(&part, QIODevice::WriteOnly);
    stream << quint32(9);                                   // architecture: x86-64
    // sysconf gives -1 on failure, which becomes 1. The count is of processors online now, so
    // taking one offline changes the part.
    stream << quint32(qMax(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    stream << quint32(::sysconf(_SC_PAGESIZE));
    stream << quint32(8664);                                // processor type: x86-64
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        char vendor[13] = {};
        // The vendor name lies in EBX, EDX, ECX, in that order; it is written raw, without a
        // length in front.
        std::memcpy(vendor, &ebx, 4);
        std::memcpy(vendor + 4, &edx, 4);
        std::memcpy(vendor + 8, &ecx, 4);
        stream.writeRawData(vendor, int(::strnlen(vendor, 12)));
        const quint32 leaf0Ebx = ebx;
        unsigned int a1 = 0, b1 = 0, c1 = 0, d1 = 0;
        __get_cpuid(1, &a1, &b1, &c1, &d1);
        // Keeps the low 12 bits of the signature: 0x906EA becomes 0x6EA.
        stream << quint32(a1 & 0xFFF);
        // Every 64-bit processor has CPUID, so its ID flag always toggles.
        stream << quint32(leaf0Ebx);
    } else {
        stream << quint32(0) << quint32(0);
    }
#else
    stream << quint32(0) << quint32(0);
#endif
    return part;
}

QByteArray HardwareHashBuilder::descriptor(const QByteArray &vendor, const QByteArray &product,
                                           const QByteArray &revision, const QByteArray &serial)
{
    QByteArray image(DescriptorSize, '\0');
    // Texts start behind the offset fields, the last of which ends at byte 28. Four texts of 2000
    // bytes, each with its zero, end at 40 + 4 * 2001 = 8044, inside the image.
    int pos = 40;
    auto put = [&image, &pos](int field, const QByteArray &text) {
        const QByteArray t = text.left(2000);
        if (t.isEmpty() || pos + t.size() + 1 > image.size())
            return;
        qToLittleEndian<quint32>(quint32(pos), image.data() + field);
        std::memcpy(image.data() + pos, t.constData(), size_t(t.size()));
        // The extra byte is the terminating zero the image already holds: "ATA" at 40 puts the
        // next text at 44.
        pos += t.size() + 1;
    };
    put(12, vendor);
    put(16, product);
    put(20, revision);
    put(24, serial);
    return image;
}

QByteArray HardwareHashBuilder::partOfDescriptor(const QByteArray &image)
{
    if (image.size() < 28)
        return QByteArray();
    auto offset = [&image](int field) { return qint64(qFromLittleEndian<quint32>(image.constData() + field)); };
    // The serial comes before the revision, unlike the order of the fields, and is the only text
    // whose character pairs are swapped.
    return decodeIdString(image, offset(12), false) + decodeIdString(image, offset(16), false)
           + decodeIdString(image, offset(24), true) + decodeIdString(image, offset(20), false);
}

QByteArray HardwareHashBuilder::hddPartOf(const QString &sysRoot, const QString &udevDataDir, quint32 major,
                                          quint32 minor)
{
    // The entry is a link named by device numbers; resolving it gives the device's real folder,
    // such as .../block/sda/sda1, and an empty path when there is none.
    QString disk = QFileInfo(QStringLiteral("%1/dev/block/%2:%3").arg(sysRoot).arg(major).arg(minor)).canonicalFilePath();
    if (disk.isEmpty()) {
        qWarning() << "INVALID HANDLE FILE";
        return QByteArray();
    }
    if (QFileInfo::exists(disk + QStringLiteral("/partition")))
        disk = QFileInfo(disk).path(); // the whole disk holding the partition
    QByteArray udev;
    const QByteArray dev = readAttr(disk + QStringLiteral("/dev")); // "major:minor" of the whole disk
    if (!dev.isEmpty()) {
        // The udev entry is that of the whole disk, "b8:0" for instance, so `dev` must be read
        // after the step up from the partition.
        QFile entry(udevDataDir + QStringLiteral("/b") + QString::fromLatin1(dev));
        if (entry.open(QIODevice::ReadOnly))
            udev = entry.read(65536);
    }
    // The sysfs attribute wins and udev fills in only where it is empty. A text found in neither
    // place adds nothing to the result.
    const QByteArray vendor = firstOf({readAttr(disk + QStringLiteral("/device/vendor")), udevProperty(udev, "ID_VENDOR")});
    const QByteArray model = firstOf({readAttr(disk + QStringLiteral("/device/model")), udevProperty(udev, "ID_MODEL")});
    const QByteArray revision = firstOf({readAttr(disk + QStringLiteral("/device/rev")),
                                         readAttr(disk + QStringLiteral("/device/firmware_rev")),
                                         udevProperty(udev, "ID_REVISION")});
    const QByteArray serial = firstOf({readAttr(disk + QStringLiteral("/serial")),
                                       readAttr(disk + QStringLiteral("/device/serial")),
                                       udevProperty(udev, "ID_SERIAL_SHORT")});
    return partOfDescriptor(descriptor(vendor, model, revision, serial));
}

QByteArray HardwareHashBuilder::hddPart()
{
    quint32 major = 0;
    quint32 minor = 0;
    if (!rootDevice(&major, &minor)) {
        qWarning() << "INVALID HANDLE FILE";
        return QByteArray();
    }
    return hddPartOf(QStringLiteral("/sys"), QStringLiteral("/run/udev/data"), major, minor);
}

} // namespace brass
