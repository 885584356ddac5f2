#pragma once

#include "brasscore_global.h"

#include <QObject>

namespace brass {

// General-purpose input/output pins. This system has none: every operation
// accepts any pin and does nothing, reads give 0, and the controller never
// reports itself initialised.
class BRASSCORE_EXPORT GpioController : public QObject
{
    Q_OBJECT
public:
    explicit GpioController(QObject *parent = nullptr);
    ~GpioController() override;

    void pinMode(int pin, int mode);
    void pinModeAlt(int pin, int mode);
    void pullUpDnControl(int pin, int pud);
    void digitalWrite(int pin, int value);
    void pwmWrite(int pin, int value);
    void analogWrite(int pin, int value);
    int digitalRead(int pin);
    int analogRead(int pin);
    bool isInited() const;

private:
    bool inited_ = false;
};

} // namespace brass
