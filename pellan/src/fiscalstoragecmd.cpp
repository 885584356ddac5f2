/*
 * Builds command frames and checks their data length against the command code. The constructors
 * pass code and data to the FiscalStorageMsg base and keep the expected answer size beside them;
 * isValid() then judges code and data alone, without looking at that size.
 */
#include "fiscalstoragecmd.h"

namespace pellan {

FiscalStorageCmd::FiscalStorageCmd()
    : FiscalStorageMsg(static_cast<quint8>(FsCmdCode::Invalid), QByteArray())
{
}

FiscalStorageCmd::FiscalStorageCmd(FsCmdCode code, quint16 expectedAnswerSize)
    : FiscalStorageMsg(static_cast<quint8>(code), QByteArray()), expectedAnswerSize_(expectedAnswerSize)
{
}

FiscalStorageCmd::FiscalStorageCmd(FiscalisationType type, quint16 expectedAnswerSize)
    : FiscalStorageMsg(static_cast<quint8>(FsCmdCode::BeginRegistration),
                       QByteArray(1, static_cast<char>(type))),
      expectedAnswerSize_(expectedAnswerSize)
{
}

FiscalStorageCmd::FiscalStorageCmd(FsCmdCode code, const QByteArray &data, quint16 expectedAnswerSize)
    : FiscalStorageMsg(static_cast<quint8>(code), data), expectedAnswerSize_(expectedAnswerSize)
{
}

FiscalStorageCmd::~FiscalStorageCmd() = default;

bool FiscalStorageCmd::isValid() const
{
    if (data_.size() > MAX_DATA_SIZE)
        return false;
    const int n = data_.size();
    switch (code_) {
    case 0x02:
        // The length test must come first, since at(0) needs at least one byte. The limit 2
        // matches FiscalisationType::ReRegistration, the highest type.
        return n == 1 && static_cast<quint8>(data_.at(0)) <= 2;
    case 0x03:
        return n >= 20;
    case 0x05:
        return n == 25;
    case 0x07:
        return checkTlvStructure();
    case 0x11:
    case 0x13:
    case 0x15:
    case 0x17:
    case 0x18:
        return n == 5;
    case 0x16:
        return n == 11;
    case 0x21:
    case 0x60:
        return n == 1;
    case 0x23:
    case 0x40:
    case 0x41:
    case 0x45:
        return n == 4;
    case 0x26:
        return n >= 1;
    case 0x04:
    case 0x06:
    case 0x10:
    case 0x12:
    case 0x14:
    case 0x19:
    case 0x20:
    case 0x22:
    case 0x24:
    case 0x25:
    case 0x30:
    case 0x31:
    case 0x32:
    case 0x33:
    case 0x35:
    case 0x42:
    case 0x43:
    case 0x44:
    case 0x46:
        // These codes are accepted with data of any length up to MAX_DATA_SIZE.
        return true;
    // A default-constructed command carries 0x7F and ends up here.
    default:
        return false;
    }
}

} // namespace pellan
