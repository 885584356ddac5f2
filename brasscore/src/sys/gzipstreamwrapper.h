#pragma once

#include "brasscore_global.h"

#include <QByteArray>

namespace brass {

// zlib helpers for whole byte arrays: gzip- or zlib-wrapped bodies are
// inflated, data is deflated into the zlib format. Stateless; any thread.
class BRASSCORE_EXPORT GzipStreamWrapper
{
public:
    GzipStreamWrapper();
    ~GzipStreamWrapper();

    // Inflates zlib- or gzip-framed data (the framing is read from the
    // header) in 1024-byte output steps. Input of 4 bytes or less logs
    // "gzuncompress: Input data is truncated" and gives an empty array; data
    // that is corrupt, needs a preset dictionary, ends before its stream end
    // or cannot be inflated for want of memory gives an empty array. Only
    // the first gzip member is inflated.
    static QByteArray gzuncompress(const QByteArray &data);

    // As above, but stops and gives an empty array as soon as the inflated
    // form would grow beyond maxSize bytes; *tooLarge (when given) tells
    // that case apart from corrupt input.
    static QByteArray gzuncompress(const QByteArray &data, qint64 maxSize, bool *tooLarge);

    // Deflates into the zlib format at the default level; an empty array
    // when zlib fails.
    static QByteArray gzcompress(const QByteArray &data);
};

} // namespace brass
