/*
 * Holds an answer against the written records by serializing both through record() and comparing
 * bytes. The constructor files each non-null record under its tag; differences() then parses the
 * answer's comparable entries into properties and matches them by tag and position.
 */
#include "processing/answercheck.h"

#include "fiscaldocpropertytemplateloader.h"

#include <QHash>

namespace {

QByteArray record(const pellan::PFiscalDocPropertyBase& property)
{
    return property ? property->serialize(QDataStream::LittleEndian, true) : QByteArray();
}

// An answer entry without the print requisites (tags from 3000) that a
// structure carries in the answer but not in the storage.
QVariantMap storageForm(QVariantMap entry)
{
    // The entry is a by-value copy, so the caller's answer stays intact; the recursion below
    // filters nested structures too.
    const auto children = entry.find(QStringLiteral("fiscprops"));
    if (children == entry.end())
        return entry;
    QVariantList kept;
    for (const QVariant& child : children->toList()) {
        const QVariantMap map = child.toMap();
        if (map.value(QStringLiteral("tag")).toUInt() < 3000)
            kept.append(storageForm(map));
    }
    *children = kept;
    return entry;
}

} // namespace

WrittenRecords::WrittenRecords(const QList<pellan::PFiscalDocPropertyBase>& written)
{
    // QMultiMap::values() gives the newest first: insert backwards so that
    // values() lists the records in writing order.
    for (int i = written.size() - 1; i >= 0; --i)
        if (written.at(i))
            m_records.insert(written.at(i)->tag(), record(written.at(i)));
}

QList<quint16> WrittenRecords::differences(const QVariantMap& answer) const
{
    QList<quint16> differing;
    pellan::FiscalDocPropertyTemplateLoader loader;
    QHash<quint16, int> seen;
    const QVariantList entries = answer.value(QStringLiteral("fiscprops")).toList();
    for (const QVariant& value : entries) {
        const QVariantMap entry = value.toMap();
        const quint16 tag = quint16(entry.value(QStringLiteral("tag")).toUInt());
        // A tag with no written record is skipped, not reported.
        if (tag >= 3000 || !m_records.contains(tag))
            continue;
        // Repeated tags pair up by order: the answer's second 1059 gets index 1 and meets the
        // second 1059 written.
        const int index = seen[tag]++;
        const QList<QByteArray> written = m_records.values(tag);
        pellan::PFiscalDocPropertyBase property = loader[tag];
        if (!property || property->tag() != tag || property->propertyType() == pellan::UnixTime)
            continue;
        // A surplus entry or one that fails to parse counts as differing. The index test must come
        // first, since at() needs a valid index. A tag is listed once per differing entry, so it
        // can repeat.
        if (index >= written.size() || !property->parseMap(storageForm(entry)) || record(property) != written.at(index))
            differing.append(tag);
    }
    return differing;
}
