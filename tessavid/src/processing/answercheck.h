#pragma once

#include "fiscaldocpropertybase.h"

#include <QByteArray>
#include <QList>
#include <QMultiMap>
#include <QVariantMap>

// The records of a document as they were written to the storage module
// (07h), kept to hold the client's answer against them: an answer must
// never show a fiscal requisite with another value than the document in
// the storage holds.
class WrittenRecords
{
public:
    explicit WrittenRecords(const QList<pellan::PFiscalDocPropertyBase>& written);

    // The tags of the answer's requisites (its "fiscprops", items included)
    // whose value, in the storage's encoding, differs from the record
    // written for the tag. Requisites the storage adds itself, print
    // requisites and date-times are not compared.
    QList<quint16> differences(const QVariantMap& answer) const;

private:
    QMultiMap<quint16, QByteArray> m_records; // per tag in writing order
};
