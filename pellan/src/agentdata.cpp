/*
 * Moves agent requisites between an AgentData and fiscal document properties, keyed by tag number.
 * The switch in field() serves both directions, so reading and writing agree on where a tag is
 * kept. The structured tag 1223 is handled by recursion: its items go back one at a time through
 * the same method.
 */
#include "agentdata.h"

#include "phonenumber_p.h"
#include "propertyfill_p.h"

namespace pellan {

namespace {

bool isPhoneTag(quint16 tag)
{
    return tag == 1073 || tag == 1074 || tag == 1075;
}

} // namespace

bool AgentData::operator==(const AgentData &other) const
{
    return m_transferOperatorPhone == other.m_transferOperatorPhone
           && m_paymentAgengOperation == other.m_paymentAgengOperation
           && m_paymentAgengPhone == other.m_paymentAgengPhone
           && m_paymentOperatorPhone == other.m_paymentOperatorPhone
           && m_transferOperatorName == other.m_transferOperatorName
           && m_transferOperatorAddress == other.m_transferOperatorAddress
           && m_transferOperatorInn == other.m_transferOperatorInn;
}

QString *AgentData::field(quint16 tag)
{
    // The cast only removes the const added on this line; the object itself is non-const here.
    return const_cast<QString *>(static_cast<const AgentData *>(this)->field(tag));
}

const QString *AgentData::field(quint16 tag) const
{
    switch (tag) {
    case 1075: return &m_transferOperatorPhone;
    case 1044: return &m_paymentAgengOperation;
    case 1073: return &m_paymentAgengPhone;
    case 1074: return &m_paymentOperatorPhone;
    case 1026: return &m_transferOperatorName;
    case 1005: return &m_transferOperatorAddress;
    case 1016: return &m_transferOperatorInn;
    // Null tells the callers that the tag is none of the seven, and they go on to test for 1223.
    default: return nullptr;
    }
}

void AgentData::setProperty(const PFiscalDocPropertyBase &property)
{
    if (!property)
        return;
    const quint16 tag = property->tag();
    if (QString *target = field(tag)) {
        const QString text = property->value().toString();
        *target = isPhoneTag(tag) ? normalizedPhone(text) : text;
        return;
    }
    if (tag == 1223) {
        forEachItem(property, [this](const PFiscalDocPropertyBase &item) {
            // Testing field() first skips foreign items and keeps a nested 1223 from recursing.
            if (item && field(item->tag()))
                setProperty(item);
        });
    }
}

PFiscalDocPropertyBase AgentData::getProperty(PFiscalDocPropertyBase &property) const
{
    if (!property)
        return property;
    const quint16 tag = property->tag();
    if (const QString *source = field(tag)) {
        // Phones are normalised again here because the plain setters store them as given.
        setTextOrDrop(property, isPhoneTag(tag) ? normalizedPhone(*source) : *source);
        return property;
    }
    if (tag == 1223) {
        if (const auto complex = property.dynamicCast<FiscalDocComplexProperty>())
            fillItemsOrDrop(property, *complex,
                            [this](PFiscalDocPropertyBase &item) { return getProperty(item); });
        return property;
    }
    // A foreign tag keeps its own value and is nulled only if that reads as empty text; a 0 reads
    // as "0" and stays.
    if (property->value().toString().isEmpty())
        property.reset();
    return property;
}

} // namespace pellan
