/*
 * Brings a decoded request into one spelling of its member names, whatever letter case the client
 * used, and notes the first broken rule as a text in `refusal`. normaliseMembers() handles the
 * envelope, the document and its data; normaliseEntries() handles the tree of "fiscprops" entries
 * below. The second looks up "document", "data" and "fiscprops" by exact name, so it has to run
 * after the first. Both change the map in place and carry on after a refusal, so only `refusal`
 * tells whether the request is acceptable.
 */
#include "requestform.h"

#include "processing/requestvalidator.h"
#include "requestvalue.h"

#include <QHash>
#include <QStringList>
#include <QVariantList>

namespace RequestForm {

namespace {

// These lists hold the spellings that memberName() returns, and the rest of the code compares with
// them exactly. A name added here is accepted at its level.
const QStringList EnvelopeMembers{QStringLiteral("protocol"), QStringLiteral("document"), QStringLiteral("version")};
const QStringList DocumentMembers{QStringLiteral("sessionId"), QStringLiteral("print"),    QStringLiteral("brief"),
                                  QStringLiteral("cabinetId"), QStringLiteral("clientId"), QStringLiteral("frmodel"),
                                  QStringLiteral("frserial"),  QStringLiteral("inn"),      QStringLiteral("frregnum"),
                                  QStringLiteral("data")};
const QStringList DataMembers{QStringLiteral("type"),    QStringLiteral("moneyType"), QStringLiteral("sum"),
                              QStringLiteral("tax"),     QStringLiteral("frmodel"),   QStringLiteral("frserial"),
                              QStringLiteral("fiscprops")};
// "caption" and "printable" are accepted only to be checked; entries() removes them afterwards.
const QStringList EntryMembers{QStringLiteral("tag"), QStringLiteral("value"), QStringLiteral("fiscprops"),
                               QStringLiteral("caption"), QStringLiteral("printable")};

// Cut to 40 characters, so a long name from the request cannot swell the refusal text.
QString quoted(const QString &name)
{
    return QLatin1Char('"') + name.left(40) + QLatin1Char('"');
}

QString spelling(const QVariant &value)
{
    return RequestValidator::spelling(value);
}

// The first rule broken wins and later calls change nothing, so callers need not stop at a
// refusal.
void refuse(QString &refusal, const QString &rule)
{
    if (refusal.isEmpty())
        refusal = rule;
}

// One level of members by the tree's names; members it cannot name are
// left out (the tree is refused for them).
QVariantMap renamed(const QVariantMap &members, Level level, bool protocol2, const QString &where,
                    QString &refusal)
{
    QVariantMap out;
    QHash<QString, QString> written;
    for (auto it = members.cbegin(); it != members.cend(); ++it) {
        const QString name = memberName(level, it.key(), protocol2);
        if (name.isEmpty()) {
            refuse(refusal, QStringLiteral("member %1 of %2 is none a request has").arg(quoted(it.key()), where));
            continue;
        }
        // With "Sum" and "sum" in one map, the map's key order brings "Sum" first; "sum" then
        // finds the name taken and is refused instead of silently replacing the value.
        if (written.contains(name)) {
            refuse(refusal, QStringLiteral("members %1 and %2 of %3 name one member, \"%4\"")
                                    .arg(quoted(written.value(name)), quoted(it.key()), where, name));
            continue;
        }
        // Noted before the null check, so "Sum": null beside "sum": 5 still counts as naming the
        // member twice.
        written.insert(name, it.key());
        // null is as left out, for every member alike (many writers give
        // null for a member they have no value of).
        if (it.value().userType() != QMetaType::Nullptr)
            out.insert(name, it.value());
    }
    return out;
}

bool compound(const QVariant &value)
{
    return value.userType() == QMetaType::QVariantMap || value.userType() == QMetaType::QVariantList;
}

// Renames the members of each entry and descends into its "fiscprops", building the place as it
// goes, such as document.data.fiscprops[2].fiscprops[0]. Elements that are no maps stay in the
// list untouched, which keeps the indexes in the messages true to the request.
void entries(QVariantList &list, const QString &where, QString &refusal, int depth)
{
    // The request's checks refuse deeper nesting.
    if (depth > 32)
        return;
    for (int i = 0; i < list.size(); ++i) {
        if (list.at(i).userType() != QMetaType::QVariantMap)
            continue;
        const QVariantMap entry = list.at(i).toMap();
        // An entry with this key is left whole: neither its names nor its children are looked at
        // here.
        if (entry.contains(QLatin1String(RequestValidator::REFUSED_KEY)))
            continue;
        const QString place = QStringLiteral("%1[%2]").arg(where).arg(i);
        QVariantMap out;
        QHash<QString, QString> written;
        for (auto it = entry.cbegin(); it != entry.cend(); ++it) {
            const QString name = memberName(Level::Entry, it.key());
            if (name.isEmpty()) {
                // Kept as written: the request's checks name it.
                out.insert(it.key(), it.value());
                continue;
            }
            if (written.contains(name)) {
                refuse(refusal, QStringLiteral("members %1 and %2 of %3 name one member, \"%4\"")
                                        .arg(quoted(written.value(name)), quoted(it.key()), place, name));
                continue;
            }
            written.insert(name, it.key());
            if (it.value().userType() != QMetaType::Nullptr)
                out.insert(name, it.value());
        }
        // Nulls were dropped above, so a null caption passes as absent. For the same reason
        // "printable" beside "value": null is refused, as no value is left in `out`.
        for (const QString &unread : {QStringLiteral("caption"), QStringLiteral("printable")}) {
            const auto it = out.constFind(unread);
            if (it == out.constEnd())
                continue;
            if (it->userType() != QMetaType::QString)
                refuse(refusal, QStringLiteral("%1.%2 must be a text, as the answers write it, not %3")
                                        .arg(place, unread, spelling(*it)));
            else if (unread == QLatin1String("printable") && !out.contains(QStringLiteral("value")))
                refuse(refusal, QStringLiteral("%1.printable stands where no value goes (an entry without "
                                               "\"value\" prints nothing)")
                                        .arg(place));
            out.remove(unread);
        }
        auto children = out.find(QStringLiteral("fiscprops"));
        if (children != out.end() && children->userType() == QMetaType::QVariantList) {
            // toList() gives a copy, so the renamed children must be stored back in the entry, and
            // the entry in the list.
            QVariantList nested = children->toList();
            entries(nested, place + QStringLiteral(".fiscprops"), refusal, depth + 1);
            *children = nested;
        }
        list[i] = out;
    }
}

} // namespace

// Finds the listed spelling for a name in any letter case, so "SESSIONID" in the document gives
// "sessionId". An empty result means the level has no such member.
QString memberName(Level level, const QString &name, bool protocol2)
{
    const QStringList *members = nullptr;
    switch (level) {
    case Level::Envelope:
        members = &EnvelopeMembers;
        break;
    case Level::Document:
        members = &DocumentMembers;
        break;
    case Level::Data:
        // Known only under protocol2; otherwise the name falls through to DataMembers, which lacks
        // it, and renamed() refuses it.
        if (protocol2 && name.compare(QLatin1String("bso"), Qt::CaseInsensitive) == 0)
            return QStringLiteral("bso");
        members = &DataMembers;
        break;
    case Level::Entry:
        members = &EntryMembers;
        break;
    }
    for (const QString &member : *members)
        if (member.compare(name, Qt::CaseInsensitive) == 0)
            return member;
    return QString();
}

// Compares exactly, so it expects names already passed through memberName(). The same holds for
// flagMember().
bool numberMember(const QString &member)
{
    return member == QLatin1String("type") || member == QLatin1String("moneyType") || member == QLatin1String("sum")
        || member == QLatin1String("tax");
}

// Turns a text holding a whole number into that number, so "150" becomes 150. What does not
// convert, "-5" among it, is returned as it came and causes no refusal here.
QVariant dataNumber(const QVariant &value)
{
    if (value.userType() != QMetaType::QString)
        return value;
    const QString text = value.toString();
    qint64 number = 0;
    if (!text.startsWith(QLatin1Char('-')) && pellan::requestWholeNumber(text, &number))
        return number;
    return value;
}

bool flagMember(const QString &member)
{
    return member == QLatin1String("brief") || member == QLatin1String("print");
}

bool isFlag(const QVariant &value)
{
    if (value.userType() == QMetaType::Bool)
        return true;
    // Texts are matched with their letter case: "true" is a flag, "True" is not.
    if (value.userType() == QMetaType::QString)
        return QStringList{QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("true"), QStringLiteral("false")}
            .contains(value.toString());
    // `number` is looked at only once the conversion has succeeded, so a failed one cannot pass as
    // the initial 0.
    qint64 number = 0;
    return pellan::requestWholeNumber(value, &number) && (number == 0 || number == 1);
}

void normaliseMembers(QVariantMap &request, bool protocol2, QString &refusal)
{
    request = renamed(request, Level::Envelope, protocol2, QStringLiteral("the body"), refusal);
    // The answers' "version" is not read.
    request.remove(QStringLiteral("version"));
    auto document = request.find(QStringLiteral("document"));
    // A document that is missing, null or no object ends the work here without a refusal.
    if (document == request.end() || document->userType() != QMetaType::QVariantMap)
        return;
    // Works on a copy of the document, as toMap() returns one; data goes back into it and it goes
    // back into the request at the end.
    QVariantMap members = renamed(document->toMap(), Level::Document, protocol2, QStringLiteral("document"), refusal);
    for (auto it = members.cbegin(); it != members.cend(); ++it) {
        // Holds an object, not a text, so the checks below would refuse it; it is handled after
        // the loop.
        if (it.key() == QLatin1String("data"))
            continue;
        if (flagMember(it.key())) {
            if (!isFlag(*it))
                refuse(refusal, QStringLiteral("document.%1 must be a flag: 0, 1, true or false, not %2")
                                        .arg(it.key(), spelling(*it)));
        } else if (compound(*it) || it->userType() == QMetaType::Bool) {
            // An id or a register's name is a text or a number; true and
            // false would be taken for the texts "true" and "false".
            refuse(refusal, QStringLiteral("document.%1 must be a text, not %2").arg(it.key(), spelling(*it)));
        } else if (it->userType() == QMetaType::QByteArray) {
            // A number is taken as its digits; 1e3 or 12.0 has no one text.
            refuse(refusal, QStringLiteral("document.%1 must be a text or a whole number, not %2")
                                    .arg(it.key(), spelling(*it)));
        }
    }
    auto data = members.find(QStringLiteral("data"));
    if (data != members.end() && data->userType() == QMetaType::QVariantMap) {
        QVariantMap dataMembers = renamed(data->toMap(), Level::Data, protocol2, QStringLiteral("document.data"), refusal);
        // Only values are replaced and no key is added or removed, so the iterator stays valid.
        for (auto it = dataMembers.begin(); it != dataMembers.end(); ++it)
            if (numberMember(it.key()))
                *it = dataNumber(*it);
        *data = dataMembers;
    }
    *document = members;
}

// Leaves the request unchanged and sets no refusal when one of the levels is missing or of another
// type. Otherwise the copies are stored back from the innermost outwards, since a change to one
// alone would not reach `request`.
void normaliseEntries(QVariantMap &request, QString &refusal)
{
    auto document = request.find(QStringLiteral("document"));
    if (document == request.end() || document->userType() != QMetaType::QVariantMap)
        return;
    QVariantMap members = document->toMap();
    auto data = members.find(QStringLiteral("data"));
    if (data == members.end() || data->userType() != QMetaType::QVariantMap)
        return;
    QVariantMap dataMembers = data->toMap();
    auto fiscprops = dataMembers.find(QStringLiteral("fiscprops"));
    if (fiscprops == dataMembers.end() || fiscprops->userType() != QMetaType::QVariantList)
        return;
    QVariantList list = fiscprops->toList();
    // Depth counts from 0 at the top list and grows by one per nested list; entries() leaves lists
    // deeper than 32 as they are.
    entries(list, QStringLiteral("document.data.fiscprops"), refusal, 0);
    *fiscprops = list;
    *data = dataMembers;
    *document = members;
}

} // namespace RequestForm
