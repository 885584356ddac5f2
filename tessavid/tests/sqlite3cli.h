#pragma once

#include <QDebug>
#include <QProcess>
#include <QString>

// Runs one statement on a database file through the sqlite3 command-line
// program, as an administrator would look into it; waits out a lock the
// server holds for a moment. Gives the trimmed output.
inline QString sqlite3(const QString &file, const QString &statement)
{
    QProcess process;
    process.start(QStringLiteral("sqlite3"),
                  {QStringLiteral("-batch"), QStringLiteral("-cmd"), QStringLiteral(".timeout 20000"), file, statement});
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        qWarning().noquote() << "sqlite3 failed:" << statement << process.readAllStandardError();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}
