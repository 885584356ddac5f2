#pragma once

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
