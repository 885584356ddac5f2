#pragma once

#include <QByteArray>
#include <QList>

// One cookie to be sent with a response ("Set-Cookie"), with its text form
// and a parser for that form.
class HttpCookie
{
public:
    HttpCookie();
    HttpCookie(const QByteArray &name, const QByteArray &value, int maxAge,
               const QByteArray &path = QByteArray(), const QByteArray &comment = QByteArray(),
               const QByteArray &domain = QByteArray(), bool secure = false);
    explicit HttpCookie(const QByteArray &source);

    QByteArray toByteArray() const;

    // Splits a cookie text at ';' outside double quotes; quotes are dropped,
    // parts are trimmed and empty parts skipped.
    static QList<QByteArray> splitParts(const QByteArray &source);

    void setName(const QByteArray &name);
    void setValue(const QByteArray &value);
    void setComment(const QByteArray &comment);
    void setDomain(const QByteArray &domain);
    void setMaxAge(int maxAge);
    void setPath(const QByteArray &path);
    void setSecure(bool secure);
    // Not readable by scripts of a page.
    void setHttpOnly(bool httpOnly);
    // "Strict", "Lax" or "None" (empty: no SameSite attribute).
    void setSameSite(const QByteArray &sameSite);

    QByteArray getName() const;
    QByteArray getValue() const;
    QByteArray getComment() const;
    QByteArray getDomain() const;
    int getMaxAge() const;
    QByteArray getPath() const;
    bool getSecure() const;
    int getVersion() const;

private:
    QByteArray name;
    QByteArray value;
    QByteArray comment;
    QByteArray domain;
    int maxAge = 0;
    QByteArray path;
    bool secure = false;
    bool httpOnly = false;
    QByteArray sameSite;
    int version = 1;
};
