#pragma once

#include <QByteArray>
#include <QHashFunctions>
#include <QtGlobal>

#include <cstring>
#include <utility>
#include <vector>

// A key of at most N bytes kept in place (no memory of its own).
template <int N> struct FixedKey
{
    static_assert(N > 0 && N < 255, "a FixedKey keeps its size in one byte");
    quint8 size = 0;
    char bytes[N] = {};

    // Empty when `value` is longer than N bytes (see fits).
    static FixedKey of(const char *data, int length)
    {
        FixedKey key;
        if (length > 0 && length <= N) {
            key.size = quint8(length);
            std::memcpy(key.bytes, data, size_t(length));
        }
        return key;
    }
    static FixedKey of(const QByteArray &value) { return of(value.constData(), value.size()); }
    static bool fits(int length) { return length <= N; }

    QByteArray toByteArray() const { return QByteArray(bytes, size); }
    bool isEmpty() const { return size == 0; }
    uint hash() const { return qHashBits(bytes, size, uint(qGlobalQHashSeed())); }
    bool operator==(const FixedKey &other) const
    {
        return size == other.size && std::memcmp(bytes, other.bytes, size) == 0;
    }
    bool operator!=(const FixedKey &other) const { return !(*this == other); }
};

// A hash table whose entries lie in one array (open addressing, linear
// probing), for a table that lives as long as the process and takes an
// entry for each new client. Entries made one by one in a burst of
// requests, each a block of its own (as a QHash makes them), lie one or two
// to a page among the burst's blocks and keep those pages in the process
// once the rest is freed; here they take whole pages of the array.
// `Key` has hash() and ==, and holds no memory of its own (a FixedKey);
// `Value` is default-constructible, and a default value should hold no
// memory either (Qt's containers and strings do not).
// An insertion may move every entry: pointers into the table last until
// the next insertion, removal or clear. A removal leaves the others where
// they are, so the table may be walked and thinned at once (removeIf).
template <typename Key, typename Value> class FlatTable
{
public:
    int size() const { return m_used; }
    bool isEmpty() const { return m_used == 0; }
    // Cells held (tests).
    int capacity() const { return int(m_cells.size()); }

    Value *find(const Key &key)
    {
        const int at = locate(key);
        return at < 0 ? nullptr : &m_cells[size_t(at)].value;
    }
    const Value *find(const Key &key) const { return const_cast<FlatTable *>(this)->find(key); }
    bool contains(const Key &key) const { return find(key) != nullptr; }

    // The entry of `key`, made with a default value when there is none.
    Value &operator[](const Key &key)
    {
        if (Value *found = find(key))
            return *found;
        // At most three quarters of the cells are used or left by removals.
        if ((m_used + m_removed + 1) * 4 > capacity() * 3)
            rehash(m_used + 1);
        size_t at = size_t(key.hash()) & mask();
        while (m_cells[at].state == Used)
            at = (at + 1) & mask();
        Cell &cell = m_cells[at];
        if (cell.state == Removed)
            --m_removed;
        cell.state = Used;
        cell.key = key;
        ++m_used;
        return cell.value;
    }

    bool remove(const Key &key)
    {
        const int at = locate(key);
        if (at < 0)
            return false;
        drop(m_cells[size_t(at)]);
        shrinkIfSparse();
        return true;
    }

    // Calls `f(key, value)` for each entry, in no particular order.
    template <typename F> void forEach(F f)
    {
        for (Cell &cell : m_cells)
            if (cell.state == Used)
                f(const_cast<const Key &>(cell.key), cell.value);
    }
    template <typename F> void forEach(F f) const
    {
        for (const Cell &cell : m_cells)
            if (cell.state == Used)
                f(cell.key, cell.value);
    }

    // Removes each entry for which `f(key, value)` is true; each entry is
    // seen once.
    template <typename F> int removeIf(F f)
    {
        int removed = 0;
        for (Cell &cell : m_cells) {
            if (cell.state == Used && f(const_cast<const Key &>(cell.key), cell.value)) {
                drop(cell);
                ++removed;
            }
        }
        if (removed > 0)
            shrinkIfSparse();
        return removed;
    }

    // Every entry gone, and the array with them.
    void clear()
    {
        std::vector<Cell>().swap(m_cells);
        m_used = 0;
        m_removed = 0;
    }

private:
    enum State : quint8 { Empty, Used, Removed };
    struct Cell
    {
        State state = Empty;
        Key key;
        Value value;
    };
    static constexpr int kMinCells = 16;

    size_t mask() const { return m_cells.size() - 1; }

    int locate(const Key &key) const
    {
        if (m_used == 0)
            return -1;
        size_t at = size_t(key.hash()) & mask();
        // Never full: at least a quarter of the cells are empty.
        while (m_cells[at].state != Empty) {
            if (m_cells[at].state == Used && m_cells[at].key == key)
                return int(at);
            at = (at + 1) & mask();
        }
        return -1;
    }

    void drop(Cell &cell)
    {
        cell.state = Removed;
        cell.key = Key();
        cell.value = Value();
        --m_used;
        ++m_removed;
    }

    // A table emptied by removals gives its array back.
    void shrinkIfSparse()
    {
        if (m_used == 0)
            clear();
        else if (capacity() > kMinCells && m_used * 8 < capacity())
            rehash(m_used);
    }

    // Cells for `entries` entries at most half used, the entries moved in.
    void rehash(int entries)
    {
        size_t cells = kMinCells;
        while (cells < size_t(entries) * 2)
            cells *= 2;
        std::vector<Cell> old(cells);
        old.swap(m_cells);
        m_removed = 0;
        for (Cell &cell : old) {
            if (cell.state != Used)
                continue;
            size_t at = size_t(cell.key.hash()) & mask();
            while (m_cells[at].state == Used)
                at = (at + 1) & mask();
            m_cells[at].state = Used;
            m_cells[at].key = cell.key;
            m_cells[at].value = std::move(cell.value);
        }
    }

    std::vector<Cell> m_cells;
    int m_used = 0;
    int m_removed = 0;
};
