#pragma once

#include <QString>
#include <QVariantMap>

// Hands the cloud session to the running fiscal server over its local
// command socket "<run folder>/tessavidcommander": one compact JSON object
// {"morlentSession": {...}} written once, then the answer read until one
// complete JSON value parses or the server closes, within the time-out.
class SessionHandover
{
public:
    enum Outcome {
        Accepted,      // "result" is "ok" in any letter case, blanks trimmed
        Refused,       // another "result": refusal() holds its text
        NotAccessible, // no server, untrusted peer, silence, garbage, no "result"
    };

    explicit SessionHandover(const QString &socketPath, int timeoutMs = 30000);

    // The request bytes for a session map (keys in ascending order, compact).
    static QByteArray request(const QVariantMap &sessionMap);
    // The socket path of the work root's run folder.
    static QString defaultSocketPath();

    Outcome run(const QVariantMap &sessionMap);
    QString refusal() const { return refusal_; }
    // Why the hand-over failed, for the log (never carries session data).
    QString reason() const { return reason_; }

    // Outcome of one answer (exposed for tests): Accepted, Refused with the
    // text, or NotAccessible.
    static Outcome judge(const QByteArray &answer, QString *refusal);

private:
    QString socketPath_;
    int timeoutMs_;
    QString refusal_;
    QString reason_;
};
