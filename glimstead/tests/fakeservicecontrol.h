/*
 * Answers the ServiceControl calls from flags in memory. Controls made by the factory that the
 * static install sets share one state, through which a test prepares conditions and reads back the
 * calls.
 */
#pragma once

#include "servicecontrol.h"

// In-process stand-in for the service framework: a shared state that the
// test sets and the operations change.
struct FakeServiceState
{
    bool installed = false;
    bool running = false;
    bool failNext = false;
    QStringList calls;
};

class FakeServiceControl : public ServiceControl
{
public:
    explicit FakeServiceControl(FakeServiceState *state)
        : s(state)
    {
    }
    bool isInstalled() override { return s->installed; }
    bool isRunning() override { return s->running; }
    bool install(const QString &program) override { return act("install " + program, [this] { s->installed = true; }); }
    bool uninstall() override { return act("uninstall", [this] { s->installed = false; }); }
    bool start() override { return act("start", [this] { s->running = true; }); }
    bool stop() override { return act("stop", [this] { s->running = false; }); }

    static void install(FakeServiceState *state)
    {
        // The state is held by plain pointer, so it must outlive the factory and its controls.
        ServiceControl::setFactory([state](const QString &) { return std::make_unique<FakeServiceControl>(state); });
    }

private:
    // Logs the call first, so a refused one is listed too. With failNext set, start() clears that
    // flag and returns false with running unchanged; a second start() sets running.
    template <typename F>
    bool act(const QString &call, F change)
    {
        s->calls << call;
        if (s->failNext) {
            s->failNext = false;
            return false;
        }
        change();
        return true;
    }
    FakeServiceState *s;
};
