#pragma once

#include "brasscore_global.h"

#include <QByteArray>
#include <QDebug>
#include <QStringList>
#include <QTextStream>
#include <QVariant>

// Adaptors that put multi-line values into a log message so that every
// further line starts with a line end and 15 spaces, under the message
// column of a log entry (its time stamp is 15 characters wide).
//
//   qDebug() << "answer" << logbinary(bytes, "UTF-8");
//   qWarning() << "request" << logvariant(map);

// Writes a line end (flushing the stream) and 15 spaces.
BRASSCORE_EXPORT QTextStream &logtab(QTextStream &stream);

// Hex and text dump of bytes, 16 to a row; the text column is decoded with
// the named codec (a null name means the locale's codec).
struct BRASSCORE_EXPORT logbinary
{
    logbinary(const QByteArray &data, const QByteArray &codecName = QByteArray());
    logbinary(logbinary &&other) noexcept;
    logbinary &operator=(logbinary &&other) noexcept;
    logbinary(const logbinary &) = default;
    logbinary &operator=(const logbinary &) = default;

    QByteArray data;
    QByteArray codecName;
};

// Encoded text; CR LF pairs become line ends and every line goes on a
// continuation line (a single line is written as it is).
struct BRASSCORE_EXPORT logencoded
{
    logencoded(const QByteArray &data, const QByteArray &codecName = QByteArray());
    logencoded(const char *text, const QByteArray &codecName = QByteArray());
    logencoded(logencoded &&other) noexcept;
    logencoded &operator=(logencoded &&other) noexcept;
    logencoded(const logencoded &) = default;
    logencoded &operator=(const logencoded &) = default;

    QByteArray data;
    QByteArray codecName;
};

// Each string on a continuation line of its own.
struct BRASSCORE_EXPORT loglist
{
    loglist(const QStringList &list);
    loglist(loglist &&other) noexcept;
    loglist &operator=(loglist &&other) noexcept;
    loglist(const loglist &) = default;
    loglist &operator=(const loglist &) = default;

    QStringList list;
};

// A map or list as indented JSON, one line per continuation line.
struct BRASSCORE_EXPORT logvariant
{
    logvariant(const QVariant &value);
    logvariant(logvariant &&other) noexcept;
    logvariant &operator=(logvariant &&other) noexcept;
    logvariant(const logvariant &) = default;
    logvariant &operator=(const logvariant &) = default;

    QVariant value;
};

BRASSCORE_EXPORT QTextStream &operator<<(QTextStream &stream, const logbinary &value);
BRASSCORE_EXPORT QTextStream &operator<<(QTextStream &stream, const logencoded &value);
BRASSCORE_EXPORT QTextStream &operator<<(QTextStream &stream, const loglist &value);
BRASSCORE_EXPORT QTextStream &operator<<(QTextStream &stream, const logvariant &value);

BRASSCORE_EXPORT QDebug operator<<(QDebug debug, const logbinary &value);
BRASSCORE_EXPORT QDebug operator<<(QDebug debug, const logencoded &value);
BRASSCORE_EXPORT QDebug operator<<(QDebug debug, const loglist &value);
BRASSCORE_EXPORT QDebug operator<<(QDebug debug, const logvariant &value);
