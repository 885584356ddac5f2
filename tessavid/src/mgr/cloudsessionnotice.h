#pragma once

#include <QObject>
#include <QString>

// Says to whoever follows the cloud session (the management exchange
// worker, on its own thread) that it has changed: a session handed over by
// the configurator, an enrolment. Any thread may call changed(); receivers
// on other threads get the signal queued.
class CloudSessionNotice : public QObject
{
    Q_OBJECT
public:
    static CloudSessionNotice *instance();
    // why: what changed, in the words of the log.
    static void changed(const QString &why);

signals:
    void sessionChanged(const QString &why);

private:
    CloudSessionNotice() = default;
};
