#pragma once

// Counts the USB control transfers of a benchmark program: its own
// usb_control_msg stands in front of the loaded libusb's, counts each call
// and hands it on. Include it in exactly one source file of the program.
// The transfers are also split by the I2C device they serve: the storage
// module (address 02h) and the board EEPROM (50h-57h); a status request
// (index 0) counts for the device of the transfer before it.

#include <QtGlobal>

#include <atomic>

#include <dlfcn.h>
#include <usb.h>

namespace {

std::atomic<quint64> g_transfers{0};
std::atomic<quint64> g_storageTransfers{0};
std::atomic<quint64> g_eepromTransfers{0};
thread_local int g_lastAddress = 0;

} // namespace

extern "C" int usb_control_msg(usb_dev_handle* dev, int requesttype, int request, int value, int index,
                               char* bytes, int size, int timeout)
{
    typedef int (*Fn)(usb_dev_handle*, int, int, int, int, char*, int, int);
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "usb_control_msg"));
    ++g_transfers;
    if (index != 0)
        g_lastAddress = index;
    if (g_lastAddress == 0x02)
        ++g_storageTransfers;
    else if (g_lastAddress >= 0x50 && g_lastAddress <= 0x57)
        ++g_eepromTransfers;
    return next ? next(dev, requesttype, request, value, index, bytes, size, timeout) : -1;
}
