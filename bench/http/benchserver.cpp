// Serves a fixed 14-byte answer on a loopback port with the HTTP server's
// listener and handler pool; prints the port, then runs until stdin closes.

#include "../common/quitonstdin.h"
#include "httpserver/httplistener.h"
#include "httpserver/httprequest.h"
#include "httpserver/httprequesthandler.h"
#include "httpserver/httpresponse.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>

class HelloHandler : public HttpRequestHandler
{
public:
    void service(HttpRequest &, HttpResponse &response) override
    {
        response.setHeader("Content-Type", "text/plain");
        response.write("Hello, world!\n", true);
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
    HelloHandler handler;
    HttpListener listener(&settings, &handler);
    if (!listener.isListening())
        return 1;
    std::printf("%u\n", unsigned(listener.serverPort()));
    std::fflush(stdout);
    QuitOnStdinClose quit(app);
    return app.exec();
}
