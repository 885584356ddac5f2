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
};
