#pragma once

// Counts the USB control transfers of a benchmark program: its own
// usb_control_msg stands in front of the loaded libusb's, counts each call
// and hands it on. Include it in exactly one source file of the program.

#include <QtGlobal>

#include <atomic>

#include <dlfcn.h>
#include <usb.h>

namespace {

std::atomic<quint64> g_transfers{0};

} // namespace

extern "C" int usb_control_msg(usb_dev_handle* dev, int requesttype, int request, int value, int index,
                               char* bytes, int size, int timeout)
{
    typedef int (*Fn)(usb_dev_handle*, int, int, int, int, char*, int, int);
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "usb_control_msg"));
    ++g_transfers;
    return next ? next(dev, requesttype, request, value, index, bytes, size, timeout) : -1;
}
