#pragma once

#include <QByteArray>
#include <QMap>
#include <QVariant>

struct HttpSessionData;

// A cheap, copyable handle to a shared session record: an id, the time of
// the last access and a map of named values. The record lives as long as one
// handle refers to it. A null session ignores writes and reads as empty.
class HttpSession
{
public:
    explicit HttpSession(bool canStore = false);
    HttpSession(const HttpSession &other);
    HttpSession &operator=(const HttpSession &other);
    virtual ~HttpSession();

    QByteArray getId() const;
    bool isNull() const;
    void set(const QByteArray &key, const QVariant &value);
    void remove(const QByteArray &key);
    QVariant get(const QByteArray &key) const;
    bool contains(const QByteArray &key) const;
    QMap<QByteArray, QVariant> getAll() const;
    qint64 getLastAccess() const;
    void setLastAccess();

private:
    static void release(HttpSessionData *data);

    HttpSessionData *dataPtr = nullptr;
};
