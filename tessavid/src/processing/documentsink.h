#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QSharedPointer>
#include <QStringList>
#include <QVariantMap>

namespace pellan {
class RegData;
}

// What the documents store knows of one storage module's documents: the
// rows it holds (the documents of about the last day, and those the cloud has
// not accepted yet) and the documents its request records name.
struct ArchiveAccount
{
    QMap<qint64, qint64> stored; // number -> document kind, of the module's rows
    QSet<qint64> recorded;       // numbers a request's record names
    // The store holds rows of the register under another module (the module
    // was replaced since what it knows of this one).
    bool registerKnown = false;
    // The first document of the rows made within the last day, which no
    // clean-up has reached (0: none): from it on, a number the store lacks
    // was never written to it.
    qint64 keptFrom = 0;

    // Whether a document of that kind is made by a request with an id (a
    // receipt or strict-form document, their corrections, a registration
    // report), whose record tells which request made it.
    static bool madeByRequest(qint64 kind);

    // The documents of the storage up to `last` that no record accounts for,
    // as ranges (first, last), ascending: neither a request's record names
    // them, nor does the store hold them as a document no request makes (a
    // shift opening or closing, a report). Judged within the span the store
    // covers: from the first document of the run of numbers it holds (or
    // records) that reaches its newest row, or from keptFrom when that is
    // earlier, or from 1 when it holds none of
    // this module but rows of the register under another; nothing when it
    // holds neither (a store that never saw the register, or whose rows of
    // it all went after a day).
    QList<QPair<qint64, qint64>> unaccounted(qint64 last) const;
};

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

    // Hands a document stored before to the cloud again (a resend): stored
    // when the store no longer holds it, and offered at the next upload
    // even when the cloud accepted it already. True when that is committed.
    // A sink that keeps no upload state of its own just takes it again.
    virtual bool offerAgain(qint64 docNumber, qint64 docType, qint64 fiscalCode, const QDateTime& creationDt,
                            const pellan::RegData& regData, const QVariantMap& document)
    {
        return saveDocument(docNumber, docType, fiscalCode, creationDt, regData, document);
    }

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

    // What the store knows of the documents of that storage module of the
    // register `key`, numbered up to `last`: 1 told, -1 when that cannot be
    // told (no store yet, or it cannot be read).
    virtual int account(const QString& key, const QString& fsNumber, qint64 last, ArchiveAccount& out)
    {
        Q_UNUSED(key)
        Q_UNUSED(fsNumber)
        Q_UNUSED(last)
        Q_UNUSED(out)
        return -1;
    }

    // The requests whose records name document `docNumber` of storage
    // module `fsNumber` of register `key` as made for them, by their ids
    // (cabinet, client, session; `out` empty when none does): 1 told, -1
    // when that cannot be told. A record of an older file, which names no
    // module, counts only when the store holds that module's document of
    // the number.
    virtual int madeFor(const QString& key, const QString& fsNumber, qint64 docNumber, QList<QStringList>& out)
    {
        Q_UNUSED(key)
        Q_UNUSED(fsNumber)
        Q_UNUSED(docNumber)
        out.clear();
        return -1;
    }

    // The storage modules other than `fsNumber` the store holds documents of
    // register `key` under (modules replaced since), each with the highest
    // number it holds of it: 1 told (`out` empty when none), -1 when that
    // cannot be told.
    virtual int otherModules(const QString& key, const QString& fsNumber, QMap<QString, qint64>& out)
    {
        Q_UNUSED(key)
        Q_UNUSED(fsNumber)
        out.clear();
        return -1;
    }

    // The stored document `docNumber` of that storage: its type and its
    // requisites as the store keeps them. 1 read, 0 when the store holds no
    // such document, -1 when that cannot be told.
    virtual int storedDocument(const QString& fsNumber, qint64 docNumber, qint64& docType, QJsonObject& document)
    {
        Q_UNUSED(fsNumber)
        Q_UNUSED(docNumber)
        docType = 0;
        document = QJsonObject();
        return -1;
    }

    // The process-wide sink (null when none is installed). Installing
    // replaces the previous one; callers keep a reference for the call.
    static void install(const QSharedPointer<DocumentSink>& sink);
    static QSharedPointer<DocumentSink> installed();
};
