/*
 * Simulates the EEPROM chip with a memory image that is mirrored in a file. A write transaction
 * first sets the memory pointer and then gathers data in a page buffer; stop() hands the buffer to
 * commitPage(), which stores it through poke() or applies an injected fault. The pointer outlives
 * the transaction, so a read can follow a write that carried just the address.
 */
#include "eeprom.h"

bool Eeprom::open(const QString& path, QString* error)
{
    m_file.setFileName(path);
    const bool existed = m_file.exists();
    if (!m_file.open(QIODevice::ReadWrite)) {
        if (error)
            *error = m_file.errorString();
        return false;
    }
    m_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (existed) {
        // A short file (cut by a crash) keeps what it holds; the rest reads
        // as erased.
        m_mem = m_file.readAll().left(kSize);
        m_mem.append(QByteArray(kSize - m_mem.size(), char(0xFF)));
    } else {
        m_mem = QByteArray(kSize, char(0xFF));
    }
    // A new or short file is written out in full, because poke() later seeks straight to a page
    // inside it.
    if (m_file.size() != kSize) {
        m_file.seek(0);
        m_file.write(m_mem);
        m_file.flush();
    }
    return true;
}

bool Eeprom::begin(bool read)
{
    if (!acknowledgeAddress())
        return false;
    m_writing = !read;
    m_addressBytes = 0;
    m_pageDirty = false;
    return true;
}

void Eeprom::writeBytes(const QByteArray& data)
{
    for (char c : data) {
        if (m_addressBytes == 0) {
            // Four bits of the high byte count: 12h 34h addresses 234h.
            m_pointer = (quint8(c) << 8) & 0x0F00;
            ++m_addressBytes;
            continue;
        }
        if (m_addressBytes == 1) {
            m_pointer |= quint8(c);
            ++m_addressBytes;
            continue;
        }
        if (!m_pageDirty) {
            // Address 3Eh gives page base 20h and offset 30, so four data bytes land at offsets
            // 30, 31, 0 and 1.
            m_pageBase = m_pointer & ~(kPage - 1);
            m_pageOffset = m_pointer - m_pageBase;
            m_page = m_mem.mid(m_pageBase, kPage);
            m_pageDirty = true;
            m_dataStart = m_pageOffset;
            m_dataCount = 0;
        }
        ++m_dataCount;
        // Bytes beyond the page roll over to its start, as the chip does.
        m_page[m_pageOffset] = c;
        m_pageOffset = (m_pageOffset + 1) % kPage;
    }
}

QByteArray Eeprom::readBytes(int count)
{
    QByteArray out(count, '\0');
    for (int i = 0; i < count; ++i) {
        out[i] = m_mem[m_pointer];
        // The mask works because kSize is a power of two; after 4095 comes 0.
        m_pointer = (m_pointer + 1) & (kSize - 1);
    }
    return out;
}

void Eeprom::stop()
{
    if (m_writing && m_pageDirty)
        commitPage();
    m_writing = false;
    m_pageDirty = false;
}

void Eeprom::commitPage()
{
    m_pointer = m_pageBase + m_pageOffset;
    // Set before the fault checks, so a write that fails also keeps the chip busy for its cycle.
    busyFor(m_writeCycleMs);
    if (m_writeFailCount > 0) {
        // The chip acknowledged the data but the cells were not programmed.
        --m_writeFailCount;
        return;
    }
    // Counts down per page write: with 2, the next write is stored and the one after is dropped. A
    // write dropped here does not reach the m_cutAt countdown.
    if (m_failAt > 0 && --m_failAt == 0)
        return;
    if (m_cutAt > 0 && --m_cutAt == 0) {
        // Power lost half-way through the write: the cells of its first
        // half are programmed, the rest keep what they held.
        QByteArray torn = m_mem.mid(m_pageBase, kPage);
        // Ten bytes written leave five programmed; forty count as one page of 32 and leave 16.
        const int programmed = qMin(m_dataCount, kPage) / 2;
        for (int i = 0; i < programmed; ++i) {
            const int at = (m_dataStart + i) % kPage;
            torn[at] = m_page[at];
        }
        poke(m_pageBase, torn);
        m_powerLost = true;
        return;
    }
    poke(m_pageBase, m_page);
}

QByteArray Eeprom::peek(int address, int size) const
{
    if (address < 0 || size < 0 || address + size > kSize)
        return QByteArray();
    return m_mem.mid(address, size);
}

bool Eeprom::poke(int address, const QByteArray& data)
{
    if (address < 0 || address + data.size() > kSize)
        return false;
    // Memory changes first, so a false result can also mean that just the file write failed.
    m_mem.replace(address, data.size(), data);
    if (!m_file.isOpen())
        return true;
    return m_file.seek(address) && m_file.write(data) == data.size() && m_file.flush();
}

bool Eeprom::flipBit(int address, int bit)
{
    if (address < 0 || address >= kSize || bit < 0 || bit > 7)
        return false;
    QByteArray b(1, char(quint8(m_mem[address]) ^ (1 << bit)));
    return poke(address, b);
}

void Eeprom::clearFaults()
{
    setNackCount(0);
    m_writeFailCount = 0;
    m_failAt = 0;
    m_cutAt = 0;
    m_powerLost = false;
}
