/*
 * Sums up a fiscal document as fields that can be compared, built from its properties by of() or
 * from the store's JSON by ofStored(). A register's note keeps such a summary through write() and
 * gives it back through read(). differences() sets two summaries side by side and names what
 * disagrees. Fields start at a value meaning not known, which the comparison passes over, so
 * leaving a sum unset and setting it to zero are two different things.
 */
#include "processing/documentcontent.h"

#include "fiscaldoccomplexproperty.h"
#include "fiscaldocpropertybase.h"
#include "fiscaldocpropertytemplateloader.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QJsonArray>

#include <algorithm>
#include <iterator>

// The order is shared with payments[], paymentName() and the "payments" array in the note, all
// matched by position: reordering it makes sums already noted read back under other tags.
const quint16 DocumentContent::kPaymentTags[DocumentContent::kPayments] = {1031, 1081, 1215, 1216, 1217};

namespace {

// Decides which half of the summary is filled: payments and items for these types, carried tags
// for the others.
bool isReceipt(quint16 type)
{
    return type == 3 || type == 4 || type == 31 || type == 41;
}

// What a shift document or a fiscalisation carries of its request as the
// register sends it, kept by the storage as sent: the cashier's name and
// INN. (The taxpayer's INN and registration number of a fiscalisation are
// the storage's own, from its completing command, in a form of its own.)
constexpr quint16 kCarriedTags[] = {1021, 1203};

// A carried tag's text as a read of the archive gives it back: the value
// written as the storage keeps it and read again, so that a name the
// storage's code page cannot hold compares as the archive shows it.
QString carriedText(const pellan::FiscalDocPropertyBase& p)
{
    const QByteArray tlv = p.serialize(QDataStream::LittleEndian, true);
    const QSharedPointer<pellan::FiscalDocPropertyBase> again = pellan::FiscalDocPropertyTemplateLoader()[p.tag()];
    // The bytes after the first two are parsed, as the loader has already made the property for
    // this tag.
    QByteArray rest = tlv.mid(2);
    QDataStream in(&rest, QIODevice::ReadOnly);
    in.setByteOrder(QDataStream::LittleEndian);
    // If the value cannot be read back, the hex of its bytes stands in, so equal values still
    // compare equal and different ones still differ.
    if (!again || again->tag() != p.tag() || !again->parse(in, 0))
        return QString::fromLatin1(tlv.toHex());
    return again->value().toString().trimmed();
}

const char* paymentName(int i)
{
    static const char* const names[DocumentContent::kPayments] = {"cash", "electronic", "prepayment", "credit",
                                                                  "other consideration"};
    return names[i];
}

// An item's name, price, quantity and sum, as tag and value bytes: the
// same whether the item is the one sent or the one read back. Written into
// one stream for the whole document, hashed once.
constexpr quint16 kItemTags[] = {1030, 1079, 1023, 1043};

void addItem(QDataStream& out, const pellan::FiscalDocPropertyBase& item)
{
    const auto* complex = dynamic_cast<const pellan::FiscalDocComplexProperty*>(&item);
    // A property that is not complex has no parts to pick from and goes into the digest whole.
    if (!complex) {
        item.serialize(out);
    } else {
        // Parts are written in the order the item holds them and absent ones are skipped, so the
        // order counts in the digest too.
        for (const QSharedPointer<pellan::FiscalDocPropertyBase>& p : complex->items()) {
            if (!p || std::find(std::begin(kItemTags), std::end(kItemTags), p->tag()) == std::end(kItemTags))
                continue;
            out << p->tag();
            p->serialize(out);
        }
    }
    // Zero is none of kItemTags, so it marks the item's end: a quantity moved from one item to the
    // next changes the digest.
    out << quint16(0);
}

} // namespace

DocumentContent DocumentContent::of(quint16 type,
                                    const QList<QSharedPointer<pellan::FiscalDocPropertyBase>>& properties)
{
    DocumentContent c;
    c.type = type;
    c.whole = true;
    const bool receipt = isReceipt(type);
    QByteArray items;
    QDataStream out(&items, QIODevice::WriteOnly);
    // The digest is taken over these bytes, so another byte order would stop it matching digests
    // already kept in notes.
    out.setByteOrder(QDataStream::LittleEndian);
    // Zero rather than -1 lets a missing payment count: cash of 50000 on one side and none on the
    // other is reported as a difference.
    if (receipt) {
        c.items = 0;
        for (qint64& payment : c.payments)
            payment = 0;
    }
    for (const QSharedPointer<pellan::FiscalDocPropertyBase>& p : properties) {
        if (!p)
            continue;
        const quint16 tag = p->tag();
        if (tag == 1054)
            c.operation = quint8(p->value().toUInt());
        else if (tag == 1020)
            c.total = p->value().toLongLong();
        if (receipt) {
            if (tag == 1059) {
                ++c.items;
                addItem(out, *p);
            }
            for (int i = 0; i < kPayments; ++i)
                if (tag == kPaymentTags[i])
                    c.payments[i] = p->value().toLongLong();
        } else if (std::find(std::begin(kCarriedTags), std::end(kCarriedTags), tag) != std::end(kCarriedTags)
                   && !c.carried.contains(tag)) {
            // The first property with a carried tag wins, whereas a repeated payment tag above
            // keeps its last value.
            c.carried.insert(tag, carriedText(*p));
        }
    }
    // Half of the SHA-256 is kept, 16 bytes as 32 hex digits. A receipt without items gets the
    // digest of no bytes, which is not an empty text and so counts as known.
    if (receipt)
        c.itemsDigest = QString::fromLatin1(QCryptographicHash::hash(items, QCryptographicHash::Sha256).left(16).toHex());
    return c;
}

namespace {

// A value of the store's form as text: a whole number without decimals.
QString storedText(const QJsonValue& v)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        // 100.0 becomes "100" and 1.5 stays "1.5"; 17 digits tell any two doubles apart, so 0.1
        // becomes "0.10000000000000001".
        return d == double(qint64(d)) ? QString::number(qint64(d)) : QString::number(d, 'g', 17);
    }
    return v.toString().trimmed();
}

// An absent value, or text that is not a whole number, gives 0.
qint64 storedNumber(const QJsonValue& v)
{
    return v.isDouble() ? qint64(v.toDouble()) : v.toString().trimmed().toLongLong();
}

} // namespace

DocumentContent DocumentContent::ofStored(quint16 type, const QJsonObject& document)
{
    DocumentContent c;
    c.type = type;
    c.whole = true;
    if (document.contains(QStringLiteral("t1054")))
        c.operation = quint8(storedNumber(document.value(QStringLiteral("t1054"))));
    // Without this check an absent total would become 0, a known value, and be compared.
    if (document.contains(QStringLiteral("t1020")))
        c.total = storedNumber(document.value(QStringLiteral("t1020")));
    // Other types end here with no carried tags, so differences() compares none for them.
    if (!isReceipt(type))
        return c;
    for (int i = 0; i < kPayments; ++i)
        c.payments[i] = storedNumber(document.value(QStringLiteral("t%1").arg(kPaymentTags[i])));
    // Items may come as a list under "tl1059" or as one object under "t1059"; both are counted,
    // the single one last.
    QJsonArray items = document.value(QStringLiteral("tl1059")).toArray();
    if (document.value(QStringLiteral("t1059")).isObject())
        items.append(document.value(QStringLiteral("t1059")));
    QByteArray text;
    for (const QJsonValue& item : qAsConst(items)) {
        const QJsonObject o = item.toObject();
        // Fields go in the order of kItemTags, absent ones blank. Tea at 5000, quantity 2, gives
        // 1030=Tea, 1079=5000, 1023=2, 1043=10000, each closed by 0x1F and the item by 0x1E.
        for (const quint16 tag : kItemTags)
            text += QByteArray::number(tag) + '=' + storedText(o.value(QStringLiteral("t%1").arg(tag))).toUtf8() + '\x1f';
        text += '\x1e';
    }
    c.items = items.size();
    c.itemsDigest = QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).left(16).toHex());
    return c;
}

QStringList DocumentContent::differences(const DocumentContent& archived) const
{
    QStringList differs;
    const DocumentContent& a = archived;
    if (type && a.type && type != a.type)
        differs << QStringLiteral("document type %1, the request's %2").arg(a.type).arg(type);
    if (operation && a.operation && operation != a.operation)
        differs << QStringLiteral("operation %1, the request's %2").arg(a.operation).arg(operation);
    // Zero is a real total, so only a negative one is passed over, unlike type and operation,
    // where zero means not known.
    if (total >= 0 && a.total >= 0 && total != a.total)
        differs << QStringLiteral("total %1, the request's %2").arg(a.total).arg(total);
    for (int i = 0; i < kPayments; ++i)
        if (payments[i] >= 0 && a.payments[i] >= 0 && payments[i] != a.payments[i])
            differs << QStringLiteral("%1 sum (%2) %3, the request's %4")
                               .arg(QLatin1String(paymentName(i)))
                               .arg(kPaymentTags[i])
                               .arg(a.payments[i])
                               .arg(payments[i]);
    // Differing counts make the digests differ as well, so only the count is reported then.
    if (items >= 0 && a.items >= 0 && items != a.items)
        differs << QStringLiteral("%1 items, the request's %2").arg(a.items).arg(items);
    else if (!itemsDigest.isEmpty() && !a.itemsDigest.isEmpty() && itemsDigest != a.itemsDigest)
        differs << QStringLiteral("other items (name, price, quantity or sum)");
    for (auto it = carried.cbegin(); it != carried.cend(); ++it) {
        const auto there = a.carried.constFind(it.key());
        if (there != a.carried.cend() && there.value() != it.value())
            differs << QStringLiteral("tag %1 \"%2\", the request's \"%3\"").arg(it.key()).arg(there.value(), it.value());
    }
    return differs;
}

void DocumentContent::write(QJsonObject& note) const
{
    // An operation without a total is not written, and read() gives it back as not known.
    if (total >= 0)
        note.insert(QStringLiteral("content"), QJsonArray{int(operation), double(total)});
    if (!whole)
        return;
    QJsonObject holds;
    holds.insert(QStringLiteral("type"), int(type));
    // A known item count marks a receipt; payments, count and digest are written together, as
    // read() expects them.
    if (items >= 0) {
        QJsonArray sums;
        for (const qint64 p : payments)
            sums.append(double(p));
        holds.insert(QStringLiteral("payments"), sums);
        holds.insert(QStringLiteral("items"), items);
        holds.insert(QStringLiteral("itemsDigest"), itemsDigest);
    }
    QJsonObject tags;
    for (auto it = carried.cbegin(); it != carried.cend(); ++it)
        tags.insert(QString::number(it.key()), it.value());
    if (!tags.isEmpty())
        holds.insert(QStringLiteral("tags"), tags);
    note.insert(QStringLiteral("holds"), holds);
}

DocumentContent DocumentContent::read(const QJsonObject& note)
{
    DocumentContent c;
    const QJsonArray content = note.value(QStringLiteral("content")).toArray();
    // A total that is missing or not a number reads as -1, and the pair is then ignored.
    if (content.size() == 2 && content.at(1).toDouble(-1) >= 0) {
        c.operation = quint8(content.at(0).toInt());
        c.total = qint64(content.at(1).toDouble());
    }
    const QJsonValue held = note.value(QStringLiteral("holds"));
    if (!held.isObject())
        return c;
    const QJsonObject holds = held.toObject();
    c.whole = true;
    c.type = quint16(holds.value(QStringLiteral("type")).toInt());
    const QJsonArray sums = holds.value(QStringLiteral("payments")).toArray();
    const int items = holds.value(QStringLiteral("items")).toInt(-1);
    // Payments, count and digest are taken together or not at all, so an incomplete record leaves
    // them not known instead of half compared.
    if (sums.size() == kPayments && items >= 0) {
        for (int i = 0; i < kPayments; ++i)
            c.payments[i] = qint64(sums.at(i).toDouble(-1));
        c.items = items;
        c.itemsDigest = holds.value(QStringLiteral("itemsDigest")).toString();
    }
    const QJsonObject tags = holds.value(QStringLiteral("tags")).toObject();
    for (auto it = tags.constBegin(); it != tags.constEnd(); ++it) {
        const int tag = it.key().toInt();
        // The range is checked before narrowing to 16 bits: 66557 would otherwise wrap to 1021 and
        // pass for the cashier's tag. A key that is not a number gives 0 and is dropped.
        if (tag > 0 && tag <= 0xFFFF && it.value().isString())
            c.carried.insert(quint16(tag), it.value().toString());
    }
    return c;
}
