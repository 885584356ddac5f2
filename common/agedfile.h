#pragma once

// Tests only: a file written with a modification time `ageSeconds` in the
// past (written to its flush first, so that the write does not set the
// time again on close).

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>

inline bool writeAgedFile(const QString &name, const QByteArray &content, int ageSeconds)
{
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.flush())
        return false;
    return file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-ageSeconds), QFileDevice::FileModificationTime);
}
