#pragma once

#include "i2cslave.h"

#include <QFile>
#include <QString>

// 4096-byte I2C EEPROM with two-byte memory addresses (high byte first),
// 32-byte pages and a write cycle during which it does not acknowledge its
// address. Contents live in a file and every committed page is written
// through, so a restart of the simulator keeps them.
class Eeprom : public I2cSlave
{
public:
    static constexpr int kSize = 4096;
    static constexpr int kPage = 32;

    bool open(const QString& path, QString* error);

    bool begin(bool read) override;
    void writeBytes(const QByteArray& data) override;
    QByteArray readBytes(int count) override;
    void stop() override;

    // Direct access for provisioning and fault injection (no bus timing).
    QByteArray peek(int address, int size) const;
    bool poke(int address, const QByteArray& data);

    void setWriteCycleMs(int ms) { m_writeCycleMs = ms; }
    int writeCycleMs() const { return m_writeCycleMs; }
    void setWriteFailCount(int n) { m_writeFailCount = n; }
    // Only the n-th next page write is acknowledged but not stored.
    void setFailAt(int n) { m_failAt = n; }
    // The board loses power during the n-th next page write: the first half
    // of the bytes written reach the cells, then the board is gone.
    void setCutAt(int n) { m_cutAt = n; }
    // Whether a cut write took the power (once).
    bool takePowerLoss()
    {
        const bool lost = m_powerLost;
        m_powerLost = false;
        return lost;
    }
    bool flipBit(int address, int bit);
    void clearFaults();

private:
    void commitPage();

    QFile m_file;
    QByteArray m_mem = QByteArray(kSize, char(0xFF));
    int m_pointer = 0;
    int m_writeCycleMs = 5;
    int m_writeFailCount = 0;
    int m_failAt = 0;
    int m_cutAt = 0;
    bool m_powerLost = false;

    // Transaction in progress.
    bool m_writing = false;
    int m_addressBytes = 0;
    int m_pageBase = 0;
    int m_pageOffset = 0;
    int m_dataStart = 0; // page offset of the first byte of the write
    int m_dataCount = 0;
    bool m_pageDirty = false;
    QByteArray m_page;
};
