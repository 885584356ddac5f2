#include "sys/gzipstreamwrapper.h"

#include <QDebug>

#include <limits>
#include <zlib.h>

namespace brass {

namespace {
// Window bits: a 32 KiB window (15) with automatic zlib or gzip header
// detection (+32).
constexpr int kWindowBits = 15 + 32;
constexpr int kStep = 1024;
} // namespace

GzipStreamWrapper::GzipStreamWrapper() = default;
GzipStreamWrapper::~GzipStreamWrapper() = default;

QByteArray GzipStreamWrapper::gzuncompress(const QByteArray &data)
{
    return gzuncompress(data, std::numeric_limits<qint64>::max(), nullptr);
}

QByteArray GzipStreamWrapper::gzuncompress(const QByteArray &data, qint64 maxSize, bool *tooLarge)
{
    if (tooLarge)
        *tooLarge = false;
    if (data.size() <= 4) {
        qWarning() << "gzuncompress: Input data is truncated";
        return QByteArray();
    }

    z_stream stream{};
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = static_cast<uInt>(data.size());
    if (inflateInit2(&stream, kWindowBits) != Z_OK)
        return QByteArray();

    QByteArray output;
    char block[kStep];
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef *>(block);
        stream.avail_out = kStep;
        const int rc = inflate(&stream, Z_NO_FLUSH);
        if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) {
            inflateEnd(&stream);
            return QByteArray();
        }
        const int produced = kStep - static_cast<int>(stream.avail_out);
        if (output.size() + qint64(produced) > maxSize) {
            inflateEnd(&stream);
            if (tooLarge)
                *tooLarge = true;
            return QByteArray();
        }
        output.append(block, produced);
        if (stream.avail_out != 0) {
            inflateEnd(&stream);
            // A stream that stops short of its end was cut off in transit:
            // handing back the part would pass damaged data on as good.
            if (rc != Z_STREAM_END) {
                qWarning() << "gzuncompress: Input data is truncated";
                return QByteArray();
            }
            return output;
        }
    }
}

QByteArray GzipStreamWrapper::gzcompress(const QByteArray &data)
{
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    QByteArray output(static_cast<int>(size), Qt::Uninitialized);
    const int rc = compress(reinterpret_cast<Bytef *>(output.data()), &size,
                            reinterpret_cast<const Bytef *>(data.constData()),
                            static_cast<uLong>(data.size()));
    if (rc != Z_OK)
        return QByteArray();
    output.resize(static_cast<int>(size));
    return output;
}

} // namespace brass
