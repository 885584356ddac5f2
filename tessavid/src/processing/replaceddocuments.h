#pragma once

#include "processing/documentcontent.h"

#include <QList>
#include <QString>

#include <optional>

// The documents of storage modules a register had before the one in its
// board that no surviving record accounts for, as its start found them when
// the register's note and journal could not prove themselves (cut, emptied,
// damaged, lost): the module's archive went with it, so the documents
// store's copy of each is all that tells what it holds. A request the
// register is about to make that holds what one of them holds may be that
// document's request, retried after every record of it was lost: it is
// answered "unknown" naming the document, never made on the module in the
// board. Each answers one request at most: it is taken when a request holds
// what it holds (that request's row then names it for its retries), so a
// later sale of the same basket is made as asked. A request that holds what
// none of them holds is made as asked.
class ReplacedDocuments
{
public:
    struct Document
    {
        QString fsNumber;   // the module replaced since
        qint64 number = 0;  // its number on that module
        DocumentContent content; // what the store's copy holds
    };

    // The register's documents found at its start (replacing those of an
    // earlier start; none forgets them).
    static void keep(const QString& key, const QList<Document>& documents);
    // Whether any is kept for the register (cheap: a request's content is
    // worked out only then).
    static bool any(const QString& key);
    // Takes the first kept document of the register holding what `request`
    // holds (of the same type, and nothing either knows differs) and hands
    // it back: no other request is answered with it.
    static std::optional<Document> claim(const QString& key, const DocumentContent& request);
};
