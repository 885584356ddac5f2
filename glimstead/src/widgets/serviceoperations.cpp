/*
 * Carries out one operation on the service and reports the outcome in a modal box. applicable()
 * decides from the installed and running states whether the operation makes sense, and run() asks
 * it before touching the service. The caller passes its translation context, so the same code
 * serves several windows with their own translations.
 */
#include "serviceoperations.h"

#include "messagebox.h"
#include "servicecontrol.h"

#include <QCoreApplication>

namespace {

// One row per operation; the texts stay untranslated here and are looked up when the box is shown.
struct Texts
{
    const char *success;
    const char *failure;
};

// Both contexts carry the same texts; the marks let the translation tools
// find them in each.
const Texts kTexts[] = {
    {QT_TRANSLATE_NOOP("ServicesControlWidget", "Service was registered successfully!"),
     QT_TRANSLATE_NOOP("ServicesControlWidget", "Service can't be registered!")},
    {QT_TRANSLATE_NOOP("ServicesControlWidget", "Service was unregistered successfully!"),
     QT_TRANSLATE_NOOP("ServicesControlWidget", "Service can't be unregistered!")},
    {QT_TRANSLATE_NOOP("ServicesControlWidget", "Service was started successfully!"),
     QT_TRANSLATE_NOOP("ServicesControlWidget", "Service can't be started!")},
    {QT_TRANSLATE_NOOP("ServicesControlWidget", "Service was stopped successfully!"),
     QT_TRANSLATE_NOOP("ServicesControlWidget", "Service can't be stoped!")},
};
// Index 0 is the title for success, index 1 the one for failure.
const char *const kTitles[] = {QT_TRANSLATE_NOOP("ServicesControlWidget", "Service message"),
                               QT_TRANSLATE_NOOP("ServicesControlWidget", "Service Error")};
// The same texts in the main window's context.
[[maybe_unused]] const char *const kWindowTexts[] = {
    QT_TRANSLATE_NOOP("CfgMainWindow", "Service was registered successfully!"),
    QT_TRANSLATE_NOOP("CfgMainWindow", "Service can't be registered!"),
    QT_TRANSLATE_NOOP("CfgMainWindow", "Service was unregistered successfully!"),
    QT_TRANSLATE_NOOP("CfgMainWindow", "Service can't be unregistered!"),
    QT_TRANSLATE_NOOP("CfgMainWindow", "Service was started successfully!"),
    QT_TRANSLATE_NOOP("CfgMainWindow", "Service can't be started!"),
    QT_TRANSLATE_NOOP("CfgMainWindow", "Service was stopped successfully!"),
    QT_TRANSLATE_NOOP("CfgMainWindow", "Service can't be stoped!"),
    QT_TRANSLATE_NOOP("CfgMainWindow", "Service message"),
    QT_TRANSLATE_NOOP("CfgMainWindow", "Service Error"),
};

} // namespace

bool ServiceOperations::applicable(ServiceControl &control, Operation operation)
{
    switch (operation) {
    case Install:
        return !control.isInstalled();
    case Uninstall:
        // Being installed is enough here; the main window is stricter and also disables its
        // Uninstall action while the service runs.
        return control.isInstalled();
    case Start:
        return control.isInstalled() && !control.isRunning();
    case Stop:
        return control.isInstalled() && control.isRunning();
    }
    // Reached for a value outside the four cases, which is then treated as not applicable.
    return false;
}

bool ServiceOperations::run(QWidget *parent, const char *context, ServiceControl &control, Operation operation)
{
    // False has two meanings for the caller: not applicable, without a box, or tried and failed,
    // with one.
    if (!applicable(control, operation))
        return false;
    bool ok = false;
    switch (operation) {
    case Install:
        ok = control.install(ServiceControl::installProgram());
        break;
    case Uninstall:
        ok = control.uninstall();
        break;
    case Start:
        ok = control.start();
        break;
    case Stop:
        ok = control.stop();
        break;
    }
    // The operation is used as the index, so the rows of kTexts must follow the order of the enum.
    // A new operation needs a row there and a case in both switches.
    const Texts &texts = kTexts[operation];
    showMessageBox(parent, ok ? QMessageBox::Information : QMessageBox::Critical,
                   QCoreApplication::translate(context, kTitles[ok ? 0 : 1]),
                   QCoreApplication::translate(context, ok ? texts.success : texts.failure));
    // The caller gets the result after the user has closed the box, so follow-up work such as a
    // status request waits for that.
    return ok;
}
