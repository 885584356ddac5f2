#pragma once

#include "fiscaldoccomplexproperty.h"

#include <QList>
#include <QMap>
#include <QString>

namespace pellan {

/// Gives the property the text as its value, or drops (nulls) the property
/// when the text is empty, so that nothing blank is written.
inline void setTextOrDrop(PFiscalDocPropertyBase &property, const QString &text)
{
    if (text.isEmpty())
        property.reset();
    else
        property->setValue(text);
}

/// Hands each item of a structured property to `take`; nothing for any other
/// property.
template <typename Take>
void forEachItem(const PFiscalDocPropertyBase &property, Take take)
{
    if (const auto complex = property.dynamicCast<FiscalDocComplexProperty>()) {
        const auto items = complex->items();
        for (const PFiscalDocPropertyBase &item : items)
            take(item);
    }
}

/// The items of a structured property that `fill` keeps: it fills each item
/// in place and drops (nulls) the ones it has no value for.
template <typename Fill>
QList<PFiscalDocPropertyBase> filledItems(const FiscalDocComplexProperty &complex, Fill fill)
{
    QList<PFiscalDocPropertyBase> kept;
    const auto items = complex.items();
    for (PFiscalDocPropertyBase item : items) {
        if (fill(item))
            kept.append(item);
    }
    return kept;
}

/// Leaves the structured property with the items `fill` keeps, or drops it
/// when none is kept.
template <typename Fill>
void fillItemsOrDrop(PFiscalDocPropertyBase &property, FiscalDocComplexProperty &complex, Fill fill)
{
    const QList<PFiscalDocPropertyBase> kept = filledItems(complex, fill);
    if (kept.isEmpty())
        property.reset();
    else
        complex.setItems(kept);
}

/// A copy of a map of custom requisites with each property cloned, so that
/// the copy shares no property with the original; null entries are dropped.
template <typename Key>
QMap<Key, PFiscalDocPropertyBase> clonedProperties(const QMap<Key, PFiscalDocPropertyBase> &from)
{
    QMap<Key, PFiscalDocPropertyBase> out;
    for (auto it = from.cbegin(); it != from.cend(); ++it) {
        if (it.value())
            out.insert(it.key(), it.value()->clone());
    }
    return out;
}

} // namespace pellan
