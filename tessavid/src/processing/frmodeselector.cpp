/*
 * Moves a register between modes: setMode() runs a chain of refusals, and only when none applies
 * are the mode byte and the cashier written through FrState to the shared registry. The state is
 * read from the registry on each call, so the object itself holds just its key and the last
 * cashier let in. A working mode is entered from Select, so a caller going from one to another
 * calls leaveMode() first, as FrWorkingThread::switchMode() does.
 */
#include "processing/frmodeselector.h"

#include "processing/basemodeexecutor.h"
#include "processing/modeexecutorfactory.h"
#include "wrappers/eepromregisters.h"
#include "wrappers/fsworker.h"

#include "fsstatus.h"

#include <QDebug>

namespace {
// The one mode byte outside Select from which setMode() goes straight into another mode.
// leaveMode() still refuses it, since isBlockedByte() lists it too.
const quint8 DIRECT_ENTRY_BYTE = 0x51;

bool needsStorage(FrState::Mode mode)
{
    return mode == FrState::RegMode || mode == FrState::XMode || mode == FrState::ZMode || mode == FrState::FsMode;
}
} // namespace

FrModeSelector::FrModeSelector(const QString& key)
    : m_key(key)
{
}

bool FrModeSelector::isBlockedByte(quint8 b)
{
    // Judges mode and submode together: 0x22 is blocked while 0x20 and 0x21 are not. The last test
    // covers 0x7E to 0xFF, so modes 8 to 15 are blocked whatever their submode.
    return (b >= 0x14 && b <= 0x1F) || b == 0x22 || b == 0x32 || b == 0x36 || b == 0x51 || b == 0x71
        || (b >= 0x75 && b <= 0x77) || (b >= 0x79 && b <= 0x7C) || b >= 0x7E;
}

QSharedPointer<BaseModeExecutor> FrModeSelector::executor(FsWorker* worker)
{
    return createModeExecutor(quint8(FrState::current(m_key).mode()), worker, m_key);
}

TaskResult FrModeSelector::leaveMode(FsWorker* worker)
{
    FrState state = FrState::current(m_key);
    if (state.mode() == FrState::Select)
        return resultcode::Ok;
    if (isBlockedByte(state.modeByte()))
        return resultcode::WrongMode;
    if (!executor(worker)->canLeaveMode())
        return resultcode::WrongMode;
    // The registry goes back to byte 0x00 and a default cashier; m_cashier keeps the last one let
    // in.
    state.setMode(FrState::Select, m_key);
    state.setCashier(Cashier(), m_key);
    return resultcode::Ok;
}

TaskResult FrModeSelector::setMode(FrState::Mode mode, const Cashier& cashier, FsWorker* worker, QString* why)
{
    const auto refuse = [why](TaskResult code, const QString& text) {
        if (why)
            *why = text;
        return code;
    };
    FrState state = FrState::current(m_key);
    // Compares the high nibble only and comes before the cashier is looked at: asking for the mode
    // in force with another cashier succeeds and keeps the old one. A change of cashier therefore
    // needs leaveMode() first.
    if (mode == state.mode())
        return resultcode::Ok;
    if (mode == FrState::Select)
        return leaveMode(worker);
    if (state.mode() != FrState::Select && state.modeByte() != DIRECT_ENTRY_BYTE) {
        qWarning() << "MODE IS BLOCKED" << m_key << "in mode byte" << Qt::hex << state.modeByte();
        return refuse(resultcode::ModeBlocked,
                      QStringLiteral("the register is held in mode %1 (mode byte %2h) and cannot leave it now")
                              .arg(int(state.mode()))
                              .arg(state.modeByte(), 2, 16, QLatin1Char('0')));
    }
    if (!cashier.isValid())
        return refuse(resultcode::WrongPassword, QStringLiteral("the cashier of this login has no name"));
    pellan::FsStatus status;
    // The call also fills `status`, whose storage number is compared below; for a mode that needs
    // no storage it stays default.
    if (needsStorage(mode) && (!worker || !worker->updateFsStatus(status))) {
        qWarning() << "MODE IS BLOCKED" << m_key << "no storage status";
        return refuse(resultcode::NoFsConnection, QString());
    }
    QString eepromNumber;
    // An EEPROM that cannot be read, or that holds no number yet, counts as no mismatch, so a
    // register not yet registered is not refused here.
    const bool otherStorage = EepromRegisters(m_key).getFsNumber(eepromNumber) == EepromNoError
        && !eepromNumber.isEmpty() && eepromNumber != status.fsNumber();
    // FsMode stays open with another storage plugged in, because the re-registration that the
    // refusal text asks for runs in that mode.
    if (otherStorage && mode != 4 && mode != 5 && mode != FrState::FsMode) {
        qWarning() << "MODE IS BLOCKED" << m_key << "EEPROM storage" << eepromNumber << "storage" << status.fsNumber();
        return refuse(resultcode::NotFiscalised,
                      QStringLiteral("the storage module plugged in (%1) is not the one the register is registered "
                                     "with (%2): register it (a re-registration for a storage replacement) or "
                                     "plug the registered one back")
                              .arg(status.fsNumber(), eepromNumber));
    }
    m_cashier = cashier;
    const quint8 oldMode = quint8(state.mode());
    state.setMode(mode, m_key);
    state.setCashier(cashier, m_key);
    qWarning() << "mode" << int(mode) << "entered from" << oldMode << "now" << int(FrState::current(m_key).mode()) << m_key;
    return resultcode::Ok;
}
