#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

// The one reading rule of the three request forms (JSON, protocol 2, XML):
// which members each level of the request tree has, by the names the tree
// uses, and how a form's spelling of them is taken. Every member, element
// and attribute of a request is either mapped one to one onto a member of
// this table or refused (19, naming it); names are matched without regard
// to case in every form. Two members are accepted as the answers write them
// and not read: the envelope's "version" and an entry's "caption" and
// "printable" (the server writes captions and printed lines from the tag
// and value).
//
// One spelling of numbers in the three forms: a whole number is decimal
// digits (an optional minus), written as a JSON number or as a text (XML
// writes every value as a text); a point, an exponent, blanks or a plus
// make no whole number in any form, also where the value would be whole
// (10000.0, 1e4). The JSON reader keeps such a number as its text in a
// QByteArray, so that every reading refuses it by the member's or tag's
// name rather than round it; null is as left out, for every member.
namespace RequestForm {

enum class Level
{
    Envelope, // the body: "protocol", "document" (and the answers' "version")
    Document, // the identity members, "brief", "print" and "data"
    Data,     // the receipt's own values and the requisites
    Entry,    // one requisite: "tag" with "value" or "fiscprops"
};

// The tree's name of a member at the level, the name matched without regard
// to case; an empty text when the level has no such member. "bso" is a
// member of data in protocol 2 only.
QString memberName(Level level, const QString &name, bool protocol2 = false);

// Whether a data member is a number ("type", "moneyType", "sum", "tax").
bool numberMember(const QString &member);

// A number member of data as the forms write it: a text of decimal digits
// (as XML writes every value, and JSON may) is that number; anything else
// stays as it is, for the request's checks to refuse by the member's name
// (a sign, blanks, a point, an exponent, an empty text: never trimmed, cut
// or rounded into a number).
QVariant dataNumber(const QVariant &value);

// Whether a document member is read as a flag ("brief", "print").
bool flagMember(const QString &member);

// A flag as a request writes it: true or false, 0 or 1, or the texts "0",
// "1", "true" and "false" (as XML writes every value). Anything else ("yes",
// 2, "abc") is no flag and is refused, never read as false.
bool isFlag(const QVariant &value);

// The JSON request tree with the members of its envelope, document and
// data renamed to the tree's names (the names matched without regard to
// case), as the XML reader names them. The first member it cannot map one
// to one is kept in `refusal`: a name no level has, two names of one member
// ("sessionId" beside "SessionID"), a flag that is no flag, an identity
// member that is an object or a list. Entries of the requisite lists are
// left for normaliseEntries, since protocol 2 makes them afterwards.
void normaliseMembers(QVariantMap &request, bool protocol2, QString &refusal);

// The requisite entries of document.data.fiscprops, at every level: "tag",
// "value" and "fiscprops" by the tree's names, "caption" and "printable"
// (texts, as the answers write them; "printable" only beside a value) taken
// out unread. Other members stay for the request's checks to refuse.
void normaliseEntries(QVariantMap &request, QString &refusal);

} // namespace RequestForm
