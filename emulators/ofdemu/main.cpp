// ofdemu: the fiscal data operator's session server on TCP with scripted
// answer modes, for local runs.
//
//   ofdemu [--listen <address>] [--port <n>] [--operator-key <hex>]
//          [--keep-open] [--close-delay <ms>] [--delay <ms>] [--no-answer]
//          [--split <parts>]
//          [--join <n>] [--garbage <hex>] [--wrong-crc] [--refuse]
//
// Prints "READY <port>" once it listens, then one line per message received.

#include "ofdemulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

// Turns the options into an OfdEmulator::Script, starts listening and prints a line for each
// messageRecorded signal while app.exec() runs. Exit code 2 means an unusable option value, 1
// means that listening failed.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ofdemu"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Fiscal data operator session server emulator"));
    parser.addHelpOption();
    const QCommandLineOption listenOpt("listen", "Address to listen on (default 127.0.0.1).", "address", "127.0.0.1");
    const QCommandLineOption portOpt("port", "TCP port (0 picks a free one).", "port", "0");
    const QCommandLineOption keyOpt("operator-key", "Operator key shared with the storage modules, hex.", "hex");
    const QCommandLineOption keepOpt("keep-open", "Keep the connection open after an answer.");
    const QCommandLineOption closeDelayOpt("close-delay", "Close this long after an answer.", "ms", "0");
    const QCommandLineOption delayOpt("delay", "Wait before answering.", "ms", "0");
    const QCommandLineOption noAnswerOpt("no-answer", "Never answer.");
    const QCommandLineOption splitOpt("split", "Write each answer in this many pieces.", "parts", "1");
    const QCommandLineOption joinOpt("join", "Write answers in groups of this many.", "n", "1");
    const QCommandLineOption garbageOpt("garbage", "Bytes written before each answer, hex.", "hex");
    const QCommandLineOption wrongCrcOpt("wrong-crc", "Answer with a wrong check code.");
    const QCommandLineOption refuseOpt("refuse", "Refuse every message.");
    parser.addOptions({listenOpt, portOpt, keyOpt, keepOpt, closeDelayOpt, delayOpt, noAnswerOpt, splitOpt, joinOpt,
                       garbageOpt,
                       wrongCrcOpt, refuseOpt});
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    // QHostAddress parses numeric addresses and does no name lookup, so "localhost" gives a null
    // address and ends with code 2.
    const QHostAddress address(parser.value(listenOpt));
    bool portOk = false;
    const uint port = parser.value(portOpt).toUInt(&portOk);
    // The range is tested on the uint, before the cast to quint16 below: 65536 would otherwise
    // turn into 0 and silently pick a free port.
    if (address.isNull() || !portOk || port > 65535) {
        err << "ofdemu: bad address or port" << Qt::endl;
        return 2;
    }
    const QByteArray key = ofdproto::operatorKeyFromHex(parser.value(keyOpt));
    // fromHex skips characters that are not hex digits, so an option such as "zz" comes back
    // empty. It has to stop here, because the OfdEmulator constructor replaces an empty key with
    // the default one.
    if (key.isEmpty()) {
        err << "ofdemu: bad operator key" << Qt::endl;
        return 2;
    }

    OfdEmulator ofd(key);
    OfdEmulator::Script script;
    script.closeAfterAnswer = !parser.isSet(keepOpt);
    // toInt() gives 0 for text that is not a number: the delays are then off, and setScript()
    // raises the part and group counts to 1.
    script.closeDelayMs = parser.value(closeDelayOpt).toInt();
    script.delayMs = parser.value(delayOpt).toInt();
    script.noAnswer = parser.isSet(noAnswerOpt);
    script.splitParts = parser.value(splitOpt).toInt();
    script.joinReplies = parser.value(joinOpt).toInt();
    script.garbage = QByteArray::fromHex(parser.value(garbageOpt).toLatin1());
    script.wrongCrc = parser.isSet(wrongCrcOpt);
    script.refuse = parser.isSet(refuseOpt);
    ofd.setScript(script);

    if (!ofd.listen(address, quint16(port))) {
        err << "ofdemu: cannot listen: " << ofd.errorString() << Qt::endl;
        return 1;
    }
    QObject::connect(&ofd, &OfdEmulator::messageRecorded, &ofd, [&ofd, &out](int index) {
        const OfdEmulator::Record r = ofd.records().at(index);
        // A message rejected on its header shows doc=0 and type=0, the Record defaults. With
        // --no-answer a good message still prints as accepted, since that flag tells the result of
        // the checks.
        out << r.received.toString(Qt::ISODateWithMs) << " fs=" << r.fsNumber << " doc=" << r.docNumber
            << " type=" << r.docType << " bytes=" << r.container.size() << ' '
            << (r.accepted ? QStringLiteral("accepted") : QStringLiteral("not accepted: ") + r.error) << Qt::endl;
    });
    // Qt::endl flushes, so a parent process reading through a pipe gets the chosen port at once.
    out << "READY " << ofd.port() << Qt::endl;
    return app.exec();
}
