/*
 * Checks how GzipStreamWrapper inflates and deflates, with zlib called directly as the independent
 * packer. deflateWith builds the zlib and gzip inputs, so inflation is tested against streams the
 * wrapper did not make; roundTrip then feeds the wrapper's own output back to it. Bad input must
 * give an empty array, and the warning text or the tooLarge flag tells the causes apart. QtTest
 * runs a test slot once per row of its _data slot, where it has one.
 */
#include "sys/gzipstreamwrapper.h"

#include <QRandomGenerator>
#include <QtTest>

#include <zlib.h>

using brass::GzipStreamWrapper;

namespace {

// Deflates with the given window bits (15 zlib, 31 gzip), optionally with a
// preset dictionary (zlib only).
QByteArray deflateWith(const QByteArray &data, int windowBits, const QByteArray &dictionary = QByteArray())
{
    // Zeroed zalloc, zfree and opaque select zlib's own allocators; deflateInit2 reads them, so
    // they must be set before it runs.
    z_stream s{};
    if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // The dictionary goes in between init and the first deflate call. It also marks the stream
    // header, so an inflater stops and asks for the same dictionary.
    if (!dictionary.isEmpty())
        deflateSetDictionary(&s, reinterpret_cast<const Bytef *>(dictionary.constData()), uInt(dictionary.size()));
    // deflateBound is the worst case for this size, so the single Z_FINISH call below has room to
    // end the stream. total_out then cuts off the unused zeros.
    QByteArray out(int(deflateBound(&s, uLong(data.size()))) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    s.avail_in = uInt(data.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = uInt(out.size());
    deflate(&s, Z_FINISH);
    out.resize(int(s.total_out));
    deflateEnd(&s);
    return out;
}

// 31 is 15, a 32 KiB window, plus 16, which makes zlib write a gzip header and trailer.
QByteArray gzip(const QByteArray &data) { return deflateWith(data, 31); }
QByteArray zlibStream(const QByteArray &data) { return deflateWith(data, 15); }

QByteArray randomBytes(int size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        out[i] = char(QRandomGenerator::global()->bounded(256));
    return out;
}

} // namespace

class TestGzip : public QObject
{
    Q_OBJECT
private slots:
    void inflatesBothFramings_data();
    void inflatesBothFramings();
    void roundTrip_data();
    void roundTrip();
    void refusesBadInput_data();
    void refusesBadInput();
    void onlyFirstGzipMemberIsInflated();
    void sizeLimitStopsInflation();
};

void TestGzip::inflatesBothFramings_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<bool>("gzipFraming");
    const QByteArray json = R"({"idSession":"abc","list":[1,2,3]})";
    QTest::newRow("gzip json") << json << true;
    QTest::newRow("zlib json") << json << false;
    // Exactly two output steps: the third call yields nothing and ends it.
    QTest::newRow("gzip 2048") << QByteArray(2048, 'x') << true;
    QTest::newRow("zlib 1024") << randomBytes(1024) << false;
    QTest::newRow("gzip large random") << randomBytes(300000) << true;
}

void TestGzip::inflatesBothFramings()
{
    QFETCH(QByteArray, plain);
    QFETCH(bool, gzipFraming);
    const QByteArray packed = gzipFraming ? gzip(plain) : zlibStream(plain);
    QCOMPARE(GzipStreamWrapper::gzuncompress(packed), plain);
}

void TestGzip::roundTrip_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::newRow("one byte") << QByteArray("a");
    QTest::newRow("text") << QByteArray("Кассовый чек").repeated(50);
    QTest::newRow("random 5000") << randomBytes(5000);
    QTest::newRow("zeros 1 MiB") << QByteArray(1 << 20, '\0');
}

void TestGzip::roundTrip()
{
    QFETCH(QByteArray, plain);
    const QByteArray packed = GzipStreamWrapper::gzcompress(plain);
    QVERIFY(!packed.isEmpty());
    // 0x78 is method 8 (deflate) with window code 7, that is 2^(7+8) = 32 KiB; gzip would begin
    // with 0x1f.
    QCOMPARE(quint8(packed.at(0)), quint8(0x78)); // zlib header, not gzip
    QCOMPARE(GzipStreamWrapper::gzuncompress(packed), plain);
}

void TestGzip::refusesBadInput_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("warns");
    const QByteArray good = gzip(QByteArray("some text that is long enough to be cut").repeated(40));
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("4 bytes") << good.left(4) << true;
    QTest::newRow("5 bytes, no header") << QByteArray("hello") << false;
    QTest::newRow("plain json") << QByteArray(R"({"result":0})") << false;
    QByteArray corrupt = good;
    // The gzip header takes the first 10 bytes, so offsets 12 to 39 hit the deflate data and leave
    // the header readable.
    for (int i = 12; i < 40; ++i)
        corrupt[i] = char(corrupt[i] ^ 0x5a);
    QTest::newRow("corrupt body") << corrupt << false;
    // Cut off in transit: the part is not passed on as if it were whole.
    QTest::newRow("truncated gzip") << good.left(good.size() / 2) << true;
    QTest::newRow("preset dictionary")
        << deflateWith("dictionary words dictionary", 15, "dictionary words") << false;
}

void TestGzip::refusesBadInput()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, warns);
    // Static so that the lambda needs no capture and still converts to a plain function pointer;
    // it outlives a row, hence the clear().
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &, const QString &text) {
            if (type == QtWarningMsg)
                warnings << text;
        });
    const QByteArray out = GzipStreamWrapper::gzuncompress(input);
    // Put back before the checks: a failing check returns at once and would leave the handler
    // installed.
    qInstallMessageHandler(previous);
    QVERIFY(out.isEmpty());
    QCOMPARE(warnings, warns ? QStringList{"gzuncompress: Input data is truncated"} : QStringList());
}

void TestGzip::onlyFirstGzipMemberIsInflated()
{
    const QByteArray both = gzip("first member;") + gzip("second member");
    QCOMPARE(GzipStreamWrapper::gzuncompress(both), QByteArray("first member;"));
}

void TestGzip::sizeLimitStopsInflation()
{
    // A small body that inflates to 10 MiB: refused under a 1 MiB limit,
    // kept whole at exactly its size.
    const QByteArray bomb = gzip(QByteArray(10 << 20, 'a'));
    QVERIFY(bomb.size() < 20000);
    bool tooLarge = false;
    QVERIFY(GzipStreamWrapper::gzuncompress(bomb, 1 << 20, &tooLarge).isEmpty());
    QVERIFY(tooLarge);
    // The limit is inclusive: 10485760 bytes pass under a limit of 10485760. The flag is still
    // true from the call before, so this call has to reset it.
    QCOMPARE(GzipStreamWrapper::gzuncompress(bomb, 10 << 20, &tooLarge).size(), 10 << 20);
    QVERIFY(!tooLarge);
    // Corrupt input is not mistaken for an oversized one.
    QVERIFY(GzipStreamWrapper::gzuncompress("not compressed data", 10, &tooLarge).isEmpty());
    QVERIFY(!tooLarge);
}

QTEST_GUILESS_MAIN(TestGzip)
#include "tst_gzip.moc"
