#pragma once

// Simulated boards for the tests of the hardware layer: board i is
// provisioned with model code 5 and serial 100 + i and the adapters are
// scanned, so that keyOf(i) names a registered adapter.

#include "boardsimharness.h"
#include "wrappers/i2ctinyusb.h"

#include <QTemporaryDir>
#include <QtTest>

class SimBoards
{
public:
    SimBoards() : sim(dir.filePath(QStringLiteral("boards")))
    {
        qputenv("ALLUSERSPROFILE", dir.path().toLocal8Bit());
    }
    ~SimBoards() { I2CTinyUsb::closeAllAdapters(); }

    static QString keyOf(int board) { return QStringLiteral("5##%1").arg(100 + board); }

    bool start(int boards, int eepromWriteCycleMs = 5)
    {
        if (!sim.start(boards, eepromWriteCycleMs))
            return false;
        for (int i = 0; i < boards; ++i)
            if (!sim.provision(i, 5, 100 + i))
                return false;
        return rescan() == boards;
    }

    int rescan()
    {
        I2CTinyUsb::closeAllAdapters();
        QStringList keys;
        return int(I2CTinyUsb::scanAdapters(keys));
    }

    QTemporaryDir dir;
    BoardSimHarness sim;
};
