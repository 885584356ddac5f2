#pragma once

// Shared fixture of the cloud client tests: one emulator per test program,
// managers pointed at it, and a wait for the one outcome of a request.

#include "cloudemuharness.h"
#include "network/httpsaccessmanager.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

struct Outcome
{
    int data = 0;       // dataLoaded / loginSuccess signals
    int errors = 0;     // manager error signals
    QVariant value;     // the data
    QVariantMap error;  // the last error map
    bool handlerGone = false;
};

// Waits until the handler has reported and been deleted, counting what the
// handler and the manager emitted on the way (a handler reports once).
template <typename Handler, typename DataSignal>
Outcome waitOutcome(mgrapi::HttpsAccessManager &manager, Handler *handler, DataSignal dataSignal)
{
    Outcome outcome;
    if (!handler)
        return outcome;
    QPointer<Handler> guard(handler);
    auto onData = QObject::connect(handler, dataSignal, &manager, [&outcome](const auto &value) {
        ++outcome.data;
        outcome.value = QVariant::fromValue(value);
    });
    auto onError = QObject::connect(&manager, &mgrapi::HttpsAccessManager::error, &manager,
                                    [&outcome](const QVariantMap &err) {
                                        ++outcome.errors;
                                        outcome.error = err;
                                    });
    QElapsedTimer timer;
    timer.start();
    while (guard && timer.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QObject::disconnect(onData);
    QObject::disconnect(onError);
    outcome.handlerGone = guard.isNull();
    return outcome;
}

inline Outcome waitData(mgrapi::HttpsAccessManager &manager, mgrapi::HttpsReplyHandler *handler)
{
    return waitOutcome(manager, handler, &mgrapi::HttpsReplyHandler::dataLoaded);
}

// Every test talks to loopback directly, whatever the machine's proxy says.
inline void pinNoProxy()
{
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}

// Starts the emulator of one test program in its temporary folder; a
// failure leaves port() at 0 with the reason in the log.
inline std::unique_ptr<CloudEmuHarness> startCloud(const QTemporaryDir &tmp, bool plain = false)
{
    pinNoProxy();
    auto cloud = std::make_unique<CloudEmuHarness>(tmp.path());
    if (!cloud->start(plain))
        qWarning().noquote() << cloud->errorString();
    return cloud;
}

inline void pointAt(mgrapi::HttpsAccessManager &manager, CloudEmuHarness &cloud, bool tls = true)
{
    manager.setHost(QStringLiteral("127.0.0.1"));
    manager.setPort(tls ? cloud.port() : cloud.plainPort());
    manager.setScheme(tls ? QStringLiteral("HTTPS") : QStringLiteral("HTTP"));
    if (tls)
        manager.setSslConfiguration(cloud.sslConfiguration());
}

// Captures log messages of the process while it lives.
class LogCapture
{
public:
    LogCapture() { s_lines.clear(); m_previous = qInstallMessageHandler(&LogCapture::handler); }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    QString text() const { return s_lines.join(QLatin1Char('\n')); }

private:
    static void handler(QtMsgType, const QMessageLogContext &, const QString &message) { s_lines << message; }
    static inline QStringList s_lines;
    QtMessageHandler m_previous;
};
