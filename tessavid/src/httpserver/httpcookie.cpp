/*
 * Builds the text of one cookie from its fields and reads such a text back into them. Parsing goes
 * through splitParts, which cuts the text into trimmed parts without quotes, and the constructor
 * then sorts each part into a field by its name. toByteArray goes the other way and writes only
 * the attributes that differ from their empty, zero or false state, besides the name, value and
 * version. The setters store what they are given without checking it.
 */
#include "httpcookie.h"

#include <QDebug>

HttpCookie::HttpCookie() = default;

HttpCookie::HttpCookie(const QByteArray &name, const QByteArray &value, int maxAge,
                       const QByteArray &path, const QByteArray &comment,
                       const QByteArray &domain, bool secure)
    : name(name), value(value), comment(comment), domain(domain), maxAge(maxAge),
      path(path), secure(secure)
{
}

HttpCookie::HttpCookie(const QByteArray &source)
{
    const QList<QByteArray> parts = splitParts(source);
    for (const QByteArray &part : parts) {
        QByteArray partName;
        QByteArray partValue;
        const int eq = part.indexOf('=');
        // Only the first '=' separates, so a value may hold more of them: "sid=a=b" gives the name
        // "sid" and the value "a=b".
        if (eq >= 0) {
            partName = part.left(eq).trimmed();
            partValue = part.mid(eq + 1).trimmed();
        } else {
            partName = part.trimmed();
        }
        if (partName == "Comment") {
            comment = partValue;
        } else if (partName == "Domain") {
            domain = partValue;
        } else if (partName == "Max-Age") {
            // Text that is not a number gives 0, which toByteArray treats as no Max-Age.
            maxAge = partValue.toInt();
        } else if (partName == "Path") {
            path = partValue;
        } else if (partName == "Secure") {
            secure = true;
        } else if (partName == "Version") {
            // Attribute names are compared with their exact case and before this, so the first
            // other part becomes the cookie itself, wherever it stands.
            version = partValue.toInt();
        } else if (name.isEmpty()) {
            name = partName;
            value = partValue;
        } else {
            qWarning("HttpCookie: Ignoring unknown %s=%s", partName.constData(), partValue.constData());
        }
    }
}

QByteArray HttpCookie::toByteArray() const
{
    QByteArray buffer(name);
    buffer.append('=').append(value);
    if (!comment.isEmpty())
        buffer.append("; Comment=").append(comment);
    if (!domain.isEmpty())
        buffer.append("; Domain=").append(domain);
    // 0 stands for no limit given and is left out; a negative age is written.
    if (maxAge != 0)
        buffer.append("; Max-Age=").append(QByteArray::number(maxAge));
    if (!path.isEmpty())
        buffer.append("; Path=").append(path);
    if (secure)
        buffer.append("; Secure");
    if (httpOnly)
        buffer.append("; HttpOnly");
    if (!sameSite.isEmpty())
        buffer.append("; SameSite=").append(sameSite);
    buffer.append("; Version=").append(QByteArray::number(version));
    return buffer;
}

QList<QByteArray> HttpCookie::splitParts(const QByteArray &source)
{
    QList<QByteArray> list;
    QByteArray buffer;
    bool inQuotes = false;
    for (const char c : source) {
        // The quote itself is not kept, but a ';' up to the next one is: a="x;y"; Path=/ gives the
        // parts a=x;y and Path=/.
        if (c == '"') {
            inQuotes = !inQuotes;
        } else if (c == ';' && !inQuotes) {
            buffer = buffer.trimmed();
            if (!buffer.isEmpty())
                list.append(buffer);
            buffer.clear();
        } else {
            buffer.append(c);
        }
    }
    // The last part has no ';' after it to add it to the list; with a quote left open, it runs to
    // the end of the text.
    buffer = buffer.trimmed();
    if (!buffer.isEmpty())
        list.append(buffer);
    return list;
}

void HttpCookie::setName(const QByteArray &v) { name = v; }
void HttpCookie::setValue(const QByteArray &v) { value = v; }
void HttpCookie::setComment(const QByteArray &v) { comment = v; }
void HttpCookie::setDomain(const QByteArray &v) { domain = v; }
void HttpCookie::setMaxAge(int v) { maxAge = v; }
void HttpCookie::setPath(const QByteArray &v) { path = v; }
void HttpCookie::setSecure(bool v) { secure = v; }
void HttpCookie::setHttpOnly(bool v) { httpOnly = v; }
void HttpCookie::setSameSite(const QByteArray &v) { sameSite = v; }

QByteArray HttpCookie::getName() const { return name; }
QByteArray HttpCookie::getValue() const { return value; }
QByteArray HttpCookie::getComment() const { return comment; }
QByteArray HttpCookie::getDomain() const { return domain; }
int HttpCookie::getMaxAge() const { return maxAge; }
QByteArray HttpCookie::getPath() const { return path; }
bool HttpCookie::getSecure() const { return secure; }
int HttpCookie::getVersion() const { return version; }
