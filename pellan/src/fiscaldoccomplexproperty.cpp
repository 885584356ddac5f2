#include "fiscaldoccomplexproperty.h"

#include "fiscaldocproperty.h"
#include "fiscaldocpropertytemplateloader.h"
#include "logger/logadaptors.h"
#include "numbers/fixnumber.h"
#include "requestvalue.h"

#include <QDateTime>
#include <QMultiMap>
#include <QSet>
#include <QVector>
#include <QtDebug>

#include <algorithm>

namespace pellan {

namespace {

constexpr int MAX_RECORD_LENGTH = 0xFFFF;

// Structures of the template table nest at most three deep (totals > 1133 >
// 1145). A forged record nesting one structure in itself thousands of times
// would otherwise exhaust the stack of the parsing thread.
constexpr int MAX_NESTING = 8;
thread_local int parseNesting = 0;

struct NestingGuard
{
    NestingGuard() { ++parseNesting; }
    ~NestingGuard() { --parseNesting; }
    NestingGuard(const NestingGuard &) = delete;
    NestingGuard &operator=(const NestingGuard &) = delete;
};

// Tags without a typed template row that a stored document may carry inside
// a structure; they are skipped with a warning instead of failing the parse.
const QSet<quint16> &skippableTags()
{
    static const QSet<quint16> tags { 1045, 1067, 1069, 1071, 1080, 1082, 1083, 1112, 1119 };
    return tags;
}

QString valueText(const QSharedPointer<FiscalDocPropertyBase> &property)
{
    return property.isNull() ? QString() : property->value().toString();
}

void removeTrailingEmptyLine(QStringList &lines)
{
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
}

} // namespace

FiscalDocComplexProperty::FiscalDocComplexProperty()
    : m_bsoCashbox(false)
{
}

FiscalDocComplexProperty::~FiscalDocComplexProperty() = default;

QList<QSharedPointer<FiscalDocPropertyBase>> FiscalDocComplexProperty::items() const
{
    return m_items;
}

void FiscalDocComplexProperty::setItems(const QList<QSharedPointer<FiscalDocPropertyBase>> &items)
{
    m_items = items;
}

bool FiscalDocComplexProperty::bsoCashbox() const
{
    return m_bsoCashbox;
}

void FiscalDocComplexProperty::setBsoCashbox(bool bsoCashbox)
{
    m_bsoCashbox = bsoCashbox;
}

// ---------------------------------------------------------------- binary form

bool FiscalDocComplexProperty::serialize(QDataStream &out) const
{
    if (m_items.isEmpty())
        return false;
    QByteArray content;
    // Room for a usual structure at once, rather than growing it per record.
    content.reserve(512);
    QDataStream stream(&content, QIODevice::WriteOnly);
    stream.setByteOrder(out.byteOrder());
    for (const auto &child : m_items) {
        if (child.isNull())
            return false;
        stream << child->tag();
        if (!child->serialize(stream))
            return false;
    }
    if (content.size() > MAX_RECORD_LENGTH)
        return false;
    out << static_cast<quint16>(content.size());
    out.writeRawData(content.constData(), content.size());
    return out.status() == QDataStream::Ok;
}

bool FiscalDocComplexProperty::parse(QDataStream &in, qint64 utcOffset)
{
    m_items.clear();
    quint16 length = 0;
    in >> length;
    if (in.status() != QDataStream::Ok)
        return false;
    QByteArray content(length, '\0');
    if (length > 0 && in.readRawData(content.data(), length) != length) {
        in.setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    const NestingGuard nesting;
    if (parseNesting > MAX_NESTING) {
        qWarning().noquote() << "Tag" << m_tag << "structure nested deeper than" << MAX_NESTING << "levels";
        return false;
    }
    QDataStream stream(content);
    stream.setByteOrder(in.byteOrder());
    FiscalDocPropertyTemplateLoader loader;
    while (!stream.atEnd()) {
        quint16 childTag = 0;
        stream >> childTag;
        if (stream.status() != QDataStream::Ok)
            return false; // a lone byte where a tag should start
        QSharedPointer<FiscalDocPropertyBase> child = loader[childTag];
        if ((child.isNull() || child->tag() != childTag) && skippableTags().contains(childTag)) {
            quint16 skipLength = 0;
            stream >> skipLength;
            QByteArray skipped(skipLength, '\0');
            if (stream.status() != QDataStream::Ok
                    || (skipLength > 0 && stream.readRawData(skipped.data(), skipLength) != skipLength))
                return false;
            qWarning() << logbinary(skipped, "UTF-8");
            continue;
        }
        if (child.isNull())
            return false;
        if (child->tag() != childTag) {
            qWarning().noquote() << "Tag" << childTag << "inside structure" << m_tag
                                 << "has no template row; the structure is refused";
            return false;
        }
        if (!child->parse(stream, utcOffset))
            return false;
        m_items << child;
    }
    return !m_items.isEmpty();
}

// ------------------------------------------------------------------ map forms

QSharedPointer<FiscalDocPropertyBase> FiscalDocComplexProperty::clone() const
{
    QSharedPointer<FiscalDocComplexProperty> copy = QSharedPointer<FiscalDocComplexProperty>::create();
    QSharedPointer<FiscalDocPropertyBase> base = copy;
    copyTo(base);
    QList<QSharedPointer<FiscalDocPropertyBase>> children;
    children.reserve(m_items.size());
    for (const auto &child : m_items) {
        if (!child.isNull())
            children << child->clone();
    }
    copy->m_items = children;
    copy->m_bsoCashbox = m_bsoCashbox;
    return base;
}

QSharedPointer<FiscalDocPropertyBase> FiscalDocComplexProperty::cloneForParsing() const
{
    QSharedPointer<FiscalDocComplexProperty> copy = QSharedPointer<FiscalDocComplexProperty>::create();
    QSharedPointer<FiscalDocPropertyBase> base = copy;
    copyTo(base);
    copy->m_items = m_items;
    copy->m_bsoCashbox = m_bsoCashbox;
    return base;
}

QPair<QString, QVariant> FiscalDocComplexProperty::toTaggedMap() const
{
    QMultiMap<QString, QVariant> pairs;
    for (const auto &child : m_items) {
        if (child.isNull())
            continue;
        const QPair<QString, QVariant> pair = child->toTaggedMap();
        pairs.insert(pair.first, pair.second); // a later pair stands before earlier ones
    }
    QVariantMap map;
    const QStringList keys = pairs.uniqueKeys();
    for (const QString &key : keys) {
        const QList<QVariant> values = pairs.values(key);
        if (values.size() == 1) {
            map.insert(key, values.first());
        } else {
            QString listKey = key;
            listKey.replace(0, 1, QStringLiteral("tl"));
            map.insert(listKey, QVariantList(values));
        }
    }
    return qMakePair(QStringLiteral("t%1").arg(m_tag), QVariant(map));
}

QVariantMap FiscalDocComplexProperty::toBeutyMap(bool withCaption) const
{
    if (m_tag == 1194)
        processSummaryRegisters();
    QVariantMap map = FiscalDocPropertyBase::toBeutyMap(withCaption);
    QVariantList children;
    for (const auto &child : m_items) {
        if (!child.isNull())
            children << child->toBeutyMap(withCaption);
    }
    map.insert(QStringLiteral("fiscprops"), children);
    return map;
}

bool FiscalDocComplexProperty::parseMap(const QVariantMap &map)
{
    const auto it = map.constFind(QStringLiteral("fiscprops"));
    if (it == map.constEnd())
        return false;
    const QVariantList entries = it.value().toList();
    // The entries with a tag, in their order; a structure holds a handful,
    // so a scan per template item costs less than a map of them.
    struct Entry
    {
        quint16 tag;
        QVariantMap map;
        bool taken;
    };
    QVector<Entry> tagged;
    tagged.reserve(entries.size());
    for (const QVariant &value : entries) {
        QVariantMap entry = value.toMap();
        const auto tag = entry.constFind(QStringLiteral("tag"));
        quint16 number = 0;
        if (tag != entry.constEnd() && requestTag(tag.value(), &number))
            tagged.append({number, std::move(entry), false});
    }

    // Children in template order, the entries of one tag in their order.
    QList<QSharedPointer<FiscalDocPropertyBase>> children;
    for (const auto &templateChild : qAsConst(m_items)) {
        if (templateChild.isNull())
            continue;
        const quint16 childTag = templateChild->tag();
        for (Entry &entry : tagged) {
            if (entry.taken || entry.tag != childTag)
                continue;
            // The items stay untouched templates (they may be shared, see
            // cloneForParsing): each entry fills a copy of its own.
            QSharedPointer<FiscalDocPropertyBase> copy = templateChild->clone();
            if (copy.isNull() || !copy->parseMap(entry.map))
                return false;
            children << copy;
            entry.taken = true;
        }
    }

    // The entries no template item takes, by tag: only custom ones are kept.
    QVector<const Entry *> left;
    for (const Entry &entry : qAsConst(tagged)) {
        if (!entry.taken)
            left.append(&entry);
    }
    if (!left.isEmpty()) {
        std::stable_sort(left.begin(), left.end(), [](const Entry *a, const Entry *b) { return a->tag < b->tag; });
        FiscalDocPropertyTemplateLoader loader;
        for (const Entry *entry : qAsConst(left)) {
            qWarning() << entry->tag << logvariant(entry->map);
            if (!isCustomTag(entry->tag))
                continue;
            QSharedPointer<FiscalDocPropertyBase> custom = loader[entry->tag];
            if (!custom.isNull() && custom->parseMap(entry->map))
                children << custom;
        }
    }
    m_items = children;
    return true;
}

// ------------------------------------------------------------------- printing

void FiscalDocComplexProperty::processSummaryRegisters() const
{
    const int bso = m_bsoCashbox ? 1 : 0;
    auto adjustSection = [bso](const QSharedPointer<FiscalDocComplexProperty> &section, int index,
                               bool correction) {
        for (const auto &p : section->m_items) {
            if (p.isNull())
                continue;
            int idx = index;
            const quint16 t = p->tag();
            if (correction && (t == 1136 || t == 1138 || t == 1218 || t == 1219 || t == 1220 || t == 1201))
                idx = 2 * index;
            if (bso && t == 1135)
                idx += 4;
            p->setCaptIdx(idx);
            if (p->captions().isEmpty()) {
                QStringList eight;
                for (int i = 0; i < 8; ++i)
                    eight << QString::number(t);
                p->setCaptions(eight);
            }
        }
    };

    for (const auto &c : m_items) {
        if (c.isNull())
            continue;
        const auto structure = c.dynamicCast<FiscalDocComplexProperty>();
        if (c->tag() == 1134) {
            c->setCaptIdx(bso);
        } else if (c->tag() == 1133 && structure) {
            for (const auto &g : structure->m_items) {
                if (g.isNull())
                    continue;
                if (g->tag() == 1144) {
                    g->setCaptIdx(bso);
                } else if (g->tag() > 1144) {
                    const auto gs = g.dynamicCast<FiscalDocComplexProperty>();
                    if (gs)
                        adjustSection(gs, g->tag() - 1145, true);
                }
            }
        } else if (structure && c->tag() >= 1129) {
            adjustSection(structure, c->tag() - 1129, false);
        }
    }
}

QString FiscalDocComplexProperty::preparePrintString(int width) const
{
    if (m_tag == 1194)
        processSummaryRegisters();

    if (m_tag == 1084) {
        QList<QSharedPointer<FiscalDocPropertyBase>> nonNull;
        for (const auto &child : m_items) {
            if (!child.isNull())
                nonNull << child;
        }
        if (nonNull.size() == 2) {
            QString name;
            QString text;
            for (const auto &child : { nonNull.first(), nonNull.last() }) {
                if (child->tag() == 1085)
                    name = valueText(child);
                else
                    text = valueText(child);
            }
            if (name.trimmed().isEmpty() && text.trimmed().isEmpty())
                return QString();
            return QStringLiteral("%1\t%2").arg(name, text);
        }
    } else if (m_tag == 1059) {
        return formatCheckItem(width);
    } else if (m_tag == 1174) {
        QString basis;
        QString number;
        QString date;
        for (const auto &child : m_items) {
            if (child.isNull())
                continue;
            if (child->tag() == 1177)
                basis = valueText(child);
            else if (child->tag() == 1179)
                number = valueText(child);
            else if (child->tag() == 1178 && child->value().toDateTime().isValid())
                date = child->preparePrintString(width);
        }
        QStringList lines { number + QStringLiteral("\t") + date };
        if (!basis.isEmpty())
            lines << basis;
        return lines.join(QLatin1Char('\n'));
    }

    QStringList lines;
    for (const auto &child : m_items) {
        if (child.isNull())
            continue;
        lines << child->preparePrintString(width);
        removeTrailingEmptyLine(lines);
    }
    return lines.join(QLatin1Char('\n'));
}

QString FiscalDocComplexProperty::formatCheckItem(int width) const
{
    QStringList lines;
    if (m_captions.size() == 1)
        lines << QStringLiteral("\t") + m_captions.first();
    else if (m_captions.size() > 1 && m_captIdx >= 0 && m_captIdx < m_captions.size())
        lines << QStringLiteral("\t") + m_captions.at(m_captIdx);

    QString name;
    brass::FixNumber price(100);
    brass::FixNumber quantity(1000);
    brass::FixNumber total(100);
    QString unit;
    QString taxCaption;
    uint paymentMethod = 1;
    QString paymentText;
    QStringList supplierLines;
    QSharedPointer<FiscalDocPropertyBase> discount;
    QString freeText;
    QList<QSharedPointer<FiscalDocPropertyBase>> others;

    for (const auto &child : m_items) {
        if (child.isNull())
            continue;
        const QVariant v = child->value();
        switch (child->tag()) {
        case 1030: name = v.toString(); break;
        case 1079: price.setValue(v.toLongLong()); break;
        case 1023: quantity.setMap(v.toMap()); break;
        case 1043: total.setValue(v.toLongLong()); break;
        case 1197: unit = v.toString(); break;
        case 1199: {
            const uint r = v.toUInt() & 0xFF; // the rate is one byte in the record
            const QStringList caps = child->captions();
            taxCaption = (r >= 1 && r <= 5 && caps.size() > 4) ? caps.at(static_cast<int>(r) - 1) : QString();
            break;
        }
        case 1214:
            paymentMethod = v.toUInt() & 0xFF; // one byte in the record
            paymentText = child->preparePrintString(width).trimmed();
            break;
        case 1224: supplierLines = child->preparePrintString(width).split(QLatin1Char('\n')); break;
        case 3000:
        case 3001: discount = child; break;
        case 3005: freeText = v.toString(); break;
        case 1198:
        case 1200:
        case 3018: break;
        default: others << child; break;
        }
    }

    if (paymentMethod == 3) {
        name = paymentText;
        paymentText.clear();
    }

    const QString quantityText = stripZeroDecimals(quantity.toString());
    const QString amount = QStringLiteral("\t%1 x %2%3 = %4")
            .arg(price.toString(), quantityText,
                 unit.isEmpty() ? QString() : QStringLiteral(" %1").arg(unit), total.toString());

    QStringList words = name.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    words << amount;
    const QString joined = words.join(QLatin1Char(' '));
    if (joined.size() <= width) {
        lines << joined;
    } else {
        QString line;
        for (const QString &w : qAsConst(words)) {
            if (line.isEmpty())
                line = w;
            else if (line.size() + w.size() < width)
                line += QLatin1Char(' ') + w;
            else {
                lines << line;
                line = w;
            }
        }
        if (!line.isEmpty())
            lines << line;
    }

    if (discount)
        lines << discount->preparePrintString(width);
    lines << freeText.split(QLatin1Char('\n'));
    lines << supplierLines;
    for (const auto &other : qAsConst(others)) {
        lines << other->preparePrintString(width);
        removeTrailingEmptyLine(lines);
    }
    lines << paymentText + QStringLiteral("\t") + taxCaption;

    QStringList result;
    for (const QString &line : qAsConst(lines)) {
        if (!line.trimmed().isEmpty())
            result << line;
    }
    return result.join(QLatin1Char('\n'));
}

} // namespace pellan
