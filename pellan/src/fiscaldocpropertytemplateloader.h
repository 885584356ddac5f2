#pragma once

#include "fiscaldocpropertybase.h"

#include <QHash>
#include <QMutex>

namespace pellan {

/// The tag template table (the resource ":/frdocprops.json", one JSON object
/// per line) and the factory of properties. The table is process-wide and
/// loaded once; a loader object holds no state, so callers create one on the
/// stack wherever they need properties.
class PELLAN_EXPORT FiscalDocPropertyTemplateLoader
{
public:
    FiscalDocPropertyTemplateLoader();
    ~FiscalDocPropertyTemplateLoader();

    /// Loads the table when it is still empty.
    static void init();

    /// A copy of the tag's template row, or an empty map.
    QVariantMap get(ushort tag) const;

    /// A new property for the tag: custom text property for 40001-41000, a
    /// structure for a row with "items", else a scalar property. A tag without
    /// a typed row gives a scalar property with tag 0 and type 0; callers
    /// compare tag() with the tag they asked for.
    QSharedPointer<FiscalDocPropertyBase> operator[](ushort tag) const;
    QSharedPointer<FiscalDocPropertyBase> operator[](PropertyTag tag) const;

    /// As operator[], for a property that parseMap() fills at once and that
    /// is dropped when that fails (see FiscalDocPropertyBase::cloneForParsing).
    QSharedPointer<FiscalDocPropertyBase> forParsing(ushort tag) const;

    /// A new text property with the given tag and no template.
    QSharedPointer<FiscalDocPropertyBase> customProperty(ushort tag) const;

    /// A new property made from {"tag", "value"} or {"tag", "fiscprops"};
    /// null when the map has no "tag".
    QSharedPointer<FiscalDocPropertyBase> parseMap(const QVariantMap &map);

    static const QString TEMPLATES_FILE;

private:
    QSharedPointer<FiscalDocPropertyBase> build(ushort tag) const;
    /// The untouched property of a tag that is not custom; null without one.
    QSharedPointer<const FiscalDocPropertyBase> prototype(ushort tag) const;

    static QHash<quint16, QVariantMap> _templates;
    /// One untouched property per tag, made from the loaded table; the
    /// factory hands out deep copies of it. Guarded by _templatesMutex.
    static QHash<quint16, QSharedPointer<const FiscalDocPropertyBase>> _prototypes;
    static QMutex _templatesMutex;
};

} // namespace pellan
