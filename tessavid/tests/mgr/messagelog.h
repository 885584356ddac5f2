#pragma once

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

// Keeps every log message of the test program (any type, any thread) from
// install() on, and passes each on to the handler before it.
namespace MessageLog {

inline QMutex &mutex()
{
    static QMutex m;
    return m;
}
inline QStringList &lines()
{
    static QStringList l;
    return l;
}
inline QList<QtMsgType> &types()
{
    static QList<QtMsgType> t;
    return t;
}
inline QtMessageHandler &previous()
{
    static QtMessageHandler p = nullptr;
    return p;
}

inline void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        QMutexLocker lock(&mutex());
        lines() << text;
        types() << type;
    }
    if (previous())
        previous()(type, context, text);
}

inline void install()
{
    previous() = qInstallMessageHandler(handler);
}

inline void clear()
{
    QMutexLocker lock(&mutex());
    lines().clear();
    types().clear();
}

// The warnings (and worse) so far that begin with the text.
inline int warnings(const QString &text)
{
    QMutexLocker lock(&mutex());
    int count = 0;
    for (int i = 0; i < lines().size(); ++i)
        if (types().at(i) != QtDebugMsg && types().at(i) != QtInfoMsg && lines().at(i).startsWith(text))
            ++count;
    return count;
}

inline QStringList messages()
{
    QMutexLocker lock(&mutex());
    return lines();
}

inline bool contains(const QString &text)
{
    for (const QString &line : messages())
        if (line.contains(text))
            return true;
    return false;
}

} // namespace MessageLog
