// The fiscal HTTP API on a loopback port: the request router, the real
// processing queue, a profiles database and two register stand-ins, 5##100001
// answering every task at once and 5##100002 never answering. Prints the
// port, then runs until stdin closes.

#include "../common/quitonstdin.h"
#include "apitestsupport.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Log lines would measure the terminal; the access line stays off too.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.warning=false\naccess.warning=false"));
    QTemporaryDir dir;
    ProfilesFixture profiles;
    if (!profiles.create(dir.path()))
        return 1;
    RegisterStandIn answering(QStringLiteral("5##100001"), [](const FiscTask &) {
        return Scripted{0, 0, {{"fsNumber", "9999078900001234"}, {"lastDocNumber", 17}}};
    });
    RegisterStandIn silent(QStringLiteral("5##100002"), [](const FiscTask &) { return Scripted{-1, 0, {}}; });
    ApiServer server;
    if (!server.start(dir.path()))
        return 1;
    std::printf("%u\n", unsigned(server.port));
    std::fflush(stdout);
    QuitOnStdinClose quit(app);
    return app.exec();
}
