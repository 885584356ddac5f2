// Randomised inputs for the tag-length-value parser, the storage answer
// decoders and the product-code classifier, plus the inputs that once broke
// them (kept in tests/tlvfuzz/cases as hexadecimal text, one case a line).
#include "tlvfuzzcase.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtTest>

namespace {

// A plausible record stream: known tags with random lengths and values,
// sometimes a structure, sometimes a cut or a stray byte.
QByteArray randomRecords(QRandomGenerator &rng, QDataStream::ByteOrder order, int depth = 0)
{
    static const quint16 tags[] = { 1001, 1012, 1018, 1020, 1021, 1023, 1038, 1054, 1055, 1059, 1077,
                                    1084, 1162, 1174, 1194, 1196, 1205, 1213, 1003, 1045, 40001 };
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setByteOrder(order);
    const int records = rng.bounded(1, 6);
    for (int r = 0; r < records; ++r) {
        out << tags[rng.bounded(int(sizeof(tags) / sizeof(tags[0])))];
        QByteArray value(rng.bounded(0, 24), '\0');
        for (char &c : value)
            c = char(rng.bounded(256));
        if (depth < 2 && rng.bounded(3) == 0) // nested content made of records itself
            value = randomRecords(rng, order, depth + 1).left(rng.bounded(0, 64));
        quint16 length = quint16(value.size());
        if (rng.bounded(8) == 0)
            length = quint16(rng.bounded(65536));
        out << length;
        out.writeRawData(value.constData(), value.size());
    }
    if (rng.bounded(5) == 0)
        data.chop(rng.bounded(qMax(1, data.size())));
    return data;
}

} // namespace

class TstTlvFuzz : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Warnings of skipped tags and rejected codes are expected by the thousand.
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &msg) {
            if (type == QtFatalMsg)
                qt_assert(msg.toLocal8Bit().constData(), "", 0);
        });
    }

    void regressionCases()
    {
        QFile file(QFINDTESTDATA("tlvfuzz/cases.txt"));
        QVERIFY2(file.open(QIODevice::ReadOnly), "cases.txt not found");
        int count = 0;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine().trimmed();
            if (line.isEmpty() || line.startsWith('#'))
                continue;
            ++count;
            QVERIFY2(tlvfuzz::runCase(QByteArray::fromHex(line)), line.constData());
        }
        QVERIFY(count > 0);
    }

    void randomInputs()
    {
        QRandomGenerator rng(0x7115);
        for (int i = 0; i < 150000; ++i) {
            QByteArray data;
            const int kind = rng.bounded(4);
            if (kind < 2) {
                data = QByteArray(1, char(kind)) + randomRecords(rng, kind ? QDataStream::BigEndian
                                                                          : QDataStream::LittleEndian);
            } else {
                data = QByteArray(rng.bounded(1, 40), '\0');
                for (char &c : data)
                    c = char(rng.bounded(256));
                data[0] = char(kind);
            }
            if (!tlvfuzz::runCase(data))
                QFAIL(qPrintable(QStringLiteral("invariant broken for %1").arg(QString::fromLatin1(data.toHex()))));
        }
    }
};

QTEST_GUILESS_MAIN(TstTlvFuzz)
#include "tst_tlvfuzz.moc"
