#pragma once

#include <QByteArray>
#include <QElapsedTimer>

// Milliseconds on a monotonic clock shared by every simulated device.
inline qint64 simNowMs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

// A device on the simulated I2C bus. A transaction is begin (the address
// phase, which the device may not acknowledge), any number of data phases in
// one direction, and stop.
class I2cSlave
{
public:
    virtual ~I2cSlave() = default;
    virtual bool begin(bool read) = 0;
    virtual void writeBytes(const QByteArray& data) = 0;
    virtual QByteArray readBytes(int count) = 0;
    virtual void stop() = 0;

    // Fault knob: the next n address phases are not acknowledged.
    void setNackCount(int n) { m_nackCount = n; }

protected:
    // The address phase: false while a forced refusal is pending (it is used
    // up) or while the device is still busy with earlier work.
    bool acknowledgeAddress()
    {
        if (m_nackCount > 0) {
            --m_nackCount;
            return false;
        }
        return simNowMs() >= m_busyUntil;
    }
    // The device ignores its address for the next ms milliseconds.
    void busyFor(int ms) { m_busyUntil = simNowMs() + ms; }

private:
    int m_nackCount = 0;
    qint64 m_busyUntil = 0;
};
