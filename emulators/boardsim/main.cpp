// Board simulator: serves N simulated fiscal boards (i2c-tiny-usb adapter,
// EEPROM and fiscal storage module) from a state folder to programs that use
// the substitute libusb, and takes control commands on a second socket.
//
//   boardsim --dir <folder> [--boards N] [--usb-socket <path>]
//            [--control-socket <path>] [--operator-key <hex>]
//            [--eeprom-write-cycle <ms>] [--exit-with-parent]
//
// The sockets default to <folder>/usb.sock and <folder>/control.sock. When
// both listen, the line "READY <usb socket> <control socket>" goes to
// standard output.

#include "../ofdproto/ofdproto.h"
#include "simserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("boardsim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Simulated fiscal boards behind the libusb 0.1 API"));
    parser.addHelpOption();
    QCommandLineOption dirOption("dir", "State folder.", "folder");
    QCommandLineOption boardsOption("boards", "Number of boards (default 2).", "N", "2");
    QCommandLineOption usbOption("usb-socket", "USB socket path.", "path");
    QCommandLineOption controlOption("control-socket", "Control socket path.", "path");
    QCommandLineOption keyOption("operator-key",
                                 "Operator key shared with the OFD emulator, hex "
                                 "(default: the ASCII bytes of nalvex-ofd-simulator-key).",
                                 "hex");
    QCommandLineOption cycleOption("eeprom-write-cycle", "EEPROM write cycle in ms (default 5).", "ms", "5");
    QCommandLineOption parentOption("exit-with-parent",
                                    "End when the process that started the simulator ends (used by test harnesses).");
    parser.addOptions({dirOption, boardsOption, usbOption, controlOption, keyOption, cycleOption, parentOption});
    parser.process(app);

    if (parser.isSet(parentOption)) {
        // A test that crashes must not leave its simulator running.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() == 1)
            return 0;
    }

    if (!parser.isSet(dirOption)) {
        std::fprintf(stderr, "boardsim: --dir is required\n");
        return 2;
    }
    SimServer::Settings settings;
    settings.folder = QDir(parser.value(dirOption)).absolutePath();
    bool ok = false;
    settings.boards = parser.value(boardsOption).toInt(&ok);
    if (!ok || settings.boards < 1 || settings.boards > 64) {
        std::fprintf(stderr, "boardsim: --boards must be 1 to 64\n");
        return 2;
    }
    settings.usbSocket = parser.isSet(usbOption) ? parser.value(usbOption)
                                                 : QDir(settings.folder).filePath(QStringLiteral("usb.sock"));
    settings.controlSocket = parser.isSet(controlOption)
        ? parser.value(controlOption)
        : QDir(settings.folder).filePath(QStringLiteral("control.sock"));
    settings.operatorKey = ofdproto::operatorKeyFromHex(parser.value(keyOption));
    settings.eepromWriteCycleMs = parser.value(cycleOption).toInt(&ok);
    if (!ok || settings.eepromWriteCycleMs < 0) {
        std::fprintf(stderr, "boardsim: bad --eeprom-write-cycle\n");
        return 2;
    }

    SimServer server;
    QString error;
    if (!server.start(settings, &error)) {
        std::fprintf(stderr, "boardsim: %s\n", qPrintable(error));
        return 1;
    }
    std::printf("READY %s %s\n", qPrintable(settings.usbSocket), qPrintable(settings.controlSocket));
    std::fflush(stdout);
    return app.exec();
}
