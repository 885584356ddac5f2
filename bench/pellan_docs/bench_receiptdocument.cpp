// CPU cost of one 100-item receipt on its way through the fiscal document
// layer: the client's request JSON is parsed into a receipt, the storage set
// is built and framed as one 07h command per requisite, the signed document
// is built and turned into the client's JSON answer.
//
// Usage: bench_pellan_docs [receipts] [-log]   (default 300 receipts, log dropped)

#include "fiscalstoragecmd.h"
#include "json/jsoncodec.h"
#include "fscheck.h"
#include "regdata.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QTextStream>

#include <algorithm>
#include <ctime>
#include <vector>

using namespace pellan;

namespace {

double cpuMicroseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

QByteArray requestJson(int items)
{
    QVariantList props;
    props << QVariantMap{{"tag", 1021}, {"value", "Иванова А.П."}} << QVariantMap{{"tag", 1054}, {"value", 1}}
          << QVariantMap{{"tag", 1055}, {"value", 1}} << QVariantMap{{"tag", 1008}, {"value", "buyer@example.ru"}};
    qint64 total = 0;
    for (int i = 0; i < items; ++i) {
        const qint64 price = 1000 + 37 * i;
        total += price * 2;
        props << QVariantMap{{"tag", 1059},
                             {"fiscprops",
                              QVariantList{QVariantMap{{"tag", 1214}, {"value", 4}},
                                           QVariantMap{{"tag", 1212}, {"value", 1}},
                                           QVariantMap{{"tag", 1030}, {"value", QStringLiteral("Товар №%1").arg(i)}},
                                           QVariantMap{{"tag", 1079}, {"value", price}},
                                           QVariantMap{{"tag", 1023}, {"value", "2"}},
                                           QVariantMap{{"tag", 1199}, {"value", 1 + i % 2}}}}};
    }
    props << QVariantMap{{"tag", 1031}, {"value", total / 2}} << QVariantMap{{"tag", 1081}, {"value", total - total / 2}};
    return QJsonDocument::fromVariant(QVariantMap{{"fiscprops", props}}).toJson(QJsonDocument::Compact);
}

RegData registration()
{
    RegData reg;
    reg.setUserName(QStringLiteral("ООО \"Ромашка\""));
    reg.setUserInn(QStringLiteral("7701234567"));
    reg.setRegNumeber(QStringLiteral("0000000001012345"));
    reg.setCashBoxSerial(QStringLiteral("00000000381001234567"));
    reg.setFsNumber(QStringLiteral("9287440300012345"));
    reg.setCashboxFlags(0);
    reg.setTaxes(1);
    reg.setPaymentAddress(QStringLiteral("г. Москва, ул. Тверская, д. 1"));
    reg.setPaymentPlace(QStringLiteral("Магазин"));
    reg.setOfdInn(QStringLiteral("7704358518"));
    reg.setOfdName(QStringLiteral("ОФД"));
    reg.setFnsSite(QStringLiteral("www.nalog.gov.ru"));
    reg.setUserEMail(QStringLiteral("shop@example.ru"));
    return reg;
}

struct RunResult
{
    int commands = 0;
    int frameBytes = 0;
    QByteArray frames;
    QByteArray answer;
};

// One receipt; `qtJson` takes the request and the answer through Qt's JSON
// classes instead of the server's own codec, `keepFrames` keeps the frames
// (both to check that the roads agree).
RunResult runOnce(const QByteArray &request, const RegData &reg, const QDateTime &now, bool qtJson = false,
                  bool keepFrames = false)
{
    RunResult r;
    const QVariantList list = (qtJson ? QJsonDocument::fromJson(request).toVariant() : brass::parseJson(request))
                                  .toMap().value("fiscprops").toList();
    Check check;
    QString error;
    if (!check.parseProperties(list, error))
        qFatal("request refused: %s", qPrintable(error));
    check.close();

    FsCheck doc;
    doc.setRegData(reg);
    doc.setCheck(check, now);
    doc.build(false);

    // Begin receipt, one 07h per requisite, make receipt.
    QList<FiscalStorageCmd> commands;
    commands << FiscalStorageCmd(FsCmdCode::BeginCheck, FiscalStorageMsg::serializeDt(now), 0);
    const FDPropertyMap props = doc.properties();
    for (auto it = props.constBegin(); it != props.constEnd(); ++it)
        commands << FiscalStorageCmd(FsCmdCode::SendDocumentData, it.value()->serialize(QDataStream::LittleEndian, true), 0);
    commands << FiscalStorageCmd(FsCmdCode::MakeCheck, FiscalStorageMsg::serializeDt(now) + QByteArray(6, '\0'), 16);
    for (const FiscalStorageCmd &cmd : qAsConst(commands)) {
        if (!cmd.isValid())
            qFatal("invalid command %02x", cmd.code());
        const QByteArray raw = cmd.rawData();
        r.frameBytes += raw.size();
        if (keepFrames)
            r.frames += raw;
    }
    r.commands = commands.size();

    doc.setCheckNumber(7);
    doc.setDocNumber(17);
    doc.setFiscalCode(345);
    doc.build(true);
    const QVariantMap answer{{"document", doc.buildBeutyMap(false)}, {"protocol", 1}, {"version", "1.0"}};
    r.answer = qtJson ? QJsonDocument::fromVariant(answer).toJson(QJsonDocument::Compact) : brass::toCompactJson(answer);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The receipt model logs a line per item; in the server that goes to the log
    // files, here it would only measure the terminal. Pass -log to keep it.
    const bool keepLog = app.arguments().contains(QStringLiteral("-log"));
    if (!keepLog)
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    int receipts = 300;
    for (const QString &arg : app.arguments().mid(1)) {
        if (arg.toInt() > 0)
            receipts = arg.toInt();
    }
    const QByteArray request = requestJson(100);
    const RegData reg = registration();
    const QDateTime now(QDate(2021, 1, 26), QTime(14, 5));

    // Warm-up (template table, codecs), and the check that the measured road
    // gives the very bytes of the road through Qt's JSON classes.
    const RunResult reference = runOnce(request, reg, now, true, true);
    RunResult last = runOnce(request, reg, now, false, true);
    if (last.answer != reference.answer || last.frames != reference.frames)
        qFatal("the frames or the answer differ from those through Qt's JSON classes");
    std::vector<double> samples;
    samples.reserve(size_t(receipts));
    for (int i = 0; i < receipts; ++i) {
        const double start = cpuMicroseconds();
        last = runOnce(request, reg, now);
        samples.push_back(cpuMicroseconds() - start);
    }
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples)
        sum += s;
    QTextStream out(stdout);
    out << "receipt with 100 items, " << receipts << " runs\n"
        << "  request bytes:       " << request.size() << "\n"
        << "  storage commands:    " << last.commands << " (" << last.frameBytes << " frame bytes)\n"
        << "  answer JSON bytes:   " << last.answer.size() << " (identical to Qt's JSON classes)\n"
        << "  output digest:       "
        << QCryptographicHash::hash(last.frames + last.answer, QCryptographicHash::Sha256).toHex() << "\n"
        << "  CPU us per receipt:  median " << samples[samples.size() / 2] << ", mean " << sum / samples.size()
        << ", p95 " << samples[size_t(samples.size() * 0.95)] << "\n"
        << "  CPU us per command:  " << samples[samples.size() / 2] / last.commands << "\n";
    return 0;
}
