#pragma once

#include "pellan_global.h"
#include "fiscaldocpropertybase.h"

#include <QDate>
#include <QString>

namespace pellan {

/// Basis of a correction: the name (1177), date (1178) and number (1179) of
/// the basis document, carried together in the structured tag 1174.
class PELLAN_EXPORT CorBasis
{
public:
    CorBasis() = default;
    CorBasis(const CorBasis &other) = default;
    CorBasis(CorBasis &&other) = default;
    CorBasis &operator=(const CorBasis &other) = default;
    CorBasis &operator=(CorBasis &&other) = default;
    ~CorBasis() = default;

    QString docName() const { return m_docName; }
    void setDocName(const QString &name) { m_docName = name; }
    QDate docDate() const { return m_docDate; }
    void setDocDate(const QDate &date) { m_docDate = date; }
    QString docNumber() const { return m_docNumber; }
    void setDocNumber(const QString &number) { m_docNumber = number; }

    bool operator==(const CorBasis &other) const;
    bool operator!=(const CorBasis &other) const { return !(*this == other); }

    /// Takes 1177, 1178, 1179 or the structured 1174.
    void setProperty(const PFiscalDocPropertyBase &property);
    /// Fills 1177, 1178, 1179 or 1174; drops (nulls) what is empty, and 1174
    /// when none of its parts is left.
    PFiscalDocPropertyBase getProperty(PFiscalDocPropertyBase &property) const;

private:
    QString m_docName;
    QDate m_docDate;
    QString m_docNumber;
};

} // namespace pellan
