/*
 * Masks secrets in URLs, nested values and free text bound for a log. The text form takes its
 * replacement from the URL form, and the value form calls itself for the contents of maps, hashes
 * and lists. They change copies and leave the caller's data as it was.
 */
#include "network/logsafe.h"

#include <QUrlQuery>

namespace mgrapi {

namespace {
const QString kMask = QStringLiteral("***");

bool isSecretKey(const QString &key)
{
    return key == QLatin1String("password") || key == QLatin1String("idSession")
           || key == QLatin1String("pwd_hashMD5");
}
} // namespace

QString hideSecrets(const QUrl &url)
{
    QUrlQuery query(url);
    if (!query.hasQueryItem(QStringLiteral("password")))
        return url.toString();
    QList<QPair<QString, QString>> items = query.queryItems(QUrl::FullyEncoded);
    // No early exit: a query may repeat the password item, and each one is masked.
    for (auto &item : items) {
        if (item.first == QLatin1String("password"))
            item.second = kMask;
    }
    query.setQueryItems(items);
    QUrl safe(url);
    safe.setQuery(query);
    return safe.toString();
}

QVariant hideSecrets(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::QVariantMap: {
        QVariantMap map = value.toMap();
        // A secret key masks its whole value, even a map or list; other values are searched
        // further down.
        for (auto it = map.begin(); it != map.end(); ++it)
            it.value() = isSecretKey(it.key()) ? QVariant(kMask) : hideSecrets(it.value());
        return map;
    }
    case QMetaType::QVariantHash: {
        QVariantHash hash = value.toHash();
        for (auto it = hash.begin(); it != hash.end(); ++it)
            it.value() = isSecretKey(it.key()) ? QVariant(kMask) : hideSecrets(it.value());
        return hash;
    }
    case QMetaType::QVariantList: {
        QVariantList list = value.toList();
        for (auto &item : list)
            item = hideSecrets(item);
        return list;
    }
    default:
        return value;
    }
}

QString hideSecrets(const QString &text, const QUrl &url)
{
    const QString safe = hideSecrets(url);
    QString out = text;
    // For password=p%20q, toString() writes a space and toEncoded() keeps %20, so each spelling is
    // replaced. An empty form is skipped because replacing an empty string would insert text
    // around every character.
    for (const QString &form : {url.toString(), QString::fromUtf8(url.toEncoded()), url.toDisplayString()}) {
        if (!form.isEmpty() && form != safe)
            out.replace(form, safe);
    }
    return out;
}

} // namespace mgrapi
