/*
 * Taps the process-wide Qt message handler: the constructor stores the wanted type, clears earlier
 * lines and installs handler(), and the destructor puts the previous handler back. The state is
 * static because Qt takes a plain function pointer.
 */
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

// Collects the messages of one message type while it lives (tests only).
class LogCapture
{
public:
    explicit LogCapture(QtMsgType type)
    {
        QMutexLocker lock(&mutex());
        type_() = type;
        lines().clear();
        previous() = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(previous()); }

    QStringList messages() const
    {
        QMutexLocker lock(&mutex());
        return lines();
    }
    bool contains(const QString &text) const
    {
        for (const QString &line : messages())
            if (line.contains(text))
                return true;
        return false;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
    {
        {
            QMutexLocker lock(&mutex());
            if (type == type_())
                lines() << msg;
        }
        // Messages of other types are passed on too, and only after the lock is released, so a
        // previous handler that logs again does not block on the mutex.
        if (previous())
            previous()(type, context, msg);
    }
    static QMutex &mutex() { static QMutex m; return m; }
    static QStringList &lines() { static QStringList l; return l; }
    static QtMsgType &type_() { static QtMsgType t = QtCriticalMsg; return t; }
    static QtMessageHandler &previous() { static QtMessageHandler p = nullptr; return p; }
};
