// Substitute for the libusb 0.1 library (same API, same soname) that carries
// enumeration and control transfers over a Unix socket to the board
// simulator. Programs load it in place of the real library through
// LD_LIBRARY_PATH; the socket path comes from NALVEX_BOARDSIM_SOCKET, read
// when enumeration runs, so a process may start the simulator first and set
// the variable before its first usb call.
//
// Each open handle owns its own connection, so threads that drive different
// devices never wait for each other here. A device that the simulator reports
// as gone (unplugged, or plugged in again as a new device) fails every
// transfer of its old handles with -ENODEV.

#include <usb.h>

#include "../common/simwire.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define SIMUSB_EXPORT extern "C" __attribute__((visibility("default")))

__attribute__((visibility("default"))) struct usb_bus* usb_busses = nullptr;

struct usb_dev_handle {
    int fd = -1;
    struct usb_device* device = nullptr;
    std::uint32_t board = 0;
    std::uint32_t generation = 0;
    bool gone = false;
    std::string socketPath;
    std::mutex lock;
};

namespace {

std::mutex g_lock; // enumeration state and the error text
std::string g_socketPath;
std::string g_error;
struct usb_bus* g_bus = nullptr;
// One record per (board, generation). A record stays valid until the next
// usb_find_busses after its device was unplugged (and as long as a handle is
// open on it), so pointers from the latest enumeration never dangle; the
// rest are freed at exit.
std::map<std::pair<std::uint32_t, std::uint32_t>, struct usb_device*> g_devices;

struct DeviceKey {
    std::uint32_t board;
    std::uint32_t generation;
};
std::map<struct usb_device*, DeviceKey> g_deviceKeys;
// Devices that left the bus, and handles open per device.
std::set<struct usb_device*> g_unplugged;
std::map<struct usb_device*, int> g_openHandles;

void freeDevice(struct usb_device* dev)
{
    auto it = g_deviceKeys.find(dev);
    if (it != g_deviceKeys.end()) {
        g_devices.erase(std::make_pair(it->second.board, it->second.generation));
        g_deviceKeys.erase(it);
    }
    g_unplugged.erase(dev);
    g_openHandles.erase(dev);
    std::free(dev);
}

// Frees the records of unplugged devices that no open handle uses. The
// caller holds g_lock.
void freeUnplugged()
{
    std::vector<struct usb_device*> done;
    for (auto* dev : g_unplugged) {
        auto it = g_openHandles.find(dev);
        if (it == g_openHandles.end() || it->second <= 0)
            done.push_back(dev);
    }
    for (auto* dev : done)
        freeDevice(dev);
}

// Frees every record and the bus when the library is unloaded.
struct ExitCleanup {
    ~ExitCleanup()
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (auto& entry : g_deviceKeys)
            std::free(entry.first);
        g_deviceKeys.clear();
        g_devices.clear();
        g_unplugged.clear();
        g_openHandles.clear();
        if (usb_busses == g_bus)
            usb_busses = nullptr;
        std::free(g_bus);
        g_bus = nullptr;
    }
} g_exitCleanup;

void setError(const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> guard(g_lock);
    g_error = buf;
}

long long nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int connectTo(const std::string& path)
{
    if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path))
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for the descriptor until the deadline; false on time-out or error.
bool waitFor(int fd, short events, long long deadline)
{
    for (;;) {
        long long left = deadline < 0 ? -1 : deadline - nowMs();
        if (deadline >= 0 && left <= 0)
            return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, left < 0 ? -1 : static_cast<int>(left));
        if (r > 0)
            return (p.revents & (events | POLLHUP)) != 0 && !(p.revents & POLLNVAL);
        if (r == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

bool sendAll(int fd, const std::uint8_t* data, size_t size, long long deadline)
{
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(fd, POLLOUT, deadline))
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// Receives one message into `message` (its payload from byte 4 on). Waits
// for the reply first and then takes whatever arrived in one call, so that a
// reply costs one wait and usually one receive. Returns -1 on error or a
// closed connection, 0 on time-out, 1 when the whole message is there.
int recvMessage(int fd, std::vector<std::uint8_t>& message, long long deadline)
{
    message.resize(std::max<size_t>(message.capacity(), 4096));
    size_t have = 0;
    size_t need = 4;
    for (;;) {
        if (!waitFor(fd, POLLIN, deadline))
            return deadline >= 0 && nowMs() >= deadline ? 0 : -1;
        ssize_t n = ::recv(fd, message.data() + have, message.size() - have, MSG_DONTWAIT);
        if (n == 0)
            return -1;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return -1;
        }
        have += static_cast<size_t>(n);
        if (need == 4 && have >= 4) {
            std::uint32_t len = simwire::getU32(message.data());
            if (len > simwire::kMaxMessage)
                return -1;
            need = 4 + len;
            if (message.size() < need)
                message.resize(need);
        }
        // One request is outstanding at a time: the peer sends nothing
        // beyond its reply.
        if (have > need)
            return -1;
        if (have == need) {
            message.resize(need);
            return 1;
        }
    }
}

// One request and its reply (payloads). Returns 1 on success, 0 on time-out,
// -1 when the connection failed.
int roundTrip(int fd, const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& reply, long long deadline)
{
    std::vector<std::uint8_t> msg(4 + request.size());
    simwire::putU32(msg.data(), static_cast<std::uint32_t>(request.size()));
    std::memcpy(msg.data() + 4, request.data(), request.size());
    if (!sendAll(fd, msg.data(), msg.size(), deadline))
        return -1;
    static thread_local std::vector<std::uint8_t> received;
    int r = recvMessage(fd, received, deadline);
    if (r == 1)
        reply.assign(received.begin() + 4, received.end());
    return r;
}

std::string currentSocketPath()
{
    const char* env = std::getenv(simwire::kSocketEnv);
    return env ? std::string(env) : std::string();
}

struct usb_device* deviceFor(std::uint32_t board, std::uint32_t generation)
{
    auto key = std::make_pair(board, generation);
    auto it = g_devices.find(key);
    if (it != g_devices.end())
        return it->second;
    auto* dev = static_cast<struct usb_device*>(std::calloc(1, sizeof(struct usb_device)));
    g_devices[key] = dev;
    g_deviceKeys[dev] = DeviceKey{board, generation};
    return dev;
}

bool bindHandle(usb_dev_handle* h)
{
    if (h->fd >= 0)
        return true;
    h->fd = connectTo(h->socketPath);
    if (h->fd < 0)
        return false;
    std::vector<std::uint8_t> req(9);
    req[0] = simwire::OpOpen;
    simwire::putU32(&req[1], h->board);
    simwire::putU32(&req[5], h->generation);
    std::vector<std::uint8_t> reply;
    if (roundTrip(h->fd, req, reply, nowMs() + 5000) != 1 || reply.size() < 4) {
        ::close(h->fd);
        h->fd = -1;
        return false;
    }
    auto result = static_cast<std::int32_t>(simwire::getU32(reply.data()));
    if (result < 0) {
        h->gone = true;
        ::close(h->fd);
        h->fd = -1;
        return false;
    }
    return true;
}

// Takes the simulator's socket path afresh and makes the one bus on first
// use. The caller holds g_lock.
void startBus()
{
    g_socketPath = currentSocketPath();
    if (!g_bus) {
        g_bus = static_cast<struct usb_bus*>(std::calloc(1, sizeof(struct usb_bus)));
        std::snprintf(g_bus->dirname, sizeof g_bus->dirname, "001");
        g_bus->location = 1;
    }
}

} // namespace

SIMUSB_EXPORT void usb_init(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    startBus();
}

SIMUSB_EXPORT void usb_set_debug(int) {}

SIMUSB_EXPORT int usb_find_busses(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    freeUnplugged();
    startBus();
    if (usb_busses == g_bus)
        return 0;
    usb_busses = g_bus;
    return 1;
}

SIMUSB_EXPORT int usb_find_devices(void)
{
    std::string path;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_socketPath.empty())
            g_socketPath = currentSocketPath();
        path = g_socketPath;
        if (!g_bus)
            return 0;
    }
    std::vector<std::uint8_t> reply;
    int fd = connectTo(path);
    bool ok = false;
    if (fd >= 0) {
        std::vector<std::uint8_t> req{simwire::OpList};
        ok = roundTrip(fd, req, reply, nowMs() + 5000) == 1;
        ::close(fd);
    }
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<struct usb_device*> found;
    if (ok && reply.size() >= 2) {
        size_t pos = 2;
        unsigned count = simwire::getU16(reply.data());
        for (unsigned i = 0; i < count; ++i) {
            if (pos + 16 > reply.size())
                break;
            const std::uint8_t* p = reply.data() + pos;
            std::uint32_t board = simwire::getU32(p);
            std::uint32_t generation = simwire::getU32(p + 4);
            std::uint8_t devnum = p[9];
            std::uint16_t vendor = simwire::getU16(p + 10);
            std::uint16_t product = simwire::getU16(p + 12);
            std::uint16_t bcd = simwire::getU16(p + 14);
            pos += 16;
            if (pos >= reply.size())
                break;
            size_t dirLen = reply[pos++];
            if (pos + dirLen > reply.size())
                break;
            pos += dirLen; // one simulated bus; its name is fixed
            if (pos >= reply.size())
                break;
            size_t fileLen = reply[pos++];
            if (pos + fileLen > reply.size())
                break;
            std::string file(reinterpret_cast<const char*>(reply.data() + pos), fileLen);
            pos += fileLen;

            struct usb_device* dev = deviceFor(board, generation);
            std::snprintf(dev->filename, sizeof dev->filename, "%s", file.c_str());
            dev->bus = g_bus;
            dev->devnum = devnum;
            dev->descriptor.bLength = USB_DT_DEVICE_SIZE;
            dev->descriptor.bDescriptorType = USB_DT_DEVICE;
            dev->descriptor.bcdUSB = 0x0110;
            dev->descriptor.bDeviceClass = USB_CLASS_VENDOR_SPEC;
            dev->descriptor.bMaxPacketSize0 = 8;
            dev->descriptor.idVendor = vendor;
            dev->descriptor.idProduct = product;
            dev->descriptor.bcdDevice = bcd;
            dev->descriptor.iManufacturer = 1;
            dev->descriptor.iProduct = 2;
            dev->descriptor.iSerialNumber = 0;
            dev->descriptor.bNumConfigurations = 1;
            found.push_back(dev);
        }
    }
    // Relink the bus's device list in the simulator's order and count the
    // devices that appeared or disappeared since the previous call.
    int changes = 0;
    std::vector<struct usb_device*> previous;
    for (struct usb_device* d = g_bus->devices; d; d = d->next)
        previous.push_back(d);
    for (auto* d : found)
        if (std::find(previous.begin(), previous.end(), d) == previous.end())
            ++changes;
    for (auto* d : previous)
        if (std::find(found.begin(), found.end(), d) == found.end()) {
            ++changes;
            g_unplugged.insert(d);
        }
    for (auto* d : found)
        g_unplugged.erase(d);
    g_bus->devices = nullptr;
    struct usb_device* prev = nullptr;
    for (auto* d : found) {
        d->prev = prev;
        d->next = nullptr;
        if (prev)
            prev->next = d;
        else
            g_bus->devices = d;
        prev = d;
    }
    if (!ok)
        g_error = "board simulator not reachable";
    return changes;
}

SIMUSB_EXPORT struct usb_bus* usb_get_busses(void)
{
    return usb_busses;
}

SIMUSB_EXPORT usb_dev_handle* usb_open(struct usb_device* dev)
{
    if (!dev)
        return nullptr;
    auto* h = new usb_dev_handle;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_deviceKeys.find(dev);
        if (it == g_deviceKeys.end()) {
            g_error = "unknown device";
            delete h;
            return nullptr;
        }
        h->board = it->second.board;
        h->generation = it->second.generation;
        h->socketPath = g_socketPath;
    }
    h->device = dev;
    if (!bindHandle(h)) {
        setError("could not open device %s", dev->filename);
        delete h;
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    ++g_openHandles[dev];
    return h;
}

SIMUSB_EXPORT int usb_close(usb_dev_handle* dev)
{
    if (!dev)
        return -EINVAL;
    if (dev->fd >= 0)
        ::close(dev->fd);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_openHandles.find(dev->device);
        if (it != g_openHandles.end() && --it->second <= 0)
            g_openHandles.erase(it);
    }
    delete dev;
    return 0;
}

SIMUSB_EXPORT struct usb_device* usb_device(usb_dev_handle* dev)
{
    return dev ? dev->device : nullptr;
}

SIMUSB_EXPORT int usb_control_msg(usb_dev_handle* dev, int requesttype, int request, int value, int index,
                                  char* bytes, int size, int timeout)
{
    if (!dev || size < 0 || size > 0xFFFF || (size > 0 && !bytes)) {
        setError("invalid argument");
        return -EINVAL;
    }
    std::lock_guard<std::mutex> guard(dev->lock);
    if (dev->gone) {
        setError("no such device");
        return -ENODEV;
    }
    if (!bindHandle(dev)) {
        setError(dev->gone ? "no such device" : "board simulator not reachable");
        return -ENODEV;
    }
    const bool in = (requesttype & USB_ENDPOINT_IN) != 0;
    std::vector<std::uint8_t> req(14 + (in ? 0 : size));
    req[0] = simwire::OpControl;
    req[1] = static_cast<std::uint8_t>(requesttype);
    req[2] = static_cast<std::uint8_t>(request);
    simwire::putU16(&req[3], static_cast<std::uint16_t>(value));
    simwire::putU16(&req[5], static_cast<std::uint16_t>(index));
    simwire::putU16(&req[7], static_cast<std::uint16_t>(size));
    simwire::putU32(&req[9], static_cast<std::uint32_t>(timeout));
    req[13] = 0;
    if (!in && size > 0)
        std::memcpy(&req[14], bytes, static_cast<size_t>(size));
    std::vector<std::uint8_t> reply;
    // A time-out of 0 means wait without limit, as with the real library.
    long long deadline = timeout > 0 ? nowMs() + timeout : -1;
    int r = roundTrip(dev->fd, req, reply, deadline);
    if (r != 1 || reply.size() < 4) {
        // The reply may still arrive later; drop the connection so that it
        // cannot be taken for the answer to the next request.
        ::close(dev->fd);
        dev->fd = -1;
        setError(r == 0 ? "timeout" : "connection to the board simulator lost");
        return r == 0 ? -ETIMEDOUT : -EIO;
    }
    auto result = static_cast<std::int32_t>(simwire::getU32(reply.data()));
    if (result == -ENODEV)
        dev->gone = true;
    if (result < 0) {
        setError("%s", std::strerror(-result));
        return result;
    }
    if (in) {
        size_t n = std::min<size_t>(static_cast<size_t>(result), reply.size() - 4);
        n = std::min<size_t>(n, static_cast<size_t>(size));
        if (n > 0)
            std::memcpy(bytes, reply.data() + 4, n);
        return static_cast<int>(n);
    }
    return result;
}

SIMUSB_EXPORT char* usb_strerror(void)
{
    static thread_local char buf[256];
    std::lock_guard<std::mutex> guard(g_lock);
    std::snprintf(buf, sizeof buf, "%s", g_error.empty() ? "no error" : g_error.c_str());
    return buf;
}

// The adapters are driven by control transfers on endpoint 0 only; the rest
// of the API exists so that programs built against the real library load,
// and reports that the operation is not available.
SIMUSB_EXPORT int usb_get_string(usb_dev_handle*, int, int, char*, size_t) { return -ENOSYS; }
SIMUSB_EXPORT int usb_get_string_simple(usb_dev_handle*, int, char*, size_t) { return -ENOSYS; }
SIMUSB_EXPORT int usb_get_descriptor_by_endpoint(usb_dev_handle*, int, unsigned char, unsigned char, void*, int) { return -ENOSYS; }
SIMUSB_EXPORT int usb_get_descriptor(usb_dev_handle*, unsigned char, unsigned char, void*, int) { return -ENOSYS; }
SIMUSB_EXPORT int usb_bulk_write(usb_dev_handle*, int, const char*, int, int) { return -ENOSYS; }
SIMUSB_EXPORT int usb_bulk_read(usb_dev_handle*, int, char*, int, int) { return -ENOSYS; }
SIMUSB_EXPORT int usb_interrupt_write(usb_dev_handle*, int, const char*, int, int) { return -ENOSYS; }
SIMUSB_EXPORT int usb_interrupt_read(usb_dev_handle*, int, char*, int, int) { return -ENOSYS; }
SIMUSB_EXPORT int usb_set_configuration(usb_dev_handle*, int) { return 0; }
SIMUSB_EXPORT int usb_claim_interface(usb_dev_handle*, int) { return 0; }
SIMUSB_EXPORT int usb_release_interface(usb_dev_handle*, int) { return 0; }
SIMUSB_EXPORT int usb_set_altinterface(usb_dev_handle*, int) { return 0; }
SIMUSB_EXPORT int usb_resetep(usb_dev_handle*, unsigned int) { return 0; }
SIMUSB_EXPORT int usb_clear_halt(usb_dev_handle*, unsigned int) { return 0; }
SIMUSB_EXPORT int usb_reset(usb_dev_handle*) { return 0; }
SIMUSB_EXPORT int usb_get_driver_np(usb_dev_handle*, int, char*, unsigned int) { return -ENODATA; }
SIMUSB_EXPORT int usb_detach_kernel_driver_np(usb_dev_handle*, int) { return -ENODATA; }
