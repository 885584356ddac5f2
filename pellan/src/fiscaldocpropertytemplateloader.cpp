/*
 * Builds property objects from the rows of the tag table. init() reads the rows into _templates;
 * build() turns one row into a property, asking operator[] for the children of a structure;
 * prototype() keeps the result in _prototypes, and operator[] and forParsing() hand out copies of
 * it. Custom tags bypass both the table and the kept prototypes. The two hashes are shared by all
 * loader objects and guarded by one mutex.
 */
#include "fiscaldocpropertytemplateloader.h"

#include "fiscaldoccomplexproperty.h"
#include "fiscaldocproperty.h"
#include "logger/logadaptors.h"
#include "requestvalue.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutexLocker>
#include <QtDebug>

namespace pellan {

const QString FiscalDocPropertyTemplateLoader::TEMPLATES_FILE = QStringLiteral(":/frdocprops.json");
// Not recursive, so a method holding it must not call get(), prototype() or init(), which lock it
// themselves.
QMutex FiscalDocPropertyTemplateLoader::_templatesMutex;
QHash<quint16, QVariantMap> FiscalDocPropertyTemplateLoader::_templates;
QHash<quint16, QSharedPointer<const FiscalDocPropertyBase>> FiscalDocPropertyTemplateLoader::_prototypes;

FiscalDocPropertyTemplateLoader::FiscalDocPropertyTemplateLoader()
{
    init();
}

FiscalDocPropertyTemplateLoader::~FiscalDocPropertyTemplateLoader() = default;

void FiscalDocPropertyTemplateLoader::init()
{
    // Held for the whole load, so a second thread waits here and then finds the table filled
    // instead of reading it half loaded.
    QMutexLocker locker(&_templatesMutex);
    if (!_templates.isEmpty())
        return;
    QFile file(TEMPLATES_FILE);
    if (!file.open(QIODevice::ReadOnly)) {
        // The table stays empty after this failure, so the next loader constructed tries again.
        qCritical().noquote() << "Cannot open the tag template table" << TEMPLATES_FILE
                              << ":" << file.errorString();
        return;
    }
    while (!file.atEnd()) {
        const QByteArray line = file.readLine();
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        // A malformed line costs only its own row; loading goes on with the next line.
        if (error.error != QJsonParseError::NoError) {
            qCritical().noquote() << error.errorString() << error.offset << QString::fromUtf8(line);
            continue;
        }
        const QVariantMap row = doc.toVariant().toMap();
        if (!row.contains(QStringLiteral("tag"))) {
            qCritical().noquote() << "NO TAG" << logtab << QString::fromUtf8(line);
            continue;
        }
        // A row holding nothing but "tag" is ignored, so its tag behaves like one absent from the
        // table. A later row for the same tag replaces the earlier one.
        if (row.size() > 1)
            _templates.insert(static_cast<quint16>(row.value(QStringLiteral("tag")).toUInt()), row);
    }
    file.close();
}

QVariantMap FiscalDocPropertyTemplateLoader::get(ushort tag) const
{
    QMutexLocker locker(&_templatesMutex);
    return _templates.value(tag);
}

QSharedPointer<FiscalDocPropertyBase> FiscalDocPropertyTemplateLoader::operator[](PropertyTag tag) const
{
    return operator[](static_cast<ushort>(tag));
}

QSharedPointer<const FiscalDocPropertyBase> FiscalDocPropertyTemplateLoader::prototype(ushort tag) const
{
    {
        // The lock ends with this block because build() takes the same mutex through get(), and
        // again for each child that is not custom; holding it across that call would deadlock.
        QMutexLocker locker(&_templatesMutex);
        const QSharedPointer<const FiscalDocPropertyBase> kept = _prototypes.value(tag);
        if (!kept.isNull())
            return kept;
    }
    const QSharedPointer<FiscalDocPropertyBase> made = build(tag);
    if (made.isNull())
        return made;
    // Two threads may both have built this tag by now. The later insert replaces the earlier one,
    // which stays alive through the pointer its thread holds.
    QMutexLocker locker(&_templatesMutex);
    // The table never changes once it holds rows; an empty one may still
    // be loaded later, so nothing made from it is kept.
    if (!_templates.isEmpty())
        _prototypes.insert(tag, made);
    return made;
}

QSharedPointer<FiscalDocPropertyBase> FiscalDocPropertyTemplateLoader::operator[](ushort tag) const
{
    if (isCustomTag(tag))
        return customProperty(tag);
    const QSharedPointer<const FiscalDocPropertyBase> made = prototype(tag);
    // The kept prototype must stay untouched, so callers get a clone they can fill.
    return made.isNull() ? QSharedPointer<FiscalDocPropertyBase>() : made->clone();
}

QSharedPointer<FiscalDocPropertyBase> FiscalDocPropertyTemplateLoader::forParsing(ushort tag) const
{
    if (isCustomTag(tag))
        return customProperty(tag);
    const QSharedPointer<const FiscalDocPropertyBase> made = prototype(tag);
    return made.isNull() ? QSharedPointer<FiscalDocPropertyBase>() : made->cloneForParsing();
}

// A property made straight from the table, children included.
QSharedPointer<FiscalDocPropertyBase> FiscalDocPropertyTemplateLoader::build(ushort tag) const
{
    // An unknown tag yields an empty row and so takes the scalar branch below.
    const QVariantMap row = get(tag);
    const QVariantList itemTags = row.value(QStringLiteral("items")).toList();
    if (itemTags.isEmpty()) {
        QSharedPointer<FiscalDocPropertyBase> property = QSharedPointer<FiscalDocProperty>::create();
        property->setMap(row);
        return property;
    }
    QSharedPointer<FiscalDocComplexProperty> structure = QSharedPointer<FiscalDocComplexProperty>::create();
    structure->setMap(row);
    QList<QSharedPointer<FiscalDocPropertyBase>> children;
    children.reserve(itemTags.size());
    for (const QVariant &itemTag : itemTags) {
        // Recurses for nested structures and gives this one its own copies of the children. The
        // recursion ends at tags without "items", so a tag must not appear among its own
        // descendants in the table.
        const QSharedPointer<FiscalDocPropertyBase> child =
                operator[](static_cast<ushort>(itemTag.toUInt()));
        if (child.isNull())
            return QSharedPointer<FiscalDocPropertyBase>();
        children << child;
    }
    structure->setItems(children);
    return structure;
}

QSharedPointer<FiscalDocPropertyBase> FiscalDocPropertyTemplateLoader::customProperty(ushort tag) const
{
    QSharedPointer<FiscalDocPropertyBase> property = QSharedPointer<FiscalDocProperty>::create();
    // Needed because a new property starts as Bool; the other attributes keep their constructor
    // defaults, such as no padding.
    property->setPropertyType(String);
    property->setTag(static_cast<quint16>(tag));
    return property;
}

QSharedPointer<FiscalDocPropertyBase> FiscalDocPropertyTemplateLoader::parseMap(const QVariantMap &map)
{
    quint16 tag = 0;
    if (!requestTag(map.value(QStringLiteral("tag")), &tag))
        return QSharedPointer<FiscalDocPropertyBase>();
    QSharedPointer<FiscalDocPropertyBase> property = operator[](tag);
    // The property is returned whatever its own parseMap() reports, so a non-null result does not
    // prove that the value was read.
    if (!property.isNull())
        property->parseMap(map);
    return property;
}

} // namespace pellan
