// libFuzzer entry for the request parser: the input is fed in pieces whose
// sizes come from its first byte. Build and run with run.sh; inputs that
// crash go to ../randominput/ as regression cases.

#include "httpserver/httprequest.h"

#include <QBuffer>
#include <QSettings>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static QTemporaryDir dir;
    static QSettings settings(dir.filePath(QStringLiteral("fuzz.ini")), QSettings::IniFormat);
    static bool configured = false;
    if (!configured) {
        settings.setValue(QStringLiteral("maxRequestSize"), 4096);
        settings.setValue(QStringLiteral("maxMultiPartSize"), 8192);
        settings.setValue(QStringLiteral("maxHeaderSize"), 2048);
        configured = true;
    }
    const int step = 1 + data[0] % 17;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    QBuffer device;
    device.open(QIODevice::ReadWrite);
    HttpRequest request(&settings);
    for (int offset = 0; offset < bytes.size(); offset += step) {
        const qint64 pos = device.pos();
        device.buffer().append(bytes.mid(offset, step));
        device.seek(pos);
        request.readFromDevice(device);
        if (request.getStatus() == HttpRequest::Complete || request.getStatus() == HttpRequest::Aborted)
            break;
    }
    if (request.getStatus() == HttpRequest::Complete) {
        request.getPath();
        request.getParameterIgnoreCase(QStringLiteral("a"));
        request.getCookieMap();
        if (QTemporaryFile *file = request.getUploadedFile("f"))
            file->readAll();
    }
    return 0;
}
