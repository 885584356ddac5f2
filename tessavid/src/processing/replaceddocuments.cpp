/*
 * Keeps, in memory and per register, the documents handed to keep() until claim() gives each to
 * one matching request; one mutex guards them all, and nothing outlives the process.
 */
#include "processing/replaceddocuments.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace {

struct Kept
{
    QMutex mutex;
    QHash<QString, QList<ReplacedDocuments::Document>> byRegister;
};

// The static is built on first use, which C++ makes safe between threads.
Kept& kept()
{
    static Kept instance;
    return instance;
}

} // namespace

void ReplacedDocuments::keep(const QString& key, const QList<Document>& documents)
{
    Kept& k = kept();
    QMutexLocker lock(&k.mutex);
    if (documents.isEmpty())
        k.byRegister.remove(key);
    else
        k.byRegister.insert(key, documents);
}

bool ReplacedDocuments::any(const QString& key)
{
    Kept& k = kept();
    QMutexLocker lock(&k.mutex);
    return k.byRegister.contains(key);
}

std::optional<ReplacedDocuments::Document> ReplacedDocuments::claim(const QString& key,
                                                                    const DocumentContent& request)
{
    Kept& k = kept();
    QMutexLocker lock(&k.mutex);
    const auto it = k.byRegister.find(key);
    if (it == k.byRegister.end())
        return std::nullopt;
    for (int i = 0; i < it->size(); ++i) {
        const Document& d = it->at(i);
        if (d.content.type != request.type || !request.differences(d.content).isEmpty())
            continue;
        Document taken = it->takeAt(i);
        // An emptied list goes together with its key, because any() only asks whether the key
        // exists.
        if (it->isEmpty())
            k.byRegister.erase(it);
        return taken;
    }
    return std::nullopt;
}
