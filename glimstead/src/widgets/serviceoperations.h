#pragma once

class QWidget;
class ServiceControl;

// The four operations on the services manager's service, shared by the
// service strip and the main window: each runs only when its condition
// holds, reports its outcome in a box (texts translated in the caller's
// context) and returns whether it ran and succeeded.
namespace ServiceOperations {

enum Operation { Install, Uninstall, Start, Stop };

// True when the operation's condition holds in the current service state.
bool applicable(ServiceControl &control, Operation operation);
// Runs the operation when applicable; false when it did not run or failed.
bool run(QWidget *parent, const char *context, ServiceControl &control, Operation operation);

} // namespace ServiceOperations
