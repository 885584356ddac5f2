// Operator (OFD) stand-in for development and tests: answers every storage
// module message that verifies under the operator key with an operator
// receipt the storage module accepts.
//
//   ofdsim [--listen <address>] [--port <port>] [--operator-key <hex>] [--no-receipts]
//
// Port 0 (the default) takes a free port. When listening it prints
// "READY <port>"; each message received prints
// "DOC <storage number> <document number> <type> accepted|refused".
// The operator key defaults to the ASCII bytes of "nalvex-ofd-simulator-key",
// the same default as the board simulator's.

#include "ofdproto.h"
#include "ofdserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ofdsim"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Operator stand-in for simulated storage modules"));
    parser.addHelpOption();
    QCommandLineOption listenOption("listen", "Address to listen on (default 127.0.0.1).", "address", "127.0.0.1");
    QCommandLineOption portOption("port", "TCP port (default 0: any free port).", "port", "0");
    QCommandLineOption keyOption("operator-key", "Operator key, hex.", "hex");
    QCommandLineOption silentOption("no-receipts", "Accept messages but send no receipts.");
    parser.addOptions({listenOption, portOption, keyOption, silentOption});
    parser.process(app);

    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    QHostAddress address;
    if (!ok || port > 65535 || !address.setAddress(parser.value(listenOption))) {
        std::fprintf(stderr, "ofdsim: bad --listen or --port\n");
        return 2;
    }
    OfdServer::Settings settings;
    settings.operatorKey = ofdproto::operatorKeyFromHex(parser.value(keyOption));
    settings.answer = !parser.isSet(silentOption);
    OfdServer server(settings);
    QObject::connect(&server, &OfdServer::documentReceived,
                     [](const QString& fs, quint32 number, int type, bool accepted) {
                         std::printf("DOC %s %u %d %s\n", qPrintable(fs), number, type,
                                     accepted ? "accepted" : "refused");
                         std::fflush(stdout);
                     });
    QString error;
    if (!server.listen(address, quint16(port), &error)) {
        std::fprintf(stderr, "ofdsim: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("READY %u\n", server.port());
    std::fflush(stdout);
    return app.exec();
}
