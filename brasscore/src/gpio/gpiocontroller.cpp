/*
 * Gives the pin calls empty bodies; `inited_` starts false and nothing here sets it, so callers
 * can use isInited() to tell a real reading from the constant 0.
 */
#include "gpio/gpiocontroller.h"

namespace brass {

GpioController::GpioController(QObject *parent)
    : QObject(parent)
{
}

GpioController::~GpioController() = default;

void GpioController::pinMode(int, int) {}
void GpioController::pinModeAlt(int, int) {}
void GpioController::pullUpDnControl(int, int) {}
void GpioController::digitalWrite(int, int) {}
void GpioController::pwmWrite(int, int) {}
void GpioController::analogWrite(int, int) {}

int GpioController::digitalRead(int)
{
    return 0;
}

int GpioController::analogRead(int)
{
    return 0;
}

bool GpioController::isInited() const
{
    return inited_;
}

} // namespace brass
