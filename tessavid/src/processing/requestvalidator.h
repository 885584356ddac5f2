#pragma once

#include "processing/fisctask.h"

#include <QSharedPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace pellan {
class BaseCheck;
class RegData;
}

// A receipt request refused for a value the fiscal data format does not
// allow: the result code, the tag that carries the value and the rule it
// breaks.
struct RequestRefusal
{
    TaskResult code = 0;
    quint16 tag = 0;
    QString rule;

    // "tag N: rule" (just the rule when no single tag is to blame).
    QString text() const;
};

// The one place where a receipt request is held against the tag template
// table before anything reaches the storage module (the automatic shift
// opening included), so that a request outside the format makes no
// document at all and every document holds exactly what the client sent:
// - type: numbers where the format has numbers, whole and not folded into
//   a byte (19);
// - range: enumerations to their defined values (19);
// - texts: no control characters (no NUL in the system's own print
//   texts), only what code page 866 carries (19), and no more bytes than
//   the template's size (20);
// - amounts: whole kopecks the storage's five-byte amounts carry (8), the
//   receipt total (129) and the payments (117) within the same bound;
// - quantities: above 0 and not so small that a priced item comes to
//   nothing (10);
// - spelling: every entry an object whose tag is a whole number (or a text
//   of digits only) and which holds a value or a structure (19, naming the
//   entry); tags and values are read by the same functions as the receipt
//   reader reads them, so what is judged is what the document gets;
// - structure: a tag only where the template lets it stand, once at its
//   level unless it is among the repeatable requisites (19); every item with
//   its price (17) and VAT rate (242), its total agreeing with price times
//   quantity (8), a total of 0 given only where price times quantity is 0
//   (8); a correction with its kind and basis, the basis with its date and
//   document number, without an item's VAT rate (1199: its rate is "tax"),
//   and a VAT sum it gives (1102-1107) the one its amount at "tax" makes
//   (19);
// - as sent: a quantity of digits with at most one point between digits and
//   at most nine decimals (10); a settlement sign only as the kind's, no
//   agent kinds of the receipt itself, agent and supplier data only in an
//   agent's item, an additional user requisite only with its name and value
//   (19); payments given, zero ones too, that cover the total (114):
//   nothing the request says is replaced or dropped unseen;
// - the request as the receipt reader takes it (242, with its message);
// - what a front end could not map one to one onto the request tree (a
//   repeated key, member or element, a name it does not know where it
//   would carry data, an empty request): the front end marks the tree
//   (markRefused) and the request is refused with 19 and that rule before
//   any other.
//
// A registration or re-registration request is held against the same rules
// of spelling, type, range, texts and structure, with the rules of its own
// tags: the tax systems, the agent kinds, the mode flags (0 or 1) and the
// re-registration reasons.
class RequestValidator
{
public:
    // The largest amount the storage's amount fields carry (5 bytes of kopecks).
    static constexpr qint64 MAX_AMOUNT = (qint64(1) << 40) - 1;

    // Result codes of the refusals.
    static constexpr TaskResult CODE_AMOUNT = 8;
    static constexpr TaskResult CODE_QUANTITY = 10;
    static constexpr TaskResult CODE_NAME = 17;
    static constexpr TaskResult CODE_FORMAT = 19;
    static constexpr TaskResult CODE_LENGTH = 20;
    static constexpr TaskResult CODE_KIND = 106;
    static constexpr TaskResult CODE_UNPAID = 114;
    static constexpr TaskResult CODE_PAYMENTS = 117;
    static constexpr TaskResult CODE_TOTAL = 129;
    static constexpr TaskResult CODE_MISSING = 242;

    // Checks a receipt request of the kind: its requisite list, the sum of
    // the payment the server adds and the VAT rate of the item it makes for
    // a correction without items. True when the request may go on, with
    // `receipt` read from the list (a sale receipt up to kind 6, else a
    // correction); otherwise false with the refusal.
    static bool check(quint8 kind, const QVariantList& fiscprops, qint64 shortcutSum, quint64 tax,
                      RequestRefusal& refusal, QSharedPointer<pellan::BaseCheck>& receipt);

    // Checks the requisite list of a registration or re-registration; true
    // when it may go on, otherwise false with the refusal.
    static bool checkRegistration(const QVariant& fiscprops, RequestRefusal& refusal);
    // The same for a registration task: its requisite list, and a cashier
    // (1021, 1203) the list names only when it is the one the registration
    // is made under (the task's), since the document carries that one.
    static bool checkRegistration(const FiscTask& task, RequestRefusal& refusal);

    // What a registration's list gives against the record it makes: every
    // requisite is one the registration document carries where it stands
    // (the modes the register will have, `before` the record it has, kept
    // unless named on a re-registration, decide which), a re-registration
    // reason once, the register's own serial (165), and the record
    // complete (242, naming what it lacks). True when every value given is
    // the value recorded; otherwise false with the refusal.
    static bool checkRegistrationRecord(const QVariant& fiscprops, const pellan::RegData& before,
                                        const pellan::RegData& merged, bool reRegistration, RequestRefusal& refusal);

    // A receipt's (or correction's) values that the registration gives too,
    // against the register's registration `reg`: its own settlement address
    // (1009) and place (1187) are recorded as given, and an automat's
    // number (1036) on a register in automatic mode; the user's name
    // (1048), the tax service site (1060) and the sender's e-mail (1117) are
    // the registration's, so one that differs is refused naming it (19), as
    // is an automat number on a register not in automatic mode and a
    // sender's e-mail without the buyer's address (1008) it goes with.
    static bool checkReceiptRegistration(quint8 kind, const QVariantList& fiscprops, const pellan::RegData& reg,
                                         RequestRefusal& refusal);

    // The request tree every front end builds (JSON, protocol 2, XML):
    // {"document": {identity members, "data": {"type", "sum", ...,
    // "fiscprops": [{"tag": N, "value": v} or {"tag": N, "fiscprops": [...]}]}}}.
    // markRefused puts the first thing a front end could not map one to one
    // into that tree as the entry {"refused": rule} in front of
    // document.data.fiscprops (making the members it lacks), so that the
    // register refuses the request with 19 and the rule before anything
    // else, through the same road as every other refusal (answered, kept
    // for the session id). A later mark leaves the first one.
    static void markRefused(QVariantMap& request, const QString& rule);
    // The rule of a marked requisite list, or an empty text.
    static QString markedRefusal(const QVariant& fiscprops);
    static const char* const REFUSED_KEY;

    // A value as the client wrote it, for a refusal's text.
    static QString spelling(const QVariant& value);

    // Whether a tax-system bit set is one the format knows and not empty.
    static bool taxSystemsHold(qint64 bits);
};
