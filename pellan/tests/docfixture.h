/*
 * Supplies the document tests with a filled registration and with short ways to make and read
 * properties. prop and propertyMap build input from tags and values, while tagsOf, valueOf and
 * valuesOf reduce a result to lists and values that QCOMPARE can compare. Nothing is shared
 * between calls, so a test may spoil one field of its registration without affecting another test.
 */
#pragma once

// Shared fixture of the document tests: a registered shop and helpers that
// read a document's property map.

#include "fiscaldocpropertytemplateloader.h"
#include "regdata.h"

#include <QList>
#include <QVariant>

namespace docfixture {

// A valid registration: an ordinary shop with an operator, not an automat.
inline pellan::RegData shopRegistration(quint16 flags = 0)
{
    // Tests get an invalid record by changing one field of this one, for example by clearing the
    // user name, so the remaining fields should stay filled.
    pellan::RegData reg;
    reg.setUserName(QStringLiteral("ООО \"Ромашка\""));
    reg.setUserInn(QStringLiteral("7701234567"));
    reg.setRegNumeber(QStringLiteral("0000000001012345"));
    reg.setCashBoxSerial(QStringLiteral("00000000381001234567"));
    reg.setFsNumber(QStringLiteral("9287440300012345"));
    // With the default 0 no mode bit is set; 0x0002 makes the shop offline and 0x0004 an automat.
    reg.setCashboxFlags(flags);
    reg.setTaxes(0x01);
    reg.setAgentFlags(128);
    reg.setCashier(QStringLiteral("Иванова А.П."));
    reg.setCashierInn(QStringLiteral("500100732259"));
    reg.setPaymentAddress(QStringLiteral("г. Москва, ул. Тверская, д. 1"));
    reg.setPaymentPlace(QStringLiteral("Магазин"));
    reg.setOfdInn(QStringLiteral("7704358518"));
    reg.setOfdName(QStringLiteral("ОФД-Я"));
    reg.setFnsSite(QStringLiteral("www.nalog.gov.ru"));
    reg.setUserEMail(QStringLiteral("shop@example.ru"));
    return reg;
}

inline QList<int> tagsOf(const pellan::FDPropertyMap &map)
{
    QList<int> tags;
    // A tag stored more than once is listed once per entry, so comparing the lists also catches
    // duplicates.
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        tags << it.key();
    return tags;
}

inline QList<int> tagsOf(const QVariantList &props)
{
    QList<int> tags;
    // Keeps the order of the list, which lets a test check the printed sequence. An entry without
    // a tag shows up as 0.
    for (const QVariant &v : props)
        tags << v.toMap().value(QStringLiteral("tag")).toInt();
    return tags;
}

inline QVariant valueOf(const pellan::FDPropertyMap &map, quint16 tag)
{
    const pellan::PFiscalDocPropertyBase p = map.value(tag);
    // An absent tag gives an invalid QVariant, which toInt would turn into 0; test contains when
    // absence matters.
    return p ? p->value() : QVariant();
}

inline QList<QVariant> valuesOf(const pellan::FDPropertyMap &map, quint16 tag)
{
    QList<QVariant> values;
    // A null entry still takes a place, so the length equals the number of entries for the tag.
    for (const pellan::PFiscalDocPropertyBase &p : map.values(tag))
        values << (p ? p->value() : QVariant());
    return values;
}

inline pellan::PFiscalDocPropertyBase prop(quint16 tag, const QVariant &value)
{
    pellan::FiscalDocPropertyTemplateLoader loader;
    // The pointer is used without a test, so the loader must give a property for the tag.
    pellan::PFiscalDocPropertyBase p = loader[tag];
    p->setValue(value);
    return p;
}

inline pellan::FDPropertyMap propertyMap(const QList<QPair<quint16, QVariant>> &entries)
{
    pellan::FDPropertyMap map;
    for (const auto &e : entries)
        map.insert(e.first, prop(e.first, e.second));
    return map;
}

} // namespace docfixture
