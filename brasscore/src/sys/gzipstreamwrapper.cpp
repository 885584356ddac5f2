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
// Largest single growth of the output buffer.
constexpr qint64 kMaxChunk = qint64(64) << 20;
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

    // Inflate straight into the result, growing it geometrically: copying
    // through a small block costs more than the inflation itself.
    QByteArray output;
    qint64 capacity = qMin<qint64>(qMax<qint64>(qint64(data.size()) * 4, kStep), kMaxChunk);
    qint64 produced = 0;
    for (;;) {
        if (produced == capacity) {
            capacity = qMin<qint64>(capacity * 2, produced + kMaxChunk);
            if (capacity > std::numeric_limits<int>::max() - 1) {
                // A QByteArray cannot hold more; treat as over any limit.
                inflateEnd(&stream);
                if (tooLarge)
                    *tooLarge = true;
                return QByteArray();
            }
        }
        if (output.size() < capacity)
            output.resize(static_cast<int>(capacity));
        const qint64 room = capacity - produced;
        stream.next_out = reinterpret_cast<Bytef *>(output.data() + produced);
        stream.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&stream, Z_NO_FLUSH);
        if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) {
            inflateEnd(&stream);
            return QByteArray();
        }
        produced += room - qint64(stream.avail_out);
        if (produced > maxSize) {
            inflateEnd(&stream);
            if (tooLarge)
                *tooLarge = true;
            return QByteArray();
        }
        if (rc == Z_STREAM_END) {
            inflateEnd(&stream);
            output.resize(static_cast<int>(produced));
            return output;
        }
        if (stream.avail_out != 0) {
            // Output room is left yet the stream has not ended: the input ran
            // out. A stream that stops short of its end was cut off in
            // transit: handing back the part would pass damaged data on as
            // good.
            inflateEnd(&stream);
            qWarning() << "gzuncompress: Input data is truncated";
            return QByteArray();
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
