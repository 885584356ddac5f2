#pragma once

#include <QString>

#include <functional>
#include <memory>

// Control of the services manager's service "ostrevan": the six calls the
// configurator makes. Each query asks the system anew. The real form drives
// brasscore's service framework; tests put an in-process fake in its place
// through setFactory().
class ServiceControl
{
public:
    virtual ~ServiceControl() = default;

    virtual bool isInstalled() = 0;
    // Anything but stopped counts as running (starting, stopping, paused).
    virtual bool isRunning() = 0;
    // Runs "<program folder>/ostrevan" with the framework's install option.
    virtual bool install(const QString &program) = 0;
    virtual bool uninstall() = 0;
    virtual bool start() = 0;
    // Asks the service to stop and reports success only once it has stopped.
    virtual bool stop() = 0;

    static const QString SERVICE_NAME;

    // The program the install call runs: "<application folder>/ostrevan".
    static QString installProgram();

    using Factory = std::function<std::unique_ptr<ServiceControl>(const QString &name)>;
    static std::unique_ptr<ServiceControl> create(const QString &name = SERVICE_NAME);
    static void setFactory(Factory factory);
};

// The framework's controller (systemd unit, control socket in the run folder).
class FrameworkServiceControl : public ServiceControl
{
public:
    explicit FrameworkServiceControl(const QString &name);

    bool isInstalled() override;
    bool isRunning() override;
    bool install(const QString &program) override;
    bool uninstall() override;
    bool start() override;
    bool stop() override;

private:
    QString name_;
    QString runDir_;
};
