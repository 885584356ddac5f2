#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class FiscTask;

// A request's identity, worked out once per request and carried with its
// task: its cabinet, client and session ids and its task type.
//
// A register's note and journal name a request by its identity on that
// register (`onRegister`: the ids, the register's key and the task type,
// hashed), as every version of the files did. `across` is the same on every
// register (the ids and the task type, hashed, 8 bytes, never 0): the
// journals of all registers are looked up by it at once, and a match is
// then confirmed with the identity on the register that holds it.
//
// Empty for a request without session id, which cannot be told from
// another one.
class RequestIdentity
{
public:
    RequestIdentity() = default;
    static RequestIdentity of(const FiscTask& task, const QString& key);

    bool isEmpty() const { return m_onRegister.isEmpty(); }
    // The register the identity was worked out for.
    const QString& key() const { return m_key; }
    // As that register's note and journal name the request.
    const QString& onRegister() const { return m_onRegister; }
    quint64 across() const { return m_across; }
    // The same request on another register (its ids and type reused).
    RequestIdentity on(const QString& key) const;
    // The raw hash of the request's identity on the register `key`.
    QByteArray hashOn(const QString& key) const;

private:
    QByteArray m_ids; // each id's length and text
    quint8 m_type = 0;
    QString m_key;
    QString m_onRegister;
    quint64 m_across = 0;
};
