#pragma once

#include <QByteArray>
#include <QString>

// Readable dump of bytes for warnings: the size, then rows of 16 bytes as
// hex pairs with a text column.
QString hexDump(const QByteArray& data);
