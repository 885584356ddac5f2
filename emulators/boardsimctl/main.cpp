// Sends one command to a running board simulator and prints its JSON answer.
//
//   boardsimctl <control socket> <command> [arguments...]
//
// Commands: list; state <board>; archive <board> [<from number>]; provision <board> <model> <serial>
// [name=..] [version=..] [form=short|long]; unplug <board>; replug <board>;
// fault <board> <knob> ...; latency <transfer-us> [<signing-ms> [<other-ms>]];
// eeprom-cycle <board> <ms>; eeprom-read <board> <address> <size>;
// eeprom-write <board> <address> <hex>; quit. The exit status is 0 when the
// simulator answered "ok".

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    static const char usage[] =
        "usage: boardsimctl <control socket> <command> [arguments...]\n"
        "Commands: list; state <board>; archive <board> [<from number>];\n"
        "  provision <board> <model> <serial> [name=..] [version=..] [form=short|long];\n"
        "  unplug <board>; replug <board>; fault <board> <knob> ...;\n"
        "  latency <transfer-us> [<signing-ms> [<other-ms>]]; eeprom-cycle <board> <ms>;\n"
        "  eeprom-read <board> <address> <size>; eeprom-write <board> <address> <hex>; quit.\n"
        "Prints the simulator's JSON answer; the exit status is 0 when it answered \"ok\".\n";
    if (args.size() == 1 && (args[0] == QLatin1String("-h") || args[0] == QLatin1String("--help"))) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (args.size() < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    QLocalSocket socket;
    socket.connectToServer(args[0]);
    if (!socket.waitForConnected(5000)) {
        std::fprintf(stderr, "boardsimctl: %s\n", qPrintable(socket.errorString()));
        return 1;
    }
    socket.write(args.mid(1).join(QLatin1Char(' ')).toUtf8() + '\n');
    socket.flush();
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(10000)) {
            std::fprintf(stderr, "boardsimctl: no answer\n");
            return 1;
        }
    }
    const QByteArray line = socket.readLine();
    std::fputs(line.constData(), stdout);
    return QJsonDocument::fromJson(line).object().value(QStringLiteral("ok")).toBool() ? 0 : 1;
}
