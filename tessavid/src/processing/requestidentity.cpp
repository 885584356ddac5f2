#include "processing/requestidentity.h"

#include "processing/fisctask.h"

#include <QCryptographicHash>

#include <cstring>

RequestIdentity RequestIdentity::of(const FiscTask& task, const QString& key)
{
    RequestIdentity id;
    if (task.sessionId().isEmpty())
        return id;
    for (const QString& part : {task.cabinetId(), task.clientId(), task.sessionId()}) {
        const QByteArray bytes = part.toUtf8();
        id.m_ids.append(QByteArray::number(bytes.size())).append(':').append(bytes);
    }
    id.m_type = task.type();
    // The register-free form hashes the ids and the type with a mark that no
    // register's form ends in at that place (a register's form puts the key's
    // length and a colon after the ids).
    QByteArray all = id.m_ids;
    all.append('*').append(char(id.m_type));
    const QByteArray hash = QCryptographicHash::hash(all, QCryptographicHash::Sha256);
    std::memcpy(&id.m_across, hash.constData(), sizeof id.m_across);
    if (!id.m_across)
        id.m_across = 1;
    id.m_key = key;
    id.m_onRegister = QString::fromLatin1(id.hashOn(key).toBase64());
    return id;
}

RequestIdentity RequestIdentity::on(const QString& key) const
{
    RequestIdentity id = *this;
    if (m_ids.isEmpty())
        return id;
    id.m_key = key;
    id.m_onRegister = QString::fromLatin1(hashOn(key).toBase64());
    return id;
}

QByteArray RequestIdentity::hashOn(const QString& key) const
{
    const QByteArray bytes = key.toUtf8();
    QByteArray all;
    all.reserve(m_ids.size() + bytes.size() + 16);
    all.append(m_ids).append(QByteArray::number(bytes.size())).append(':').append(bytes).append(char(m_type));
    return QCryptographicHash::hash(all, QCryptographicHash::Sha256);
}
