#pragma once

#include "pellan_global.h"

#include <QFlags>
#include <QSet>

namespace pellan {

/// Money kind of a receipt payment; each kind has its own amount tag.
enum MoneyType : quint8 {
    MoneyInvalid = 0,
    MoneyCash = 1,             ///< tag 1031
    MoneyElectronic = 2,       ///< tag 1081
    MoneyPrepayment = 3,       ///< advance, tag 1215
    MoneyPostpayment = 4,      ///< credit, tag 1216
    MoneyCounterProvision = 5  ///< other form of payment, tag 1217
};

/// Settlement sign, tag 1054.
enum PaymentType : quint8 {
    PaymentIncome = 1,
    PaymentIncomeReturn = 2,
    PaymentExpense = 3,
    PaymentExpenseReturn = 4,
    PaymentTypeUnset = 128
};

/// Receipt kind chosen by the client. Kinds below 7 are sale receipts,
/// 7 and above correction receipts.
enum CheckType : quint8 {
    CheckIncome = 1,
    CheckIncomeReturn = 2,
    CheckExpense = 4,
    CheckExpenseReturn = 5,
    CheckIncomeCorrection = 7,
    CheckExpenseCorrection = 9
};

/// Tax system, tag 1055 (a single bit).
enum FDTax : quint8 {
    TaxGeneral = 1,
    TaxSimplifiedIncome = 2,
    TaxSimplifiedIncomeExpense = 4,
    TaxImputedIncome = 8,
    TaxAgricultural = 16,
    TaxPatent = 32,
    TaxUnset = 128
};

/// Which requisites a conversion to tag properties produces.
enum CheckContent : quint8 {
    ContentFiscal = 0, ///< only what the storage module receives (tags below 3000)
    ContentPrint = 1,  ///< also the print requisites (3000 and above)
    ContentJson = 2    ///< as ContentPrint, for the client's JSON
};

enum CheckOption : quint8 {
    /// Item price and total as decimal text of their raw values.
    OptionAmountsAsText = 1
};
Q_DECLARE_FLAGS(CheckOptions, CheckOption)

/// The receipt kinds a client may ask for.
PELLAN_EXPORT extern const QSet<CheckType> VALID_CHECK_TYPES;

} // namespace pellan

Q_DECLARE_OPERATORS_FOR_FLAGS(pellan::CheckOptions)

inline uint qHash(pellan::CheckType type, uint seed = 0) noexcept
{
    return ::qHash(static_cast<uint>(type), seed);
}
