// Builds, serialises and parses a receipt-like tag property tree with 100
// and 500 item lines; prints microseconds and heap allocations per document.
#include "fiscaldoccomplexproperty.h"
#include "fiscaldocproperty.h"
#include "fiscaldocpropertytemplateloader.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTextStream>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Counts calls of the operator new below, from any thread. Memory taken straight from malloc does
// not pass through it.
std::atomic<quint64> g_allocations { 0 };
}

// Replaces the global operator, so it has to stay outside the unnamed namespace. A request for
// zero bytes must still give a non-null pointer, hence the one-byte malloc.
void *operator new(std::size_t size)
{
    ++g_allocations;
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// Both forms of delete must use free, because the memory comes from malloc.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

using namespace pellan;

namespace {

PFiscalDocPropertyBase scalar(FiscalDocPropertyTemplateLoader &loader, quint16 tag, const QVariant &value)
{
    PFiscalDocPropertyBase p = loader[tag];
    p->setValue(value);
    return p;
}

// Gives items + 8 top-level records: six at the head, one per item and two totals. For 100 items,
// total comes to 209900.
FiscalDocPropertyList buildReceipt(int items)
{
    FiscalDocPropertyTemplateLoader loader;
    FiscalDocPropertyList doc;
    doc << scalar(loader, 1048, QStringLiteral("ООО Ромашка"))
        << scalar(loader, 1018, QStringLiteral("7707083893"))
        << scalar(loader, 1021, QStringLiteral("Иванова А.Б."))
        << scalar(loader, 1012, QDateTime(QDate(2021, 1, 26), QTime(9, 30), Qt::OffsetFromUTC, 10800))
        << scalar(loader, 1054, 1u) << scalar(loader, 1055, 1u);
    qulonglong total = 0;
    for (int i = 0; i < items; ++i) {
        // setItems is called through the complex type, so the cast must succeed for this tag.
        auto item = loader[1059].dynamicCast<FiscalDocComplexProperty>();
        const qulonglong price = 1000 + static_cast<qulonglong>(i);
        total += price * 2;
        item->setItems({ scalar(loader, 1214, 4u), scalar(loader, 1212, 1u),
                         scalar(loader, 1030, QStringLiteral("Товар номер %1").arg(i)),
                         scalar(loader, 1079, price),
                         scalar(loader, 1023, QVariantMap { { "rm", "1000" }, { "value", "2000" } }),
                         scalar(loader, 1199, 1u), scalar(loader, 1043, price * 2),
                         scalar(loader, 1162, QByteArray("450d042f4ef3b2d5")) });
        doc << item;
    }
    doc << scalar(loader, 1020, total) << scalar(loader, 1031, total);
    return doc;
}

QByteArray serializeReceipt(const FiscalDocPropertyList &doc)
{
    QByteArray out;
    for (const auto &p : doc)
        out += p->serialize(QDataStream::LittleEndian, true);
    return out;
}

// Counts top-level records only; those nested in an item are consumed by its own parse call.
int parseReceipt(const QByteArray &bytes)
{
    FiscalDocPropertyTemplateLoader loader;
    QDataStream in(bytes);
    // Has to match the order used in serializeReceipt. Tag 1059 is stored as bytes 23 04 and would
    // read as 8964 in QDataStream's default big-endian order.
    in.setByteOrder(QDataStream::LittleEndian);
    int count = 0;
    while (!in.atEnd()) {
        quint16 tag = 0;
        in >> tag;
        auto p = loader[tag];
        if (!p->parse(in, 10800))
            qFatal("parse failed at tag %u", tag);
        ++count;
    }
    return count;
}

// The first call of work runs before the counter and timer are read, which keeps one-time set-up
// out of the averages.
template <typename F>
void measure(QTextStream &out, const char *what, int items, int rounds, F &&work)
{
    work(); // warm up
    const quint64 before = g_allocations.load();
    QElapsedTimer timer;
    timer.start();
    for (int r = 0; r < rounds; ++r)
        work();
    const double us = timer.nsecsElapsed() / 1000.0 / rounds;
    const double allocs = double(g_allocations.load() - before) / rounds;
    out << QString("%1 items %2: %3 us, %4 allocations per document\n")
               .arg(items, 3).arg(QString::fromLatin1(what), -9).arg(us, 9, 'f', 1).arg(allocs, 8, 'f', 0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    FiscalDocPropertyTemplateLoader::init();
    QTextStream out(stdout);
    for (const int items : { 100, 500 }) {
        // Fewer rounds offset the larger document: 200 x 100 is 20000 item lines, 50 x 500 is
        // 25000.
        const int rounds = items == 100 ? 200 : 50;
        const FiscalDocPropertyList doc = buildReceipt(items);
        const QByteArray bytes = serializeReceipt(doc);
        // Parsing here also checks the bytes before timing, as a failure ends the program. It
        // should print 108 and 508 records.
        out << QString("%1 items: %2 bytes, %3 records\n").arg(items).arg(bytes.size()).arg(parseReceipt(bytes));
        // The document is a temporary, so its destruction is timed along with its construction.
        measure(out, "build", items, rounds, [items] { return buildReceipt(items).size(); });
        measure(out, "serialise", items, rounds, [&doc] { return serializeReceipt(doc).size(); });
        measure(out, "parse", items, rounds, [&bytes] { return parseReceipt(bytes); });
    }
    return 0;
}
