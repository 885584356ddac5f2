#include "processing/documentnote.h"

#include "confighelper/initconfig.h"
#include "confighelper/ownerfile.h"
#include "sys/fileproblem.h"
#include "processing/fisctask.h"
#include "processing/journalformat.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QUuid>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QtDebug>

#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

QMutex folderMutex;
QString& folderSlot()
{
    static QString folder;
    return folder;
}

// A note and its journal are small files; anything far larger is not one.
constexpr qint64 kMostRead = 16 * 1024 * 1024;

// Which version of a file was read or written last: a file replaced (by
// this process or from outside, a copy put back) is another inode, size or
// time.
struct FileStamp
{
    qint64 inode = -1;
    qint64 size = -1;
    qint64 mtimeNs = -1;
    bool operator==(const FileStamp& o) const { return inode == o.inode && size == o.size && mtimeNs == o.mtimeNs; }
    static FileStamp of(const QString& name)
    {
        FileStamp stamp;
        struct stat st;
        if (::stat(QFile::encodeName(name).constData(), &st) == 0) {
            stamp.inode = qint64(st.st_ino);
            stamp.size = qint64(st.st_size);
            stamp.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        }
        return stamp;
    }
};

QString safeName(const QString& key)
{
    QString safe;
    safe.reserve(key.size());
    for (const QChar c : key)
        safe.append(c.isLetterOrNumber() && c.unicode() < 128 ? c : QChar('_'));
    return safe;
}

// A request's identity as the journals hold it in memory: 16 bytes of the
// identity's hash (of the text's own hash for an identity of another form).
struct Id16
{
    quint64 a = 0;
    quint64 b = 0;
    bool operator==(const Id16& o) const { return a == o.a && b == o.b; }
    static Id16 ofBytes(const QByteArray& bytes)
    {
        Id16 id;
        std::memcpy(&id.a, bytes.constData(), 8);
        std::memcpy(&id.b, bytes.constData() + 8, 8);
        return id;
    }
    // Of an identity as DocumentNote::requestIdentity gives it (the
    // base64 text of a hash), or of any other text.
    static Id16 of(const QString& taskId)
    {
        if (taskId.size() == 44) {
            const auto raw = QByteArray::fromBase64Encoding(taskId.toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
            if (raw && raw.decoded.size() == 32)
                return ofBytes(raw.decoded);
        }
        return ofBytes(QCryptographicHash::hash(taskId.toUtf8(), QCryptographicHash::Sha256));
    }
    // As the journal's file names it: the base64 text of the 16 bytes.
    QString text() const
    {
        QByteArray bytes(16, Qt::Uninitialized);
        std::memcpy(bytes.data(), &a, 8);
        std::memcpy(bytes.data() + 8, &b, 8);
        return QString::fromLatin1(bytes.toBase64());
    }
    static Id16 ofText(const QString& text)
    {
        const auto raw = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        return raw && raw.decoded.size() == 16 ? ofBytes(raw.decoded) : of(text);
    }
};

// Texts the journals hold many times (storage module numbers) or seldom
// (a digest of another form than a hash's hex text), each once per process;
// 0 is the empty text.
QMutex internMutex;
QStringList& internedTexts()
{
    static QStringList texts{QString()};
    return texts;
}
quint32 intern(const QString& text)
{
    if (text.isEmpty())
        return 0;
    static QHash<QString, quint32> index;
    QMutexLocker lock(&internMutex);
    const auto it = index.constFind(text);
    if (it != index.constEnd())
        return *it;
    internedTexts().append(text);
    const quint32 n = quint32(internedTexts().size() - 1);
    index.insert(text, n);
    return n;
}
QString internedText(quint32 n)
{
    QMutexLocker lock(&internMutex);
    return n < quint32(internedTexts().size()) ? internedTexts().at(int(n)) : QString();
}

using JournalFormat::acrossOf;
using JournalFormat::acrossText;

// Storage module numbers, each once per process: a process meets a few in
// its life. Kept apart from the other texts, as an entry has 19 bits for
// its module's number; 0 is none.
constexpr quint32 kModuleBits = 19;
constexpr quint32 kModulesHeld = (1u << kModuleBits) - 1;
QStringList& internedModules()
{
    static QStringList modules{QString()};
    return modules;
}
quint32 internModule(const QString& module)
{
    if (module.isEmpty())
        return 0;
    static QHash<QString, quint32> index;
    QMutexLocker lock(&internMutex);
    const auto it = index.constFind(module);
    if (it != index.constEnd())
        return *it;
    if (quint32(internedModules().size()) >= kModulesHeld) {
        // Only journals made up to fill it get here: the entry goes on
        // without its module, as an entry of an older file, which vouches
        // for nothing of any module.
        static bool told = false;
        if (!told)
            qCritical().noquote() << "document note: more than" << kModulesHeld
                                  << "storage modules named in the journals; further ones are not kept";
        told = true;
        return 0;
    }
    internedModules().append(module);
    const quint32 n = quint32(internedModules().size() - 1);
    index.insert(module, n);
    return n;
}
QString moduleText(quint32 n)
{
    QMutexLocker lock(&internMutex);
    return n < quint32(internedModules().size()) ? internedModules().at(int(n)) : QString();
}

// A journal entry as held in memory: all its file's line holds (the
// journal is written back whole from it when its file went or was put
// back), in 72 bytes. Of these, 56 are hashes: the identity on the
// register, its register-free form and the meaning's digest.
struct Entry
{
    enum Flag : quint32 { Known = 1, DigestHash = 2, DigestText = 4, SignKnown = 8, SignText = 16 };
    Id16 id;
    quint64 across = 0; // the identity's register-free form; 0 not known
    // The meaning's digest: the 32 bytes of a hash given as its hex text,
    // or (DigestText) the number of its interned text in the first four.
    quint8 digest[32] = {};
    quint32 lastDoc = 0;
    quint32 docNumber = 0;
    // The fiscal sign (SignKnown), or (SignText) the number of the interned
    // text of one beyond 32 bits.
    quint32 sign = 0;
    // The kind (8 bits), the flags (5) and the interned module (19).
    quint32 packed = Known;

    quint8 kind() const { return quint8(packed >> 24); }
    quint32 flags() const { return packed & 0x1F; }
    quint32 fs() const { return (packed >> 5) & kModulesHeld; }
    bool known() const { return flags() & Known; }
    qint64 fiscalSign() const
    {
        if (flags() & SignKnown)
            return qint64(sign);
        return flags() & SignText ? internedText(sign).toLongLong() : -1;
    }

    static Entry of(const DocumentNote::Past& p, const Id16& id)
    {
        Entry e;
        e.id = id;
        e.across = p.across;
        e.lastDoc = p.lastDoc;
        e.docNumber = p.docNumber;
        quint32 flags = p.known ? quint32(Known) : 0u;
        if (p.fiscalSign >= 0 && p.fiscalSign <= 0xFFFFFFFFll) {
            e.sign = quint32(p.fiscalSign);
            flags |= SignKnown;
        } else if (p.fiscalSign >= 0) {
            e.sign = intern(QString::number(p.fiscalSign));
            flags |= SignText;
        }
        static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
        if (p.digest.size() == 64 && hex.match(p.digest).hasMatch()) {
            const QByteArray raw = QByteArray::fromHex(p.digest.toLatin1());
            std::memcpy(e.digest, raw.constData(), 32);
            flags |= DigestHash;
        } else if (!p.digest.isEmpty()) {
            const quint32 n = intern(p.digest);
            std::memcpy(e.digest, &n, 4);
            flags |= DigestText;
        }
        e.packed = quint32(p.kind) << 24 | internModule(p.fsNumber) << 5 | flags;
        return e;
    }
    DocumentNote::Past past(const QString& taskId) const
    {
        DocumentNote::Past p;
        p.taskId = taskId;
        p.kind = kind();
        p.lastDoc = lastDoc;
        p.docNumber = docNumber;
        p.known = known();
        p.fsNumber = moduleText(fs());
        p.fiscalSign = fiscalSign();
        p.across = across;
        if (flags() & DigestHash) {
            p.digest = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), 32).toHex());
        } else if (flags() & DigestText) {
            quint32 n = 0;
            std::memcpy(&n, digest, 4);
            p.digest = internedText(n);
        }
        return p;
    }
};
static_assert(sizeof(Entry) == 72, "a journal entry is held in 72 bytes");

bool onTheWay(quint8 kind)
{
    return kind == 0x11 || kind == 0x13;
}

// Whether a journal entry may have made its request's document: made, or
// its outcome unknown (a shift opening or closing on the request's way is
// not its document).
bool mayHaveMade(const Entry& e)
{
    return !onTheWay(e.kind()) && (!e.known() || e.docNumber);
}

// A place of an open table (linear probing) for a 64-bit hash: its high
// bits, mixed, so that hashes alike in their low bits spread.
size_t homeOf(quint64 hash, int bits)
{
    return size_t((hash * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

// Takes the value at `i` out of an open table whose values' homes `home`
// gives, moving later ones of its run back so that each stays reachable
// from its home without a free place between.
template<typename T, typename Home>
void eraseAt(std::vector<T>& table, size_t i, const Home& home)
{
    const size_t mask = table.size() - 1;
    for (size_t j = (i + 1) & mask; table[j]; j = (j + 1) & mask) {
        const size_t k = home(table[j]);
        // Moved back unless its home lies cyclically in (i, j].
        if (i <= j ? (k <= i || k > j) : (k <= i && k > j)) {
            table[i] = table[j];
            i = j;
        }
    }
    table[i] = 0;
}

struct Entries;
void listEntry(const Entries& entries, int place);
void unlistEntry(const Entries& entries, int place);

// A register's journal entries, oldest first, in a ring that holds at most
// kPastKept (grown to it as they come), found by request identity in an
// open table of their places. A journal this process holds (`number` not
// negative) also has the entries that carry the identity's register-free
// form in the index of every register's entries (AcrossIndex); a copy is
// not in it.
struct Entries
{
    std::vector<Entry> ring;
    int head = 0; // the oldest's place
    int size = 0;
    std::vector<quint16> table; // place + 1 of an entry; 0 free
    int bits = 0;               // log2 of the table's size
    int withoutAcross = 0;      // entries of an older file, without the register-free form
    int number = -1;

    Entries() = default;
    Entries(const Entries& o)
        : ring(o.ring), head(o.head), size(o.size), table(o.table), bits(o.bits), withoutAcross(o.withoutAcross)
    {
    }
    Entries(Entries&& o) noexcept
        : ring(std::move(o.ring)),
          head(o.head),
          size(o.size),
          table(std::move(o.table)),
          bits(o.bits),
          withoutAcross(o.withoutAcross)
    {
        o.size = o.head = o.withoutAcross = 0;
    }
    Entries& operator=(const Entries&) = delete;
    Entries& operator=(Entries&&) = delete;

    int count() const { return size; }
    int placeOf(int i) const
    {
        const int p = head + i;
        return p >= int(ring.size()) ? p - int(ring.size()) : p;
    }
    const Entry& at(int i) const { return ring[size_t(placeOf(i))]; }

    size_t home(quint16 value) const { return homeOf(ring[value - 1u].id.a, bits); }
    // The place of the request's entry in `table`, or of the free place
    // that ends its run.
    size_t slotOf(const Id16& id) const
    {
        const size_t mask = table.size() - 1;
        size_t i = homeOf(id.a, bits);
        while (table[i] && !(ring[table[i] - 1u].id == id))
            i = (i + 1) & mask;
        return i;
    }
    const Entry* find(const Id16& id) const
    {
        if (table.empty())
            return nullptr;
        const quint16 value = table[slotOf(id)];
        return value ? &ring[value - 1u] : nullptr;
    }

    // The table made again for the entries' places (taken out of the index
    // of every register's entries before their places change, put back after).
    void unlistAll() const
    {
        for (int i = 0; number >= 0 && i < size; ++i)
            unlistEntry(*this, placeOf(i));
    }
    void relist()
    {
        bits = 4;
        while ((size_t(1) << bits) < ring.size() * 2 + 2)
            ++bits;
        table.assign(size_t(1) << bits, 0);
        for (int i = 0; i < size; ++i)
            place(placeOf(i));
    }
    void place(int p)
    {
        const size_t mask = table.size() - 1;
        size_t i = homeOf(ring[size_t(p)].id.a, bits);
        while (table[i])
            i = (i + 1) & mask;
        table[i] = quint16(p + 1);
        if (number >= 0)
            listEntry(*this, p);
    }
    void unplace(int p)
    {
        if (number >= 0)
            unlistEntry(*this, p);
        eraseAt(table, slotOf(ring[size_t(p)].id), [this](quint16 v) { return home(v); });
        if (!ring[size_t(p)].across)
            --withoutAcross;
    }

    // The entry, in place of an older one of its request (true, and the
    // older one in `replaced`), else as the newest, the oldest taken out
    // for it when the journal is full (in `left`, `hasLeft` set).
    bool put(const Entry& e, Entry& replaced, Entry& left, bool& hasLeft)
    {
        hasLeft = false;
        const Entry* older = find(e.id);
        if (older) {
            replaced = *older;
            if (!older->across)
                --withoutAcross;
            unlistAll();
            int i = 0;
            while (&at(i) != older)
                ++i;
            for (; i + 1 < size; ++i)
                ring[size_t(placeOf(i))] = at(i + 1);
            ring[size_t(placeOf(size - 1))] = e;
            if (!e.across)
                ++withoutAcross;
            relist();
            return true;
        }
        if (size == DocumentNote::kPastKept) {
            left = at(0);
            hasLeft = true;
            unplace(head);
            head = placeOf(1);
            --size;
        } else if (size == int(ring.size())) {
            // Grown to twice its size (at most kPastKept), oldest first.
            unlistAll();
            std::vector<Entry> grown(size_t(qMin(qMax(16, size * 2), DocumentNote::kPastKept)));
            for (int i = 0; i < size; ++i)
                grown[size_t(i)] = at(i);
            ring.swap(grown);
            head = 0;
            relist();
        }
        const int p = placeOf(size);
        ring[size_t(p)] = e;
        ++size;
        if (!e.across)
            ++withoutAcross;
        place(p);
        return false;
    }

    // Takes in `o` (not listed) in place of these entries.
    // Room for `n` entries (at most kPastKept) in a journal that holds
    // none yet: a journal read whole is put in without the ring and its
    // table made again at every doubling.
    void reserve(int n)
    {
        if (size != 0 || int(ring.size()) >= n)
            return;
        unlistAll();
        ring.assign(size_t(qBound(16, n, DocumentNote::kPastKept)), Entry());
        head = 0;
        relist();
    }

    void assign(Entries&& o)
    {
        unlistAll();
        ring = std::move(o.ring);
        head = o.head;
        size = o.size;
        withoutAcross = o.withoutAcross;
        o.size = o.head = o.withoutAcross = 0;
        relist();
    }
};
static_assert(DocumentNote::kPastKept < 1024, "an entry's place has 10 bits in the index of every register's entries");

// Every register's journal entries that carry the register-free form of
// their request's identity, in one open table by that form: a value names
// the journal (its number + 1, 16 bits), six more bits of the form, and
// the entry's place in the journal (10 bits). A request none of them names
// is known with one look, and mostly without a look at any entry.
struct AcrossIndex
{
    std::vector<quint32> table; // 0 free
    int bits = 0;
    size_t used = 0;
    std::vector<const Entries*> journals; // by number

    static quint32 tag(quint64 across) { return quint32(across >> 58); }
    quint64 acrossOf(quint32 value) const
    {
        return journals[(value >> 16) - 1]->ring[value & 0x3FF].across;
    }
    size_t home(quint32 value) const { return homeOf(acrossOf(value), bits); }
    static quint32 valueOf(const Entries& entries, int p)
    {
        return quint32(entries.number + 1) << 16 | tag(entries.ring[size_t(p)].across) << 10 | quint32(p);
    }

    void insert(const Entries& entries, int p)
    {
        if ((used + 1) * 2 > table.size()) {
            std::vector<quint32> old(size_t(1) << qMax(10, bits + 1), 0);
            old.swap(table);
            bits = qMax(10, bits + 1);
            for (const quint32 v : old)
                if (v)
                    put(v);
        }
        put(valueOf(entries, p));
        ++used;
    }
    void put(quint32 value)
    {
        const size_t mask = table.size() - 1;
        size_t i = home(value);
        while (table[i])
            i = (i + 1) & mask;
        table[i] = value;
    }
    void erase(const Entries& entries, int p)
    {
        const quint32 value = valueOf(entries, p);
        const size_t mask = table.size() - 1;
        size_t i = homeOf(entries.ring[size_t(p)].across, bits);
        while (table[i] && table[i] != value)
            i = (i + 1) & mask;
        if (!table[i])
            return; // not listed
        eraseAt(table, i, [this](quint32 v) { return home(v); });
        --used;
    }
    // The numbers of the journals with an entry of the request.
    std::vector<int> journalsOf(quint64 across) const
    {
        std::vector<int> found;
        if (table.empty())
            return found;
        const size_t mask = table.size() - 1;
        const quint32 t = tag(across);
        for (size_t i = homeOf(across, bits); table[i]; i = (i + 1) & mask) {
            const quint32 v = table[i];
            if ((v >> 10 & 0x3F) == t && acrossOf(v) == across)
                found.push_back(int(v >> 16) - 1);
        }
        return found;
    }
};

AcrossIndex& acrossIndex()
{
    static AcrossIndex index;
    return index;
}

void listEntry(const Entries& entries, int place)
{
    if (entries.ring[size_t(place)].across)
        acrossIndex().insert(entries, place);
}

void unlistEntry(const Entries& entries, int place)
{
    if (entries.ring[size_t(place)].across)
        acrossIndex().erase(entries, place);
}

// Puts entries into a journal, the oldest beyond kPastKept out; each that
// leaves of the module `module` (interned; an entry of an older file names
// none) moves `pastFrom` past its document: numbers of another module say
// nothing of this one's. `module` negative: an entry that leaves moves
// nothing (a journal read whole).
quint32 putOne(Entries& entries, const Entry& e, quint32 pastFrom, qint64 module)
{
    Entry replaced;
    Entry left;
    bool hasLeft = false;
    entries.put(e, replaced, left, hasLeft);
    if (hasLeft && module >= 0 && (left.fs() == 0 || left.fs() == quint32(module)))
        pastFrom = qMax(pastFrom, left.lastDoc + 1);
    return pastFrom;
}
quint32 putAll(Entries& entries, const QVector<Entry>& added, quint32 pastFrom, qint64 module)
{
    for (const Entry& e : added)
        pastFrom = putOne(entries, e, pastFrom, module);
    return pastFrom;
}
// Whether the journal's newest entries are `added`, each as it is and in
// their order: putting them in again changes nothing. A register that
// tries a document again after its note could not be written (the disk
// full) remembers the same note it replaced each time; its journal, which
// took that entry at the first try, takes nothing more, so that it stays
// at most one write ahead of the note on the disk (as a crash between the
// two leaves it) and the two are still read as of one time.
static_assert(std::has_unique_object_representations<Entry>::value, "entries are compared byte for byte");
bool endsWith(const Entries& entries, const QVector<Entry>& added)
{
    if (added.isEmpty() || added.size() > entries.count())
        return false;
    const int from = entries.count() - added.size();
    for (int i = 0; i < added.size(); ++i)
        if (std::memcmp(&entries.at(from + i), &added.at(i), sizeof(Entry)) != 0)
            return false;
    return true;
}

// The entries as held in memory; their ids as the journal's file writes
// them (`fileIds`), or a request's identity as a note and an older journal
// name it.
QVector<Entry> entriesOf(const QList<DocumentNote::Past>& past, bool fileIds)
{
    QVector<Entry> entries;
    entries.reserve(past.size());
    for (const DocumentNote::Past& p : past)
        entries.append(Entry::of(p, fileIds ? Id16::ofText(p.taskId) : Id16::of(p.taskId)));
    return entries;
}
QVector<Entry> entriesFromJson(const QJsonArray& array, bool fileIds)
{
    return entriesOf(JournalFormat::entriesOf(array), fileIds);
}
QList<DocumentNote::Past> pastOfEntries(const Entries& entries)
{
    QList<DocumentNote::Past> past;
    past.reserve(entries.count());
    for (int i = 0; i < entries.count(); ++i)
        past.append(entries.at(i).past(entries.at(i).id.text()));
    return past;
}
QList<DocumentNote::Past> pastOfEntries(const QVector<Entry>& entries)
{
    QList<DocumentNote::Past> past;
    past.reserve(entries.size());
    for (const Entry& e : entries)
        past.append(e.past(e.id.text()));
    return past;
}

// Written whole or not at all, owner-only; a failure is said in the log
// (once per change) and its kind given in `fault`.
bool writeOwnerOnly(const QString& name, const QByteArray& bytes, QString* fault)
{
    QString error;
    int systemError = 0;
    if (brass::OwnerFile::writeAtomic(name, bytes, &error, 0600, &systemError))
        return true;
    if (fault)
        *fault = systemError ? brass::writeErrorKind(systemError) : error;
    return false;
}

// Appends a line to a file that is there, synced to the disk before it
// counts. A line that could not be written whole is cut off again; false
// when it could not be written, `torn` when its part stays. `before` takes
// the file's size before the line.
bool appendOwnerOnly(const QString& name, const QByteArray& bytes, QString* fault, bool& torn, qint64& before)
{
    torn = false;
    before = -1;
    const int fd = ::open(QFile::encodeName(name).constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    int err = fd < 0 ? errno : 0;
    struct stat st {};
    if (!err && ::fstat(fd, &st) != 0)
        err = errno;
    if (!err)
        before = qint64(st.st_size);
    qint64 done = 0;
    while (!err && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            err = n < 0 ? errno : EIO;
        else
            done += n;
    }
    if (!err && ::fdatasync(fd) != 0)
        err = errno;
    if (err && done > 0 && ::ftruncate(fd, st.st_size) != 0)
        torn = true;
    if (fd >= 0 && ::close(fd) != 0 && !err)
        err = errno;
    if (!err) {
        brass::reportWriteSucceeded(name);
        return true;
    }
    const QString kind = brass::reportWriteFailure(name, err);
    if (fault)
        *fault = kind;
    return false;
}

// Cuts a file back to `size` (what it held before a line appended to it),
// synced to the disk; it needs no room on the disk.
bool cutBack(const QString& name, qint64 size)
{
    const int fd = ::open(QFile::encodeName(name).constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool done = ::ftruncate(fd, off_t(size)) == 0 && ::fdatasync(fd) == 0;
    if (::close(fd) != 0)
        done = false;
    return done;
}

// A journal's bytes, read into pages of their own that go back to the
// system whole once the file is read: a full journal is some hundred KB,
// read once at a start, and a heap block that size, let go, stays held in
// the arena of the thread that read it (a request handler's too, when the
// register's board is away), one such block for every register. A small
// file is read the usual way.
class PagesRead
{
public:
    explicit PagesRead(QFile& file)
    {
        constexpr qint64 kOwnPagesFrom = 64 * 1024;
        const qint64 size = file.size();
        if (size < kOwnPagesFrom) {
            bytes_ = DocumentNote::readFile(file);
            return;
        }
        // Room for what is appended while it is read; a file that grew
        // past it is read the usual way.
        room_ = size_t(qMin<qint64>(size + kOwnPagesFrom, kMostRead));
        void* pages = ::mmap(nullptr, room_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) {
            room_ = 0;
            bytes_ = DocumentNote::readFile(file);
            return;
        }
        pages_ = static_cast<char*>(pages);
        qint64 done = 0;
        while (done < qint64(room_)) {
            const qint64 n = file.read(pages_ + done, qint64(room_) - done);
            if (n <= 0)
                break;
            done += n;
        }
        if (done == qint64(room_) && qint64(room_) < kMostRead && file.bytesAvailable() > 0 && file.seek(0)) {
            release();
            bytes_ = DocumentNote::readFile(file);
            return;
        }
        bytes_ = QByteArray::fromRawData(pages_, int(done));
    }
    PagesRead(const PagesRead&) = delete;
    PagesRead& operator=(const PagesRead&) = delete;
    ~PagesRead() { release(); }
    // Valid while this lives: what is kept of it must be copied.
    const QByteArray& bytes() const { return bytes_; }

private:
    void release()
    {
        bytes_.clear();
        if (pages_)
            ::munmap(pages_, room_);
        pages_ = nullptr;
    }
    QByteArray bytes_;
    char* pages_ = nullptr;
    size_t room_ = 0;
};

// Moves a note's or journal's file that cannot be read aside, for a look
// by hand; the next write starts a new one.
void moveAside(const QString& name, const QString& why, const QString& meaning = QString())
{
    const QString aside = name + QStringLiteral(".bad-") + QString::number(QDateTime::currentMSecsSinceEpoch());
    const QString then = meaning.isEmpty() ? QString() : QStringLiteral(": ") + meaning;
    if (QFile::rename(name, aside))
        qCritical().noquote() << "document note:" << name << "cannot be read (" + why + ")" + then + "; moved aside as"
                              << aside;
    else
        qCritical().noquote() << "document note:" << name << "cannot be read (" + why + ")" + then + "; nor moved aside";
}

// Keeps a journal's file that cannot prove itself where it is and puts a
// copy of it beside it for a look by hand (`<file>.bad-<time>`, not made
// again while one of the same bytes is there). What the file still proves
// of made documents is read from it again at every start until the
// register writes it anew at its next document: moved away, a stop before
// that document would lose it, and with the databases lost a retry of a
// request it named would be taken for a new sale.
void copyAside(const QString& name, const QString& why, const QString& meaning)
{
    QFile file(name);
    const QByteArray bytes = file.open(QIODevice::ReadOnly) ? DocumentNote::readFile(file) : QByteArray();
    file.close();
    const QFileInfo info(name);
    QString aside;
    for (const QString& other : info.dir().entryList({info.fileName() + QStringLiteral(".bad-*")}, QDir::Files)) {
        QFile f(info.dir().filePath(other));
        if (f.size() == bytes.size() && f.open(QIODevice::ReadOnly) && DocumentNote::readFile(f) == bytes)
            aside = f.fileName();
    }
    QString fault;
    if (aside.isEmpty()) {
        aside = name + QStringLiteral(".bad-") + QString::number(QDateTime::currentMSecsSinceEpoch());
        if (!writeOwnerOnly(aside, bytes, &fault))
            aside.clear();
    }
    const QString then = meaning.isEmpty() ? QString() : QStringLiteral(": ") + meaning;
    if (!aside.isEmpty())
        qCritical().noquote() << "document note:" << name << "cannot be read (" + why + ")" + then
                                         + "; kept until written anew, a copy for a look by hand is"
                              << aside;
    else
        qCritical().noquote() << "document note:" << name << "cannot be read (" + why + ")" + then
                                         + "; kept until written anew, no copy made (" + fault + ")";
}

// What this process holds of a register's journal and note: its one copy
// of the journal's entries, and what the note tells of the request it is
// of. This process writes them, and reads the files again only when they
// changed from outside (another inode, size or time).
struct RegisterJournal
{
    QMutex writing; // one writer of the register's files at a time
    bool busy = false; // a writer is between its file's write and this copy
    QString key;    // the register's key, as the files name it (empty in files of an older version)
    bool read = false;
    FileStamp stamp;      // the journal's file as last read or written
    FileStamp olderStamp; // the earlier release's whole-JSON file, read and merged beside it
    // Counts the journal's writes; the note names the count it was written
    // with and the link that sealed that write, so that a note and a
    // journal not of one time (either put back from a copy, or lost) are
    // told.
    qint64 gen = 0;
    quint32 pastFrom = 0;
    QByteArray seal;     // the link of write `gen` (empty: the file is of an earlier form)
    QByteArray sealBefore; // the link of write `gen - 1`, when the file holds it
    JournalFormat::Tail tail; // where the next step is appended (format 2 files)
    // The file could not prove itself whole (cut, emptied, a first part
    // missing, lines out of order or of another register): what it held
    // is kept as evidence of what was made, but the register vouches for
    // no request it does not name until the journal is written anew.
    bool unproven = false;
    // The earlier release's whole-JSON journal was read beside this file
    // (a release rolled back and forward): its count of writes, for a note
    // that release wrote; -1 when none was.
    qint64 olderGen = -1;
    // The count of the last write of this file proven (-1: none).
    qint64 logGen = -1;
    // The file is not this copy (it went, was damaged or put back): the
    // next write puts the copy back, whole.
    bool stale = false;
    // The file ends in a line cut off, or is of the older form: the next
    // write writes it whole.
    bool rewrite = false;
    int fileEntries = 0; // entries the file holds, those replaced since included
    Entries entries;
    // What the note tells (for runElsewhere): its request when its
    // document may have been made.
    FileStamp noteStamp;
    bool noteRead = false;
    bool noteRuns = false;
    bool leftoversLooked = false; // the temporary files a killed write left, looked for once
    Id16 noteTask;
    quint64 noteAcross = 0; // the register-free form of noteTask; 0 not known
    // The note's request when the note settled it as not made: its entry
    // in the journal (the one written as the document was begun) is older
    // than the note and tells nothing more.
    Id16 noteUnmade;
    quint32 noteDoc = 0;
    quint32 noteLast = 0;
    QVector<Entry> noteInside; // entries a note of an older file keeps inside
    bool registerRetired = false; // retired (DocumentNote::retire): asked by no other register
    // Whether runElsewhere must ask the register by the identity on it:
    // it holds entries or a running note without the register-free form
    // (of files of an older version), entries a note keeps inside, or its
    // entries are not in the index of every register's (AcrossIndex).
    bool unindexed() const
    {
        return entries.withoutAcross || !noteInside.isEmpty() || (noteRuns && !noteAcross) || entries.number < 0;
    }
};

struct JournalIndex
{
    QMutex mutex;
    QHash<QString, std::shared_ptr<RegisterJournal>> byFile; // journal file -> the register's journal
    // runElsewhere: the folder listed, when, and the registers' parts of
    // the files' names it holds, with their journals.
    QString folder;
    qint64 listedMs = -1;
    struct Listed
    {
        QString part;
        std::shared_ptr<RegisterJournal> journal;
    };
    std::vector<Listed> listed;
};

JournalIndex& journalIndex()
{
    static JournalIndex index;
    return index;
}

// The register's journal entries replaced by `entries` (caller holds the
// index's mutex).
void setEntries(RegisterJournal& j, Entries&& entries)
{
    j.entries.assign(std::move(entries));
}

// The register's journal as this process holds it (caller holds the
// index's mutex).
RegisterJournal& journalOf(const QString& file)
{
    std::shared_ptr<RegisterJournal>& j = journalIndex().byFile[file];
    if (!j) {
        j = std::make_shared<RegisterJournal>();
        // Numbered in the index of every register's entries while numbers
        // last (16 bits); a journal past them is asked by its own identity.
        AcrossIndex& across = acrossIndex();
        if (across.journals.size() < 0xFFFF) {
            j->entries.number = int(across.journals.size());
            across.journals.push_back(&j->entries);
        }
    }
    return *j;
}

QString olderOf(const QString& file)
{
    return file.left(file.size() - 4) + QStringLiteral(".json");
}

// Whether the file (a register's note or journal, `kind` the start of its
// name: "note-" or "journal-") is named for the register `key`.
bool namesRegister(const QString& file, const QString& kind, const QString& key)
{
    const QString name = QFileInfo(file).fileName();
    const QString own = kind + safeName(key);
    return name == own + QStringLiteral(".log") || name == own + QStringLiteral(".json");
}

// Takes a journal's entries as its file is read, straight into the
// register's compact entries (no copy of the file's entries is held on the
// way): each write's entries as putAll puts them, the `pastFrom` of the
// last write at the end.
struct WritesInto
{
    Entries& entries;
    qint64 gen = 0; // the write whose entries come (0: none yet)
    quint32 pastFrom = 0;
    qint64 module = -1;

    void operator()(const JournalFormat::Write& w, const DocumentNote::Past& p)
    {
        if (gen == 0 || w.gen != gen) {
            gen = w.gen;
            pastFrom = w.pastFrom;
            module = w.hasModule ? qint64(internModule(w.module)) : -1;
        }
        pastFrom = putOne(entries, Entry::of(p, Id16::ofText(p.taskId)), pastFrom, module);
    }
    // The `pastFrom` of the last write read (that of one without entries
    // as it names it).
    quint32 pastFromOf(const QList<JournalFormat::Write>& writes) const
    {
        if (writes.isEmpty())
            return 0;
        return gen != 0 && writes.last().gen == gen ? pastFrom : writes.last().pastFrom;
    }
};

int entriesIn(const QList<JournalFormat::Write>& writes)
{
    int n = 0;
    for (const JournalFormat::Write& w : writes)
        n += w.count;
    return n;
}

// Brings the process's copy of a register's journal up to its files when
// they changed from outside (caller holds the index's mutex). Once read or
// written, the process's own copy stands for the journal: this process is
// its only writer, so a file that went, was damaged or holds an earlier
// write (a copy put back) since is older than that copy, which the next
// write puts back. At the first read, a file that cannot prove itself
// whole is moved aside for a look (said once, with why), what it held up
// to the fault is kept as a record of what was made, and the register
// vouches for nothing it lacks (`unproven`) until it is written anew. The
// earlier release's whole-JSON journal is read too, also beside this one
// (a release rolled back and forward): its entries are merged as the
// newer, said, and its file goes only once they are written here.
void refreshJournal(RegisterJournal& j, const QString& file)
{
    if (j.busy)
        return;
    const FileStamp stamp = FileStamp::of(file);
    const QString older = olderOf(file);
    const FileStamp olderStamp = FileStamp::of(older);
    if (j.read && stamp == j.stamp && olderStamp == j.olderStamp)
        return;
    JournalFormat::Read read;
    const bool there = stamp.inode >= 0;
    // The file's entries go into the register's compact form as they are
    // read, in one pass.
    std::optional<Entries> entries(std::in_place);
    WritesInto into{*entries};
    if (there) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            read.fault = f.errorString();
        else {
            const PagesRead pages(f);
            const QByteArray& bytes = pages.bytes();
            // One entry a line, mostly.
            int lines = 0;
            for (const char* p = bytes.constData(), *end = p + bytes.size();
                 lines < DocumentNote::kPastKept && (p = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p))));
                 ++p)
                ++lines;
            entries->reserve(lines);
            read = JournalFormat::parse(bytes, std::ref(into));
        }
        // A journal names the register it is of: one of another register,
        // copied in under this one's name, holds nothing of this register.
        if (!read.key.isEmpty() && !namesRegister(file, QStringLiteral("journal-"), read.key)) {
            read.fault = QStringLiteral("it is the journal of register %1").arg(read.key);
            read.writes.clear();
            read.doubtful.clear();
            entries.emplace();
        }
        if (!read.fault.isEmpty()) {
            read.proven = false;
            copyAside(file, read.fault,
                      j.read ? QString()
                             : QStringLiteral("the register vouches for no request it does not name until its "
                                              "next document"));
        }
    }
    JournalFormat::Write olderWrite;
    bool olderRead = false;
    if (olderStamp.inode >= 0 && (!j.read || !(olderStamp == j.olderStamp))) {
        QFile f(older);
        QString olderKey;
        QString fault;
        if (!f.open(QIODevice::ReadOnly))
            fault = f.errorString();
        else if (JournalFormat::parseWholeJson(PagesRead(f).bytes(), olderWrite, olderKey, fault)
                 && !olderKey.isEmpty() && !namesRegister(older, QStringLiteral("journal-"), olderKey))
            fault = QStringLiteral("it is the journal of register %1").arg(olderKey);
        olderRead = fault.isEmpty();
        if (!olderRead)
            moveAside(older, fault);
        else
            qWarning().noquote() << "document note:" << older << "(the journal an earlier release wrote, write"
                                 << olderWrite.gen << "with" << olderWrite.entries.size() << "entries) is read"
                                 << (there ? "beside" : "for") << file
                                 << "and merged into it as the newer; it is removed once they are written there";
    }
    const QVector<Entry> olderEntries = olderRead ? entriesOf(olderWrite.entries, false) : QVector<Entry>();
    if (j.read && (!read.proven || read.gen() < j.gen)) {
        if (!j.stale)
            qCritical() << "document note: the journal" << file
                        << "went, was damaged or put back from a copy while the server ran; its own copy is"
                        << "kept and written back";
        j.stale = true;
        if (olderRead) {
            j.pastFrom = qMax(j.pastFrom, putAll(j.entries, olderEntries, olderWrite.pastFrom, -1));
            j.olderGen = olderWrite.gen;
        }
        j.stamp = FileStamp::of(file);
        j.olderStamp = FileStamp::of(older);
        return;
    }
    if (!read.key.isEmpty())
        j.key = read.key;
    quint32 pastFrom = into.pastFromOf(read.writes);
    // What the lines past a fault still name: a request none of the proven
    // lines names may have made its document there (its outcome unknown),
    // never proven unmade by them; none of them is claimed for a request
    // of another register.
    QVector<Entry> doubtful;
    for (DocumentNote::Past p : qAsConst(read.doubtful)) {
        p.known = false;
        p.across = 0;
        const Entry e = Entry::of(p, Id16::ofText(p.taskId));
        if (!entries->find(e.id))
            doubtful.append(e);
    }
    putAll(*entries, doubtful, 0, -1);
    qint64 gen = read.gen();
    j.seal = read.proven ? read.sealOf(gen) : QByteArray();
    j.sealBefore = read.proven ? read.sealOf(gen - 1) : QByteArray();
    j.tail = read.tail;
    j.logGen = read.proven ? gen : -1;
    j.olderGen = -1;
    if (olderRead) {
        pastFrom = there ? qMax(pastFrom, putAll(*entries, olderEntries, olderWrite.pastFrom, -1))
                         : putAll(*entries, olderEntries, olderWrite.pastFrom, -1);
        j.olderGen = olderWrite.gen;
        gen = qMax(gen, olderWrite.gen);
    }
    j.unproven = there && !read.proven;
    j.gen = gen;
    j.pastFrom = pastFrom;
    setEntries(j, std::move(*entries));
    j.fileEntries = entriesIn(read.writes);
    // Cut off at its end, of an earlier form, merged or not proven: the
    // next write writes it whole, in this form.
    j.rewrite = read.torn || (there && read.format != JournalFormat::kFormat) || olderRead || j.unproven;
    j.stale = false;
    j.stamp = FileStamp::of(file);
    j.olderStamp = FileStamp::of(older);
    j.read = true;
}

QString checkOf(const QString& key, quint32 docNumber, quint32 lastDoc)
{
    return docNumber ? QStringLiteral("check document %2 of register %1").arg(key).arg(docNumber)
                     : QStringLiteral("check the documents of register %1 from number %2").arg(key).arg(lastDoc + 1);
}

// The register a file of the folder is of: as the file names it, or (a
// file of an older version) as its name spells it ("<model>__<serial>" for
// "<model>##<serial>").
QString keyOfFile(const QString& part, const QString& named)
{
    if (!named.isEmpty())
        return named;
    static const QRegularExpression spelt(QStringLiteral("^(\\d+)__([0-9A-Za-z]+)$"));
    const QRegularExpressionMatch m = spelt.match(part);
    return m.hasMatch() ? m.captured(1) + QStringLiteral("##") + m.captured(2) : QString();
}

// What the note tells of its request's run, as runElsewhere asks it: the
// request when its document may have been made (made, or begun by an
// earlier process whose outcome was never learnt). A note of this process
// at its opening step is a document whose end this process saw: its
// request's row tells of it. One settled as not made is no such run.
void noteRuns(RegisterJournal& j, const QString& taskId, quint8 kind, int stage, bool notMade,
              const QString& run, quint32 docNumber, quint32 lastDoc, quint64 across)
{
    const bool made = stage >= DocumentNote::Counting && stage <= DocumentNote::Saved;
    const bool cutOff = stage == DocumentNote::Opening && !notMade && run != DocumentNote::currentRun();
    j.noteRuns = (made || cutOff) && !onTheWay(kind) && !taskId.isEmpty();
    j.noteAcross = j.noteRuns ? across : 0;
    j.noteTask = j.noteRuns ? Id16::of(taskId) : Id16();
    j.noteUnmade = notMade && stage == DocumentNote::Opening && !taskId.isEmpty() ? Id16::of(taskId) : Id16();
    j.noteDoc = made ? docNumber : 0;
    j.noteLast = lastDoc;
}

// Reads the register's note again when it changed from outside (caller
// holds the index's mutex).
void refreshNote(RegisterJournal& j, const QString& noteFile)
{
    if (j.busy)
        return;
    const FileStamp stamp = FileStamp::of(noteFile);
    if (j.noteRead && stamp == j.noteStamp)
        return;
    QFile file(noteFile);
    QJsonObject o = file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(DocumentNote::readFile(file)).object()
                                                   : QJsonObject();
    // A note of another register copied in under this one's name tells
    // nothing of this register (its own register reads it moved aside).
    const QString named = o.value(QStringLiteral("register")).toString();
    if (!named.isEmpty() && !namesRegister(noteFile, QStringLiteral("note-"), named))
        o = QJsonObject();
    if (j.key.isEmpty())
        j.key = o.value(QStringLiteral("register")).toString();
    j.noteInside = entriesFromJson(o.value(QStringLiteral("past")).toArray(), false);
    j.registerRetired = o.value(QStringLiteral("registerRetired")).toBool();
    noteRuns(j, o.value(QStringLiteral("task")).toString(), quint8(o.value(QStringLiteral("kind")).toInt()),
             o.value(QStringLiteral("stage")).toInt(), o.value(QStringLiteral("notMade")).toBool(),
             o.value(QStringLiteral("run")).toString(), quint32(o.value(QStringLiteral("doc")).toDouble()),
             quint32(o.value(QStringLiteral("lastDoc")).toDouble()),
             acrossOf(o.value(QStringLiteral("across")).toString()));
    j.noteStamp = stamp;
    j.noteRead = true;
}

// Why a register's note and journal are not of one time (empty when they
// are). The note names the journal's write it followed and (this form) the
// link that sealed it; the journal may be one write ahead, cut off between
// the two. A note of an earlier release names only the count, of the
// earlier release's journal when that was read beside this one. A note
// without count (the oldest form, its entries inside) follows no journal.
QString oneTimeFault(const QJsonObject& o, bool journalThere, bool unproven, qint64 logGen, qint64 olderGen,
                     const QByteArray& seal, const QByteArray& sealBefore)
{
    const qint64 noteGen = qint64(o.value(QStringLiteral("journalGen")).toDouble(-1));
    if (noteGen < 0)
        return QString();
    if (unproven)
        return QStringLiteral("its journal cannot prove it is whole");
    if (!journalThere)
        return noteGen == 0 ? QString()
                            : QStringLiteral("its journal is gone (the note follows its write %1)").arg(noteGen);
    const int format = o.value(QStringLiteral("format")).toInt(1);
    if (format >= 2) {
        const QByteArray noteSeal = o.value(QStringLiteral("journalSeal")).toString().toLatin1();
        const bool sealed = noteSeal.isEmpty() ? noteGen == 0 : true;
        if (sealed && ((logGen == noteGen && seal == noteSeal) || (logGen == noteGen + 1 && sealBefore == noteSeal)))
            return QString();
        return QStringLiteral("the note follows the journal's write %1, which the journal (at write %2) does not "
                              "hold as the note names it: one of them is of another time")
                .arg(noteGen)
                .arg(logGen);
    }
    const qint64 gen = olderGen >= 0 ? olderGen : logGen;
    if (gen == noteGen || gen == noteGen + 1)
        return QString();
    return QStringLiteral("the note follows the journal's write %1, the journal is at write %2: one of them is of "
                          "another time")
            .arg(noteGen)
            .arg(gen);
}

// Says once (per register and reason) why a register vouches for no
// request its records do not name, and when it vouches again.
void sayVouching(const QString& key, const QString& why)
{
    static QMutex mutex;
    static QHash<QString, QString> said;
    QMutexLocker lock(&mutex);
    QString& last = said[DocumentNote::fileName(key)];
    if (last == why)
        return;
    if (why.isEmpty())
        qInfo().noquote() << "document note: register" << key << "vouches again from its note" << DocumentNote::fileName(key);
    else
        qCritical().noquote() << "document note: register" << key << "vouches for no request its records do not name ("
                                  + why + ": " + DocumentNote::fileName(key) + ", " + DocumentNote::journalName(key)
                                  + "); a retry of one is answered \"unknown\" naming the documents to check, "
                                    "until its next document is noted";
    last = why;
}

} // namespace

namespace {

// Brings the index up to date with the folder `dir` for a look from the
// register `own` (its safe name; empty: none): true when the folder was
// listed now. The caller holds the index's mutex.
bool lookAtRegisters(JournalIndex& index, const QString& dir, const QString& own)
{
    // The folder is listed, and every register's files looked at, at most
    // once a second (a register's files appear with its first document, and
    // a file changed from outside is seen within a second); in between,
    // the process's own copies answer, which its writes keep up to date.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const bool look = index.folder != dir || index.listedMs < 0 || qAbs(now - index.listedMs) >= 1000;
    const QString prefix = dir + QStringLiteral("/journal-");
    if (look) {
        index.folder = dir;
        index.listedMs = now;
        static const QRegularExpression names(QStringLiteral("^(?:note-(.+)\\.json|journal-(.+)\\.(?:log|json))$"));
        QSet<QString> parts;
        for (const QString& name : QDir(dir).entryList(QDir::Files)) {
            const QRegularExpressionMatch m = names.match(name);
            if (m.hasMatch())
                parts.insert(m.captured(1).isEmpty() ? m.captured(2) : m.captured(1));
        }
        index.listed.clear();
        index.listed.reserve(size_t(parts.size()));
        for (const QString& part : qAsConst(parts)) {
            journalOf(prefix + part + QStringLiteral(".log"));
            index.listed.push_back(JournalIndex::Listed{part, index.byFile.value(prefix + part + QStringLiteral(".log"))});
        }
    }
    for (const JournalIndex::Listed& listed : index.listed) {
        RegisterJournal& j = *listed.journal;
        if ((look || !j.read || !j.noteRead) && listed.part != own) {
            refreshJournal(j, prefix + listed.part + QStringLiteral(".log"));
            refreshNote(j, dir + QStringLiteral("/note-") + listed.part + QStringLiteral(".json"));
        }
    }
    return look;
}

} // namespace

int DocumentNote::readJournals()
{
    JournalIndex& index = journalIndex();
    QMutexLocker lock(&index.mutex);
    lookAtRegisters(index, folder(), QString());
    return int(index.listed.size());
}

QString DocumentNote::runElsewhere(const RequestIdentity& id, QString& check)
{
    if (id.isEmpty())
        return QString();
    const QString& key = id.key();
    const QString dir = folder();
    const QString own = safeName(key);
    JournalIndex& index = journalIndex();
    QMutexLocker lock(&index.mutex);
    lookAtRegisters(index, dir, own);
    // The registers whose entries name the request, found with one look
    // whatever their number; a register is then asked by the identity on it
    // only when they or its running note name it, or it holds what only that
    // identity finds.
    const std::vector<int> named = acrossIndex().journalsOf(id.across());
    for (const JournalIndex::Listed& listed : index.listed) {
        const RegisterJournal& j = *listed.journal;
        if (listed.part == own)
            continue;
        // A retired register (gone for good) refuses and redirects no
        // request its files name as made or not made; one whose outcome
        // there is unknown (cut off before the register learnt it) may
        // have made its document in that storage, and is never made here.
        const bool unknownOnly = j.registerRetired;
        if (!(j.noteRuns && j.noteAcross == id.across()) && !j.unindexed()
            && std::find(named.begin(), named.end(), j.entries.number) == named.end())
            continue;
        const QString runsKey = keyOfFile(listed.part, j.key);
        if (runsKey.isEmpty() || runsKey == key)
            continue;
        const Id16 onRegister = Id16::ofBytes(id.hashOn(runsKey));
        if (j.noteRuns && j.noteTask == onRegister && !(unknownOnly && j.noteDoc)) {
            check = checkOf(runsKey, j.noteDoc, j.noteLast);
            return runsKey;
        }
        // A note that settled the request as not made is newer than the
        // journal's entry of it.
        if (j.noteUnmade == onRegister)
            continue;
        // Entries a note of an older file keeps inside are newer than the
        // journal's.
        const Entry* entry = nullptr;
        for (const Entry& e : qAsConst(j.noteInside))
            if (e.id == onRegister)
                entry = &e;
        if (!entry)
            entry = j.entries.find(onRegister);
        if (entry && mayHaveMade(*entry) && !(unknownOnly && entry->known())) {
            check = checkOf(runsKey, entry->known() ? entry->docNumber : 0, entry->lastDoc);
            return runsKey;
        }
    }
    return QString();
}

void DocumentNote::setFolder(const QString& folder)
{
    QMutexLocker lock(&folderMutex);
    folderSlot() = folder;
}

QByteArray DocumentNote::readFile(QFile& file)
{
    // QIODevice::read(n) allocates n bytes whatever the file holds and
    // keeps them as the result's capacity: asking for the bound itself made
    // a 16 MiB block at every read of a note of a few KiB. Read what the
    // file holds, and on while it grows, up to the bound.
    QByteArray bytes;
    while (bytes.size() < kMostRead) {
        const qint64 left = qMax<qint64>(file.size() - file.pos(), 0);
        const QByteArray piece = file.read(qMin(kMostRead - bytes.size(), left + 4096));
        if (piece.isEmpty())
            break;
        bytes += piece;
    }
    return bytes;
}

QString DocumentNote::folder()
{
    QMutexLocker lock(&folderMutex);
    if (!folderSlot().isEmpty())
        return folderSlot();
    return brass::InitConfig::defaultWorkDir() + QStringLiteral("/registers");
}

QString DocumentNote::fileName(const QString& key)
{
    return folder() + QStringLiteral("/note-") + safeName(key) + QStringLiteral(".json");
}

QString DocumentNote::journalName(const QString& key)
{
    return folder() + QStringLiteral("/journal-") + safeName(key) + QStringLiteral(".log");
}

QString DocumentNote::olderJournalName(const QString& key)
{
    return olderOf(journalName(key));
}

DocumentNote DocumentNote::load(const QString& key)
{
    DocumentNote note;
    note.past.key = key;
    const QString journalFile = journalName(key);
    bool journalThere = false;
    bool journalUnproven = false;
    qint64 logGen = -1;
    qint64 olderGen = -1;
    QByteArray seal;
    QByteArray sealBefore;
    quint32 journalPastFrom = 0;
    bool lookForLeftovers = false;
    {
        JournalIndex& index = journalIndex();
        QMutexLocker lock(&index.mutex);
        RegisterJournal& j = journalOf(journalFile);
        refreshJournal(j, journalFile);
        journalThere = j.stamp.inode >= 0 || j.olderStamp.inode >= 0 || j.gen > 0;
        journalUnproven = j.unproven;
        logGen = j.logGen;
        olderGen = j.olderGen;
        seal = j.seal;
        sealBefore = j.sealBefore;
        journalPastFrom = j.pastFrom;
        lookForLeftovers = !j.leftoversLooked;
        j.leftoversLooked = true;
    }
    const QString name = fileName(key);
    // A write of either cut off by a kill before its rename left its
    // temporary file: removed at the first read, before the first write.
    if (lookForLeftovers) {
        brass::OwnerFile::removeLeftovers(journalFile);
        brass::OwnerFile::removeLeftovers(name);
    }
    QFile file(name);
    QJsonObject o;
    bool noteRead = false;
    const bool noteThere = file.exists();
    if (file.open(QIODevice::ReadOnly)) {
        QJsonParseError error;
        const QJsonDocument read = QJsonDocument::fromJson(DocumentNote::readFile(file), &error);
        noteRead = error.error == QJsonParseError::NoError && read.isObject();
        o = read.object();
        file.close();
        // A note names the register it is of (an older version's may not):
        // one of another register, copied in under this one's name, is not
        // this register's note.
        const QString named = o.value(QStringLiteral("register")).toString();
        if (!noteRead) {
            moveAside(name, error.error != QJsonParseError::NoError ? error.errorString()
                                                                    : QStringLiteral("not an object"));
        } else if (!named.isEmpty() && !namesRegister(name, QStringLiteral("note-"), named)) {
            moveAside(name, QStringLiteral("it is the note of register %1").arg(named));
            noteRead = false;
            o = QJsonObject();
        }
    } else if (file.exists()) {
        moveAside(name, file.errorString());
    }
    // Entries a note of an older file kept inside are newer than the
    // journal's (an older version ran since it was written): each stands
    // for its request in place of an entry the journal has of it.
    for (const Past& p : JournalFormat::entriesOf(o.value(QStringLiteral("past")).toArray()))
        note.remember(p);
    // What the register can vouch for: nothing when its note or journal
    // was lost or damaged, or they are not of one time (the note names
    // the journal's write it followed; the journal may be one write ahead,
    // cut off between the two), as the requests noted in between are in
    // neither.
    const QString why = noteRead ? oneTimeFault(o, journalThere, journalUnproven, logGen, olderGen, seal, sealBefore)
                        : noteThere  ? QStringLiteral("its note cannot be read")
                        : journalThere ? QStringLiteral("its note is gone")
                                       : QString();
    const bool vouches = noteRead && why.isEmpty();
    if (noteRead || !why.isEmpty())
        sayVouching(key, why);
    const int stage = o.value(QStringLiteral("stage")).toInt();
    if (stage <= None || stage > Saved) {
        note.pastFrom = vouches ? journalPastFrom : kKnowsNone;
        return note;
    }
    note.taskId = o.value(QStringLiteral("task")).toString();
    note.kind = quint8(o.value(QStringLiteral("kind")).toInt());
    note.lastDoc = quint32(o.value(QStringLiteral("lastDoc")).toDouble());
    note.docNumber = quint32(o.value(QStringLiteral("doc")).toDouble());
    note.stage = Stage(stage);
    note.run = o.value(QStringLiteral("run")).toString();
    note.begunMs = qint64(o.value(QStringLiteral("begun")).toDouble());
    note.boardSeen = qint64(o.value(QStringLiteral("boardSeen")).toDouble(-1));
    note.saved = o.value(QStringLiteral("saved")).toBool() || note.stage == Saved;
    note.notMade = !note.saved && note.stage == Opening && o.value(QStringLiteral("notMade")).toBool();
    note.unstoredFrom = quint32(o.value(QStringLiteral("unstoredFrom")).toDouble());
    note.fsNumber = o.value(QStringLiteral("fs")).toString();
    note.fiscalSign = qint64(o.value(QStringLiteral("sign")).toDouble(-1));
    const QJsonArray ids = o.value(QStringLiteral("request")).toArray();
    if (ids.size() == 4)
        note.origin = Origin{ids.at(0).toString(), ids.at(1).toString(), ids.at(2).toString(), ids.at(3).toString()};
    note.across = acrossOf(o.value(QStringLiteral("across")).toString());
    note.content = DocumentContent::read(o);
    const QJsonObject retired = o.value(QStringLiteral("retired")).toObject();
    if (!retired.value(QStringLiteral("fs")).toString().isEmpty() && retired.value(QStringLiteral("from")).isDouble())
        note.retired = Retired{retired.value(QStringLiteral("fs")).toString(),
                               quint32(retired.value(QStringLiteral("from")).toDouble())};
    for (const QJsonValue& run : o.value(QStringLiteral("unrecorded")).toArray()) {
        const QJsonArray pair = run.toArray();
        const double first = pair.at(0).toDouble(), last = pair.at(1).toDouble();
        if (pair.size() == 2 && first >= 1 && first <= last && last <= double(0xFFFFFFFEu))
            note.addUnrecorded(quint32(first), quint32(last));
    }
    note.pastFrom = o.contains(QStringLiteral("pastFrom")) ? quint32(o.value(QStringLiteral("pastFrom")).toDouble())
                                                           : note.lastDoc + 1;
    // A journal written after the note (a crash between the two writes)
    // knows the same requests from its own number on.
    note.pastFrom = vouches ? qMax(note.pastFrom, journalPastFrom) : kKnowsNone;
    return note;
}

bool DocumentNote::store(const QString& key, DocumentNote& note, QString* fault, bool keepRun)
{
    const QString noteRun = keepRun && !note.run.isEmpty() ? note.run : currentRun();
    const QString name = fileName(key);
    const QString dir = QFileInfo(name).absolutePath();
    if (!QDir().mkpath(dir)) {
        const QString kind = brass::reportFileProblem(dir);
        qWarning() << "document note: cannot create" << dir;
        if (fault)
            *fault = kind.isEmpty() ? QStringLiteral("the folder %1 cannot be made").arg(dir) : kind;
        return false;
    }
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString journalFile = journalName(key);
    JournalIndex& index = journalIndex();
    std::shared_ptr<RegisterJournal> held;
    {
        QMutexLocker lock(&index.mutex);
        journalOf(journalFile);
        held = index.byFile.value(journalFile);
    }
    RegisterJournal& j = *held;
    QMutexLocker writer(&j.writing);
    QVector<Entry> added;
    added.reserve(note.past.added.size());
    for (const Past& p : qAsConst(note.past.added))
        added.append(Entry::of(p, Id16::ofText(p.taskId)));
    // What the note held before the store, given back when its write fails.
    const QList<Past> remembered = note.past.added;
    const quint32 pastFromBefore = note.pastFrom;
    const qint64 module = internModule(note.fsNumber);
    // The journal first, and only what changed: the entries remembered on
    // the note, or its number from which it vouches; written whole when its
    // file is not the process's copy, ends cut off, is of the older form,
    // or holds twice the entries kept.
    bool whole = false;
    bool changed = false;
    qint64 gen = 0;
    Entries compacted;
    quint32 pastFrom = note.pastFrom;
    QByteArray bytes;
    qint64 noteGen = 0;
    QByteArray noteSeal;
    JournalFormat::Tail tail;
    {
        QMutexLocker lock(&index.mutex);
        refreshJournal(j, journalFile);
        changed = (!added.isEmpty() && !endsWith(j.entries, added)) || note.pastFrom != j.pastFrom || j.stale
                  || j.rewrite
                  || (j.stamp.inode < 0 && (j.entries.count() > 0 || j.olderStamp.inode >= 0));
        whole = changed && (j.stale || j.rewrite || j.stamp.inode < 0
                            || j.fileEntries + added.size() > 2 * kPastKept);
        gen = j.gen + 1;
        tail = j.tail;
        if (whole) {
            compacted.assign(Entries(j.entries));
            pastFrom = putAll(compacted, added, note.pastFrom, module);
            bytes = JournalFormat::whole(key, gen, pastFrom, j.seal, pastOfEntries(compacted), tail);
        } else if (changed) {
            bytes = JournalFormat::step(gen, note.pastFrom, note.fsNumber, pastOfEntries(added), tail);
        }
        j.busy = changed;
        noteGen = changed ? gen : j.gen;
        noteSeal = changed ? tail.link : j.seal;
    }
    qint64 sizeBefore = -1;
    if (changed) {
        bool torn = false;
        const bool written = whole ? writeOwnerOnly(journalFile, bytes, fault)
                                   : appendOwnerOnly(journalFile, bytes, fault, torn, sizeBefore);
        QMutexLocker lock(&index.mutex);
        j.busy = false;
        if (!written) {
            j.rewrite = j.rewrite || torn;
            return false;
        }
        if (whole) {
            setEntries(j, std::move(compacted));
            j.pastFrom = pastFrom;
            j.fileEntries = j.entries.count();
            j.stale = false;
            j.rewrite = false;
            // The earlier release's whole-JSON journal, read and merged, is
            // in this file now.
            const QString older = olderOf(journalFile);
            if (QFile::exists(older) && !QFile::remove(older))
                qWarning() << "document note: the older journal" << older << "cannot be removed";
        } else {
            j.pastFrom = putAll(j.entries, added, note.pastFrom, module);
            j.fileEntries += added.size();
        }
        j.gen = gen;
        j.logGen = gen;
        j.sealBefore = j.seal;
        j.seal = tail.link;
        j.tail = tail;
        j.unproven = false;
        j.olderGen = -1;
        j.key = key;
        j.stamp = FileStamp::of(journalFile);
        j.olderStamp = FileStamp::of(olderOf(journalFile));
        j.read = true;
    }
    note.past.key = key;
    note.past.added.clear();
    if (changed)
        note.pastFrom = j.pastFrom;
    QJsonObject o;
    o.insert(QStringLiteral("format"), JournalFormat::kFormat);
    o.insert(QStringLiteral("register"), key);
    o.insert(QStringLiteral("journalGen"), double(noteGen));
    if (!noteSeal.isEmpty())
        o.insert(QStringLiteral("journalSeal"), QString::fromLatin1(noteSeal));
    o.insert(QStringLiteral("task"), note.taskId);
    o.insert(QStringLiteral("kind"), int(note.kind));
    o.insert(QStringLiteral("lastDoc"), double(note.lastDoc));
    o.insert(QStringLiteral("doc"), double(note.docNumber));
    o.insert(QStringLiteral("stage"), int(note.stage));
    o.insert(QStringLiteral("run"), noteRun);
    if (note.begunMs > 0)
        o.insert(QStringLiteral("begun"), double(note.begunMs));
    if (note.boardSeen >= 0)
        o.insert(QStringLiteral("boardSeen"), double(note.boardSeen));
    if (note.saved)
        o.insert(QStringLiteral("saved"), true);
    if (note.notMade)
        o.insert(QStringLiteral("notMade"), true);
    if (note.unstoredFrom)
        o.insert(QStringLiteral("unstoredFrom"), double(note.unstoredFrom));
    o.insert(QStringLiteral("pastFrom"), double(note.pastFrom));
    if (!note.fsNumber.isEmpty())
        o.insert(QStringLiteral("fs"), note.fsNumber);
    if (note.fiscalSign >= 0)
        o.insert(QStringLiteral("sign"), double(note.fiscalSign));
    if (!note.retired.fsNumber.isEmpty())
        o.insert(QStringLiteral("retired"), QJsonObject{{QStringLiteral("fs"), note.retired.fsNumber},
                                                        {QStringLiteral("from"), double(note.retired.from)}});
    if (!note.unrecorded.isEmpty()) {
        QJsonArray runs;
        for (const auto& run : qAsConst(note.unrecorded))
            runs.append(QJsonArray{double(run.first), double(run.second)});
        o.insert(QStringLiteral("unrecorded"), runs);
    }
    const Origin& r = note.origin;
    if (!r.sessionId.isEmpty() || !r.digest.isEmpty())
        o.insert(QStringLiteral("request"), QJsonArray{r.cabinetId, r.clientId, r.sessionId, r.digest});
    if (note.across && !note.taskId.isEmpty())
        o.insert(QStringLiteral("across"), acrossText(note.across));
    note.content.write(o);
    const bool written = writeOwnerOnly(name, QJsonDocument(o).toJson(QJsonDocument::Compact), fault);
    // What runElsewhere asks of the note, from the note as written.
    QMutexLocker lock(&index.mutex);
    j.key = key;
    if (written) {
        j.noteInside.clear();
        j.registerRetired = false;
        noteRuns(j, note.taskId, note.kind, note.stage, note.notMade, noteRun, note.docNumber, note.lastDoc,
                 note.across);
        j.noteStamp = FileStamp::of(name);
        j.noteRead = true;
        return true;
    }
    j.noteRead = false;
    if (!changed)
        return false;
    // The journal took a step the note on the disk does not follow: the
    // step is taken back (the file cut to where it ended; no room needed),
    // so that the journal stays of one time with that note and names no
    // request whose note was never written, such as the one this note
    // begins, which is refused before the storage is asked. The note keeps
    // what it remembered, for the next try.
    if (!whole && sizeBefore >= 0 && cutBack(journalFile, sizeBefore)) {
        j.read = false;
        refreshJournal(j, journalFile);
        note.past.added = remembered;
        note.pastFrom = pastFromBefore;
        return false;
    }
    // A whole write (or a step that cannot be cut back) stays: the request
    // this note begins, entered there as begun, is settled as not made in
    // the process's copy, which the next write puts in the file whole. A
    // start before that finds the storage still at the number it was begun
    // at, and settles it so again.
    bool settled = false;
    if (note.stage == Opening && !note.notMade && !note.taskId.isEmpty()) {
        for (const Past& p : remembered) {
            if (p.taskId != note.taskId || p.known || p.docNumber)
                continue;
            Past unmade = p;
            unmade.known = true;
            putOne(j.entries, Entry::of(unmade, Id16::ofText(unmade.taskId)), j.pastFrom, -1);
            settled = true;
        }
    }
    j.rewrite = j.rewrite || settled;
    if (settled)
        qWarning().noquote() << "document note: register" << key << ": the note cannot be written after the journal"
                             << journalFile << "took its step; the request it begins is settled as not made, written"
                             << "there at the register's next write";
    return false;
}

bool DocumentNote::retire(const QString& key, QString* fault)
{
    const QString name = fileName(key);
    QFile file(name);
    QJsonParseError error{};
    const QJsonDocument read = file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(readFile(file), &error)
                                                               : QJsonDocument();
    if (!read.isObject()) {
        if (fault)
            *fault = QStringLiteral("register %1 has no note that can be read (%2)").arg(key, name);
        return false;
    }
    QJsonObject o = read.object();
    o.insert(QStringLiteral("registerRetired"), true);
    const QString journalFile = journalName(key);
    JournalIndex& index = journalIndex();
    std::shared_ptr<RegisterJournal> held;
    {
        QMutexLocker lock(&index.mutex);
        journalOf(journalFile);
        held = index.byFile.value(journalFile);
    }
    QMutexLocker writer(&held->writing);
    if (!writeOwnerOnly(name, QJsonDocument(o).toJson(QJsonDocument::Compact), fault))
        return false;
    QMutexLocker lock(&index.mutex);
    held->registerRetired = true;
    // Read again as written (runElsewhere): what the note tells of its own
    // request, an outcome still unknown among it, holds after the mark.
    held->noteRead = false;
    qWarning().noquote() << "document note: register" << key << "retired: its journal" << journalFile
                         << "is kept for its own requests' answers, and no other register refuses a request it names";
    return true;
}

QString DocumentNote::currentRun()
{
    static const QString run = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return run;
}

QString DocumentNote::requestIdentity(const FiscTask& task, const QString& key)
{
    return RequestIdentity::of(task, key).onRegister();
}

std::optional<DocumentNote::Past> DocumentNote::pastOf(const QString& id) const
{
    if (id.isEmpty())
        return std::nullopt;
    for (int i = past.added.size() - 1; i >= 0; --i)
        if (past.added.at(i).taskId == id)
            return past.added.at(i);
    if (past.key.isEmpty())
        return std::nullopt;
    const QString file = journalName(past.key);
    JournalIndex& index = journalIndex();
    QMutexLocker lock(&index.mutex);
    const auto it = index.byFile.constFind(file);
    if (it == index.byFile.constEnd())
        return std::nullopt;
    const Entry* entry = (*it)->entries.find(Id16::of(id));
    if (!entry)
        return std::nullopt;
    return entry->past(id);
}

std::optional<DocumentNote::Past> DocumentNote::recall(const QString& id) const
{
    if (id.isEmpty())
        return std::nullopt;
    if (isNull() || taskId != id)
        return pastOf(id);
    Past own;
    own.taskId = taskId;
    own.kind = kind;
    own.lastDoc = lastDoc;
    own.known = notMade || docNumber != 0;
    own.docNumber = notMade ? 0 : docNumber;
    own.fsNumber = fsNumber;
    own.fiscalSign = fiscalSign;
    own.digest = origin.digest;
    own.across = across;
    return own;
}

bool DocumentNote::keepsEntryBefore(const QString& fs, quint32 before) const
{
    if (fs.isEmpty())
        return false;
    for (const Past& p : past.added)
        if (p.fsNumber == fs && p.lastDoc < before)
            return true;
    if (past.key.isEmpty())
        return false;
    const quint32 module = internModule(fs);
    JournalIndex& index = journalIndex();
    QMutexLocker lock(&index.mutex);
    const auto it = index.byFile.constFind(journalName(past.key));
    if (it == index.byFile.constEnd())
        return false;
    const Entries& entries = (*it)->entries;
    for (int i = 0; i < entries.count(); ++i)
        if (entries.at(i).fs() == module && entries.at(i).lastDoc < before)
            return true;
    return false;
}

QList<DocumentNote::Past> DocumentNote::pastEntries() const
{
    Entries entries;
    if (!past.key.isEmpty()) {
        JournalIndex& index = journalIndex();
        QMutexLocker lock(&index.mutex);
        const auto it = index.byFile.constFind(journalName(past.key));
        if (it != index.byFile.constEnd())
            entries.assign(Entries((*it)->entries));
    }
    QVector<Entry> added;
    for (const Past& p : past.added)
        added.append(Entry::of(p, Id16::ofText(p.taskId)));
    putAll(entries, added, 0, -1);
    QList<Past> all;
    for (int i = 0; i < entries.count(); ++i)
        all.append(entries.at(i).past(entries.at(i).id.text()));
    return all;
}

bool DocumentNote::claimedByAnother(const QString& fs, quint32 number, const QString& id) const
{
    if (fs.isEmpty() || !number || id.isEmpty())
        return false;
    if (!isNull() && !taskId.isEmpty() && fsNumber == fs && !notMade && docNumber == number)
        return taskId != id;
    const Id16 own = Id16::of(id);
    const QList<Past> all = pastEntries();
    return std::any_of(all.cbegin(), all.cend(), [&](const Past& p) {
        return p.known && p.docNumber == number && p.fsNumber == fs && !(Id16::ofText(p.taskId) == own);
    });
}

namespace {

// The numbers from `from` to `to` that none of `spans` (first, last) holds,
// as runs of numbers, lowest first.
QVector<QPair<quint32, quint32>> uncovered(QVector<QPair<quint32, quint32>> spans, quint32 from, quint32 to)
{
    QVector<QPair<quint32, quint32>> open;
    std::sort(spans.begin(), spans.end());
    quint64 next = from;
    for (const auto& span : qAsConst(spans)) {
        if (next > to)
            break;
        if (span.first > next)
            open.append({ quint32(next), quint32(qMin<quint64>(span.first - 1, to)) });
        next = qMax<quint64>(next, quint64(span.second) + 1);
    }
    if (next <= to)
        open.append({ quint32(next), to });
    return open;
}

} // namespace

QVector<QPair<quint32, quint32>> DocumentNote::othersSpans(const QString& fs, const QString& id, bool begunNote) const
{
    // Each request's documents run from the one after the storage's last
    // before it to its own (those on its way included).
    QVector<QPair<quint32, quint32>> spans;
    if (!isNull() && taskId != id && fsNumber == fs && !notMade) {
        if (!taskId.isEmpty() && docNumber > lastDoc)
            spans.append({ lastDoc + 1, docNumber });
        else if (begunNote && (stage >= Counting || saved) && docNumber > lastDoc)
            // A document without request (a shift opening, say), once made.
            // One still cut off claims nothing: the document it was begun
            // as may be any request's, this one's too.
            spans.append({ lastDoc + 1, docNumber });
    }
    const Id16 own = Id16::of(id);
    const QList<Past> all = pastEntries();
    for (const Past& p : all) {
        if (p.known && p.docNumber > p.lastDoc && p.fsNumber == fs && !(Id16::ofText(p.taskId) == own))
            spans.append({ p.lastDoc + 1, p.docNumber });
    }
    return spans;
}

bool DocumentNote::othersMadeEvery(const QString& fs, quint32 from, quint32 to, const QString& id) const
{
    if (fs.isEmpty() || !from || from > to || id.isEmpty())
        return false;
    return uncovered(othersSpans(fs, id, false), from, to).isEmpty();
}

void DocumentNote::addUnrecorded(quint32 first, quint32 last)
{
    if (!first || first > last)
        return;
    unrecorded.append({ first, last });
    std::sort(unrecorded.begin(), unrecorded.end());
    QVector<QPair<quint32, quint32>> joined;
    for (const auto& run : qAsConst(unrecorded)) {
        if (!joined.isEmpty() && quint64(run.first) <= quint64(joined.last().second) + 1)
            joined.last().second = qMax(joined.last().second, run.second);
        else
            joined.append(run);
    }
    while (joined.size() > kUnrecordedKept) {
        int nearest = 0;
        for (int i = 1; i + 1 < joined.size(); ++i)
            if (joined.at(i + 1).first - joined.at(i).second < joined.at(nearest + 1).first - joined.at(nearest).second)
                nearest = i;
        joined[nearest].second = joined.at(nearest + 1).second;
        joined.remove(nearest + 1);
    }
    unrecorded = joined;
}

QVector<QPair<quint32, quint32>> DocumentNote::notAccountedFor(const QString& fs, quint32 from, quint32 to,
                                                                const QString& id) const
{
    if (fs.isEmpty() || !from || from > to)
        return {};
    return uncovered(othersSpans(fs, id, true), from, to);
}

QList<DocumentNote::Past> DocumentNote::begunEntries() const
{
    QList<Past> begun;
    for (const Past& p : past.added)
        if (!p.known && !p.docNumber)
            begun.append(p);
    if (past.key.isEmpty())
        return begun;
    JournalIndex& index = journalIndex();
    QMutexLocker lock(&index.mutex);
    const auto it = index.byFile.constFind(journalName(past.key));
    if (it == index.byFile.constEnd())
        return begun;
    const Entries& entries = (*it)->entries;
    for (int i = 0; i < entries.count(); ++i) {
        const Entry& e = entries.at(i);
        if (e.known() || e.docNumber)
            continue;
        const QString id = e.id.text();
        if (std::none_of(begun.cbegin(), begun.cend(), [&id](const Past& p) { return p.taskId == id; }))
            begun.append(e.past(id));
    }
    return begun;
}

void DocumentNote::remember(const DocumentNote& replaced, quint32 docNumber, bool known, qint64 sign)
{
    if (replaced.isNull() || replaced.taskId.isEmpty())
        return;
    if (sign < 0 && docNumber && docNumber == replaced.docNumber)
        sign = replaced.fiscalSign;
    remember(Past{replaced.taskId, replaced.kind, replaced.lastDoc, docNumber, known, replaced.fsNumber,
                  docNumber ? sign : -1, replaced.origin.digest, replaced.across});
}

void DocumentNote::remember(const Past& entry)
{
    // The request's older entry goes: its newest tells what became of it
    // (a shift opening on its way, then its own document), and a request
    // taken up again never pushes another request's entry out (the
    // journal takes the oldest out when the note is stored).
    for (int i = past.added.size() - 1; i >= 0; --i)
        if (past.added.at(i).taskId == entry.taskId)
            past.added.removeAt(i);
    past.added.append(entry);
}
