#pragma once

#include <QDateTime>
#include <QSharedPointer>
#include <QVariantMap>

namespace pellan {
class RegData;
}

// Where the executors hand every fiscal document they made, for upload to
// the maker's cloud. The documents store installs its own sink at start;
// without one a document is only logged (it stays in the storage module's
// archive either way).
class DocumentSink
{
public:
    virtual ~DocumentSink();

    // Stores one document; true when it was committed.
    virtual bool saveDocument(qint64 docNumber, qint64 docType, qint64 fiscalCode, const QDateTime& creationDt,
                              const pellan::RegData& regData, const QVariantMap& document) = 0;

    // Whether the document of that storage is stored: 1 yes, 0 no, -1 not
    // yet (waiting to be) or when that cannot be told.
    virtual int holds(const QString& fsNumber, qint64 docNumber)
    {
        Q_UNUSED(fsNumber)
        Q_UNUSED(docNumber)
        return -1;
    }

    // The highest document number of that storage in the store: 1 with
    // the number, 0 when the store holds none of it, -1 when that cannot be
    // told.
    virtual int lastStored(const QString& fsNumber, qint64& docNumber)
    {
        Q_UNUSED(fsNumber)
        docNumber = 0;
        return -1;
    }

    // The process-wide sink (null when none is installed). Installing
    // replaces the previous one; callers keep a reference for the call.
    static void install(const QSharedPointer<DocumentSink>& sink);
    static QSharedPointer<DocumentSink> installed();
};
