// Prints nanoseconds per operation of the fixed-point number (setDouble, +=,
// ==, toString) and the cost of opening and releasing a SQLite connection
// through the connector base. Run: bench_brasscore [iterations]
#include "numbers/fixnumber.h"
#include "sqlite/basesqlitedbconnector.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextStream>
#include <QVector>

#include <cstdio>

namespace {

// The measured bodies feed their results into this sum. A volatile write has to be carried out, so
// the compiler cannot drop the work that leads to it.
volatile qint64 g_sink = 0;

// The body gets the index from 0 in both passes, so the warm-up repeats the first tenth of the
// timed work; below 10 iterations there is no warm-up. The count must be above 0, since the
// elapsed time is divided by it. The cost of the loop itself is part of the figure.
template <typename F>
void measure(const char *name, qint64 iterations, F body)
{
    // One warm-up pass of a tenth, then the timed pass.
    for (qint64 i = 0; i < iterations / 10; ++i)
        body(i);
    QElapsedTimer timer;
    timer.start();
    for (qint64 i = 0; i < iterations; ++i)
        body(i);
    const double ns = double(timer.nsecsElapsed()) / double(iterations);
    std::printf("%-40s %12.1f ns/op  (%lld ops)\n", name, ns, static_cast<long long>(iterations));
}

class BenchDb : public brass::BaseSqliteDbConnector
{
public:
    // The counter handed to the base follows the mode, so read-only and read-write connectors do
    // not share one. The base gets its address, which is why the counters are static and outlive
    // each connector.
    explicit BenchDb(const QString &file, ConnectionMode mode = ReadWrite)
        : BaseSqliteDbConnector(QStringLiteral("BenchDb-"), mode, mode == ReadOnly ? &s_ro : &s_rw), m_file(file)
    {
    }
    QString path() const override { return m_file; }
    QString connectionName() const override { return objectName(); }
    // A failed query, an empty table and a stored 0 all end as version 0 and false.
    bool getMetaData(qint32 &version, EMetadataState &) override
    {
        QSqlQuery query(database());
        version = query.exec(QStringLiteral("select metadataVersion from benchmetadata")) && query.next()
                      ? query.value(0).toInt()
                      : 0;
        return version != 0;
    }
    qint32 requiredVersion() const override { return 1; }
    // Refusing is enough here: the file is made with version 1 in its table, which is what
    // requiredVersion() asks for.
    bool upgrade(qint32) override { return false; }

private:
    QString m_file;
    static QThreadStorage<int> s_rw;
    static QThreadStorage<int> s_ro;
};

QThreadStorage<int> BenchDb::s_rw;
QThreadStorage<int> BenchDb::s_ro;

} // namespace

int main(int argc, char *argv[])
{
    // Qt loads its SQL drivers as plugins, which needs the application object first.
    QCoreApplication app(argc, argv);
    const qint64 n = argc > 1 ? QByteArray(argv[1]).toLongLong() : 2000000;

    QVector<double> doubles;
    // Spreads the inputs between 0.005 and 100.004: i = 1 gives 7.924, and i = 13 gives 102947 %
    // 100000 = 2947, so 2.952.
    for (int i = 0; i < 1024; ++i)
        doubles << (i * 7919 % 100000) / 1000.0 + 0.005;

    measure("FixNumber::setDouble", n, [&](qint64 i) {
        brass::FixNumber f;
        // The table has 1024 entries, a power of two, so the mask wraps the index (1024 becomes 0)
        // without a division.
        f.setDouble(doubles[i & 1023]);
        g_sink += f.value();
    });

    brass::FixNumber acc;
    const brass::FixNumber step(100, qint64(12345));
    measure("FixNumber::operator+= (same multiplier)", n, [&](qint64) { acc += step; });
    const brass::FixNumber fine(1000, qint64(5));
    brass::FixNumber acc2;
    measure("FixNumber::operator+= (scaled)", n, [&](qint64) {
        // Set back in each round so that the addition meets multipliers 100 and 1000 again; a sum
        // carried over could keep the finer one and measure the other case. The assignment is part
        // of the figure.
        acc2 = brass::FixNumber(100, qint64(1));
        acc2 += fine;
    });
    // Reading both sums after the loops gives the additions a use.
    g_sink += acc.value() + acc2.value();

    const brass::FixNumber a(100, qint64(100)), b(1000, qint64(1000));
    measure("FixNumber::operator== (same multiplier)", n, [&](qint64 i) {
        // The left side is 0 and 1 by turns, so the operands are not the same in each round.
        g_sink += brass::FixNumber(100, qint64(i & 1)) == a;
    });
    measure("FixNumber::operator== (scaled)", n, [&](qint64) { g_sink += a == b; });

    const brass::FixNumber big(100, qint64(123456789));
    measure("FixNumber::toString()", n / 4, [&](qint64) { g_sink += big.toString().size(); });
    measure("FixNumber::toString('.', ' ')", n / 4,
            [&](qint64) { g_sink += big.toString(QLatin1Char('.'), QLatin1Char(' ')).size(); });

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("bench.db"));
    {
        // Made as the programs make their files: a read-write connector
        // opens only a file that exists.
        QString error;
        brass::BaseSqliteDbConnector::createWhole(file, [](QSqlDatabase &made) {
            QSqlQuery query(made);
            return query.exec(QStringLiteral("create table benchmetadata (metadataVersion integer)"))
                   && query.exec(QStringLiteral("insert into benchmetadata values (1)"));
        }, error);
    }
    const qint64 opens = 2000;
    // No other BenchDb is alive during these rounds, unlike the "already open" case below, where
    // outer holds the connection.
    measure("connector init+release, read-write", opens, [&](qint64) {
        BenchDb db(file);
        db.init();
        // Adds 1 for a connection that opened, so failed opens change the final checksum.
        g_sink += db.database().isOpen();
        db.release();
    });
    measure("connector init+release, read-only", opens, [&](qint64) {
        BenchDb db(file, brass::BaseSqliteDbConnector::ReadOnly);
        db.init();
        g_sink += db.database().isOpen();
        db.release();
    });
    {
        // Initialised before the timed rounds and released after checkVersion, so the inner init
        // and release pairs run nested in an open connection.
        BenchDb outer(file);
        outer.init();
        measure("connector init+release, already open", n / 10, [&](qint64) {
            outer.init();
            outer.release();
        });
        qint32 version = 0;
        QString error;
        measure("connector checkVersion", opens * 5, [&](qint64) { g_sink += outer.checkVersion(version, error); });
        outer.release();
    }
    // The warm-up passes count in the sum too, and it depends on n, so compare it between runs
    // with the same argument.
    std::printf("(checksum %lld)\n", static_cast<long long>(g_sink));
    return 0;
}
