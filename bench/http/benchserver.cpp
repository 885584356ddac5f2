// Serves a fixed 14-byte answer on a loopback port with the HTTP server's
// listener and handler pool; prints the port, then runs until stdin closes.
// Arguments: port, then listener settings as key=value.
// "/fiscal?ms=N" stands for a receipt: a priority request whose answer waits
// N ms in a nested event loop, as the fiscal API waits for its register.

#include "../common/quitonstdin.h"
#include "httpserver/httplistener.h"
#include "httpserver/httprequest.h"
#include "httpserver/httprequesthandler.h"
#include "httpserver/httpresponse.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QTimer>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>

class HelloHandler : public HttpRequestHandler
{
public:
    void service(HttpRequest &request, HttpResponse &response) override
    {
        if (request.getPath() == "/fiscal") {
            QEventLoop loop;
            QTimer::singleShot(request.getParameter("ms").toInt(), &loop, &QEventLoop::quit);
            loop.exec();
        }
        response.setHeader("Content-Type", "text/plain");
        response.write("Hello, world!\n", true);
    }

    bool isPriorityRequest(const QByteArray &, const QByteArray &path) const override
    {
        return path == "/fiscal";
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("listener.ini")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("port"), argc > 1 ? QString::fromLatin1(argv[1]) : QStringLiteral("0"));
    settings.setValue(QStringLiteral("maxThreads"), 200);
    // Every benchmark client comes from the loopback address.
    settings.setValue(QStringLiteral("maxConnectionsPerAddress"), 10000);
    // Further listener settings as key=value arguments.
    for (int i = 2; i < argc; ++i) {
        const QString pair = QString::fromLocal8Bit(argv[i]);
        settings.setValue(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    }
    HelloHandler handler;
    HttpListener listener(&settings, &handler);
    if (!listener.isListening())
        return 1;
    std::printf("%u\n", unsigned(listener.serverPort()));
    std::fflush(stdout);
    QuitOnStdinClose quit(app);
    return app.exec();
}
