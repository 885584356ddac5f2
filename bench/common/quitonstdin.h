#pragma once

// Ends the application's event loop when standard input closes, so that a
// benchmark script stops its server by closing the pipe it writes to.

#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

class QuitOnStdinClose
{
public:
    explicit QuitOnStdinClose(QCoreApplication &app) : input(STDIN_FILENO, QSocketNotifier::Read)
    {
        QObject::connect(&input, &QSocketNotifier::activated, &app, [&app] {
            char buffer[256];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                app.quit();
        });
    }

private:
    QSocketNotifier input;
};
