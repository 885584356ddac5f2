#pragma once

// Where the system-utility tests find sysprobe, the helper program they run
// in a child process.

#include <QCoreApplication>
#include <QFileInfo>
#include <QString>

// $NALVEX_BUILD_DIR/bin/sysprobe when the variable is set (CTest sets it),
// else the sysprobe beside the test program (both are built into bin/), so
// that a test run by hand finds it too.
inline QString sysprobePath()
{
    const QString buildDir = qEnvironmentVariable("NALVEX_BUILD_DIR");
    if (!buildDir.isEmpty())
        return buildDir + QStringLiteral("/bin/sysprobe");
    return QCoreApplication::applicationDirPath() + QStringLiteral("/sysprobe");
}

// Empty when the probe can be run, else why not.
inline QString sysprobeMissing()
{
    const QFileInfo probe(sysprobePath());
    if (probe.isFile() && probe.isExecutable())
        return QString();
    return QStringLiteral("%1 is missing: build the target sysprobe, or set NALVEX_BUILD_DIR to the build folder")
        .arg(probe.filePath());
}
