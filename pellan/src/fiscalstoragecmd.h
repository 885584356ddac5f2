#pragma once

#include "fiscalstoragemsg.h"

namespace pellan {

// Command codes of the storage module.
enum class FsCmdCode : quint8 {
    BeginRegistration = 0x02,
    MakeRegistrationReport = 0x03,
    BeginCloseFs = 0x04,
    CloseFs = 0x05,
    CancelDocument = 0x06,
    SendDocumentData = 0x07,
    GetCurrentCycleData = 0x10,
    BeginOpenCycle = 0x11,
    OpenCycle = 0x12,
    BeginCloseCycle = 0x13,
    CloseCycle = 0x14,
    BeginCheck = 0x15,
    MakeCheck = 0x16,
    BeginCorrectionCheck = 0x17,
    BeginCalcReport = 0x18,
    MakeCalcReport = 0x19,
    GetOfdTransportState = 0x20,
    SetOfdConnectionState = 0x21,
    BeginReadOfdMsg = 0x22,
    ReadOfdMsgBlock = 0x23,
    CancelReadOfdMsg = 0x24,
    FinishReadOfdMsg = 0x25,
    SendOfdReceipt = 0x26,
    GetFsStatus = 0x30,
    GetFsNumber = 0x31,
    GetFsLifeTime = 0x32,
    GetFsVersion = 0x33,
    NoUser = 0x35,
    FindDocument = 0x40,
    GetOfdReceipt = 0x41,
    GetNumber = 0x42,
    GetRegistrationResult = 0x43,
    GetRegistrationParameter = 0x44,
    OpenArchiveDocument = 0x45,
    ReadArchiveDocumentTag = 0x46,
    ResetFs = 0x60,
    Invalid = 0x7F
};

// The kind of registration report that command 02h starts (its one data byte).
enum class FiscalisationType : quint8 {
    Registration = 0,
    ReRegistrationFsReplace = 1,
    ReRegistration = 2
};

class PELLAN_EXPORT FiscalStorageCmd : public FiscalStorageMsg
{
public:
    FiscalStorageCmd();
    FiscalStorageCmd(FsCmdCode code, quint16 expectedAnswerSize);
    FiscalStorageCmd(FiscalisationType type, quint16 expectedAnswerSize);
    FiscalStorageCmd(FsCmdCode code, const QByteArray &data, quint16 expectedAnswerSize);
    FiscalStorageCmd(const FiscalStorageCmd &other) = default;
    FiscalStorageCmd(FiscalStorageCmd &&other) noexcept = default;
    FiscalStorageCmd &operator=(const FiscalStorageCmd &other) = default;
    FiscalStorageCmd &operator=(FiscalStorageCmd &&other) noexcept = default;
    ~FiscalStorageCmd() override;

    FsCmdCode cmdCode() const { return static_cast<FsCmdCode>(code_); }
    // Size of the whole answer frame the caller expects (answer data + 6); 0 when unknown.
    quint16 expectedAnswerSize() const { return expectedAnswerSize_; }

    // The command table's data rule for the code; data that would not fit the
    // frame's length field makes any command invalid.
    bool isValid() const override;

    bool operator==(const FiscalStorageCmd &other) const { return FiscalStorageMsg::operator==(other); }
    bool operator!=(const FiscalStorageCmd &other) const { return !(*this == other); }

private:
    quint16 expectedAnswerSize_ = 0;
};

} // namespace pellan
