// docs/tag-levels.md, the table of every tag at every level of every
// document the server makes, against the tag template table (the children
// of every structure, both ways) and against the request checks: every row
// of a request level gets its verdict, and every other tag of the template
// table is refused at that level naming it.

#include "processing/requestvalidator.h"

#include "fiscaldocpropertybase.h"
#include "fiscaldocpropertytemplateloader.h"
#include "fsreregistrationreport.h"
#include "regdata.h"

#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMap>
#include <QSet>
#include <QtTest>

namespace {

// Parses the Markdown table into Row values and holds each row against the JSON template rows and
// the answers of RequestValidator. initTestCase() fills both shared collections before the other
// slots read them. For a row, judge() builds a request around the row's entry that is otherwise
// complete, so that a refusal can be put down to that entry, and verdicts() compares the refusal's
// code and tag with the row. The same path then serves the tags the table leaves out, with values
// made up by anyEntry().
const char REGNUM[] = "0000000001001094";
const char SERIAL[] = "100001";
const char CASHIER[] = "Petrov P.P.";
const char CASHIER_INN[] = "500100732259";

// One table line, ready for judge(). `code` is the refusal expected: 0 for "taken" and "own", 19
// for "register", and the number leading `rule` for "refused".
struct Row
{
    QString level;
    quint16 tag = 0;
    QString verdict;
    QVariantMap entry; // empty for a row without one
    QVariantList beside;
    bool agent = false;
    int code = 0;
    QString rule;
};

// Parses one cell. The text is wrapped in brackets because a cell may hold a bare scalar such as
// 10000, which becomes the one-element array [10000]. The placeholders are filled in first, so the
// table need not repeat the constants above.
QVariant json(const QString& text)
{
    QString filled = text;
    filled.replace(QLatin1String("$REGNUM"), QLatin1String(REGNUM));
    filled.replace(QLatin1String("$SERIAL"), QLatin1String(SERIAL));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(("[" + filled + "]").toUtf8(), &error);
    // An empty text gives no element and "1, 2" gives two; both come back as an invalid QVariant,
    // which readTable() reports as a malformed cell.
    if (error.error != QJsonParseError::NoError || doc.array().size() != 1)
        return QVariant();
    return doc.toVariant().toList().first();
}

// Takes off the blanks and then one pair of backticks. The size test keeps a lone backtick, which
// both starts and ends the cell, from being cut as if it were a pair.
QString unquoted(QString cell)
{
    cell = cell.trimmed();
    if (cell.startsWith(QLatin1Char('`')) && cell.endsWith(QLatin1Char('`')) && cell.size() >= 2)
        cell = cell.mid(1, cell.size() - 2);
    return cell;
}

// The rows between the table's marker lines; `error` names a malformed one.
QList<Row> readTable(QString& error)
{
    // On an error the rows read so far are still returned, so a caller has to look at `error` and
    // not at the size of the list.
    QList<Row> rows;
    const QString path = qEnvironmentVariable("NALVEX_SOURCE_DIR") + QStringLiteral("/docs/tag-levels.md");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = path + QStringLiteral(" unreadable");
        return rows;
    }
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    bool inside = false;
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("<!-- tag levels")))
            inside = true;
        else if (line.startsWith(QLatin1String("<!-- end of tag levels")))
            inside = false;
        // The separator line "|---" has no blank after its first bar, so it fails the "| " test;
        // the heading needs the test of its own.
        if (!inside || !line.startsWith(QLatin1String("| ")) || line.startsWith(QLatin1String("| level")))
            continue;
        // A line with outer bars splits into an empty part, six cells and another empty part: 8 in
        // all. A "|" inside a cell raises the count and so makes the line malformed.
        const QStringList cells = line.split(QLatin1Char('|'));
        if (cells.size() != 8) {
            error = QStringLiteral("not six cells: ") + line;
            return rows;
        }
        Row row;
        row.level = cells.at(1).trimmed();
        bool ok = false;
        row.tag = quint16(cells.at(2).trimmed().toUInt(&ok));
        row.verdict = cells.at(3).trimmed();
        const QString entry = unquoted(cells.at(4));
        const QString beside = unquoted(cells.at(5));
        row.rule = cells.at(6).trimmed();
        if (!ok || !QStringList{ "taken", "own", "register", "refused" }.contains(row.verdict)) {
            error = QStringLiteral("no tag or verdict: ") + line;
            return rows;
        }
        if (!entry.isEmpty()) {
            const QVariant value = json(entry);
            if (!value.isValid()) {
                error = QStringLiteral("entry not JSON: ") + line;
                return rows;
            }
            // A cell with an object is the whole entry and brings its own tag; any other value is
            // put under the row's tag. For tag 1031 the cell 10000 becomes {tag: 1031, value:
            // 10000}.
            row.entry = entry.startsWith(QLatin1Char('{')) ? value.toMap()
                                                           : QVariantMap{ { "tag", row.tag }, { "value", value } };
        }
        // The bare word is a switch, not JSON: it makes judge() add tag 1222 to the item. Any
        // other text has to be one JSON value, so a row has at most one entry beside its own.
        if (beside == QLatin1String("agent")) {
            row.agent = true;
        } else if (!beside.isEmpty()) {
            const QVariant value = json(beside);
            if (!value.isValid()) {
                error = QStringLiteral("beside not JSON: ") + line;
                return rows;
            }
            row.beside.append(value);
        }
        // A refusal's code leads its rule ("19: ..."); the register's tags are 19.
        row.code = row.verdict == QLatin1String("register") ? 19 : 0;
        if (row.verdict == QLatin1String("refused"))
            row.code = row.rule.section(QLatin1Char(':'), 0, 0).toInt();
        rows.append(row);
    }
    // Without rows the loops over the table would have nothing to compare, so an empty table
    // counts as an error too.
    if (rows.isEmpty())
        error = QStringLiteral("no rows between the marker lines");
    return rows;
}

QVariantMap value(quint16 tag, const QVariant& v)
{
    return QVariantMap{ { "tag", tag }, { "value", v } };
}

QVariantMap structure(quint16 tag, const QVariantList& children)
{
    return QVariantMap{ { "tag", tag }, { "fiscprops", children } };
}

// Gives 0 for an entry that is not a map or has no tag, such as the empty entry of a row whose
// cell is blank.
quint16 tagOf(const QVariant& entry)
{
    return quint16(entry.toMap().value(QStringLiteral("tag")).toUInt());
}

// `list` with `entries` put in, each replacing an entry of its tag.
QVariantList replaced(QVariantList list, const QVariantList& entries)
{
    // Works on its own copy of the list. Places of replaced entries are kept and new tags go to
    // the end; if `entries` names a tag twice, the later one stands.
    for (const QVariant& e : entries) {
        bool found = false;
        for (QVariant& old : list)
            if (tagOf(old) == tagOf(e)) {
                old = e;
                found = true;
            }
        if (!found)
            list.append(e);
    }
    return list;
}

// The item judge() starts from. Its 10000 for a quantity of "1" is the same figure judge() gives
// as the correction's sum and as the payment 1031, so the figures of a request agree.
QVariantList baseItem()
{
    return { value(1214, 4),     value(1212, 1),  value(1030, "Чай"),
             value(1079, 10000), value(1023, "1"), value(1199, 1) };
}

QVariantMap basis()
{
    return structure(1174, { value(1177, "Акт"), value(1178, "Sun, 15 Mar 2020 14:30:00 +0300"), value(1179, "7") });
}

// A full set of registration entries; judge() lays the row's entry over it, so that one entry
// alone differs from this set.
QVariantList registrationBase()
{
    return { value(1048, "ООО \"Демо\""), value(1018, "7707083893"), value(1037, REGNUM),
             value(1009, "г. Москва, ул. Тверская, д. 1"), value(1187, "Магазин"), value(1017, "7704211201"),
             value(1046, "ОФД"), value(1117, "shop@example.ru"), value(1060, "www.nalog.gov.ru"), value(1062, 1) };
}

// The register's state before a re-registration, and the registration receipts and corrections are
// checked against. Its texts are those of registrationBase(); keep the two in step.
pellan::RegData registered()
{
    pellan::RegData reg;
    reg.setUserName("ООО \"Демо\"");
    reg.setUserInn("7707083893");
    reg.setRegNumeber(REGNUM);
    reg.setCashBoxSerial(SERIAL);
    reg.setCashboxFlags(0);
    reg.setTaxes(1);
    reg.setPaymentAddress("г. Москва, ул. Тверская, д. 1");
    reg.setPaymentPlace("Магазин");
    reg.setOfdInn("7704211201");
    reg.setOfdName("ОФД");
    reg.setFnsSite("www.nalog.gov.ru");
    reg.setUserEMail("shop@example.ru");
    return reg;
}

// judge() asks this to learn whether the entry under test is itself a payment, in which case it
// adds none of its own.
bool paymentTag(quint16 tag)
{
    return tag == 1031 || tag == 1081 || tag == 1215 || tag == 1216 || tag == 1217;
}

// These names are the data rows of verdicts() and are matched as text in judge(). The numeric ones
// are also read as structure tags, so a new level needs a branch in judge() as well as its name
// here.
const QStringList REQUEST_LEVELS{ "receipt", "correction", "1059", "1223", "1224", "1084", "1174", "registration",
                                  "re-registration" };
const QStringList REPORT_LEVELS{ "shift opening", "shift closing", "settlements report", "storage closing" };

// What the server answers a request of the level holding `own` (the row's
// entry and what goes beside it): 0, or the refusal.
RequestRefusal judge(const QString& level, const QVariantList& own, bool agent)
{
    RequestRefusal refusal;
    const quint16 first = own.isEmpty() ? 0 : tagOf(own.first());
    if (level == QLatin1String("registration") || level == QLatin1String("re-registration")) {
        const bool again = level == QLatin1String("re-registration");
        // A first registration needs the full set around the entry, while a re-registration starts
        // from 1101 alone, the rest being known from registered().
        const QVariantList props = again ? replaced({ value(1101, 4) }, own) : replaced(registrationBase(), own);
        FiscTask task;
        task.setData(QVariantMap{ { "fiscprops", props } });
        task.setCashier(Cashier(QString::fromUtf8(CASHIER), QString::fromLatin1(CASHIER_INN)));
        // The checks run in stages and the first refusal is the answer: the request itself, then
        // the report taking the entries, then the resulting record.
        if (!RequestValidator::checkRegistration(task, refusal))
            return refusal;
        pellan::RegData before = again ? registered() : pellan::RegData();
        before.setCashBoxSerial(SERIAL);
        QScopedPointer<pellan::FsRegistrationReport> report(again ? new pellan::FsReRegistrationReport
                                                                  : new pellan::FsRegistrationReport);
        report->setData(before, QString(), QDateTime());
        pellan::FDPropertyMap map;
        pellan::FiscalDocPropertyTemplateLoader loader;
        // Entries the loader makes no property of are left out of the map only; `props` still has
        // them when checkRegistrationRecord() runs.
        for (const QVariant& e : props)
            if (const pellan::PFiscalDocPropertyBase p = loader.parseMap(e.toMap()))
                map.insert(p->tag(), p);
        // Tag 0 matches no row with a real tag, so this outcome shows up as a fault both for a row
        // to be taken and for one to be refused.
        if (!report->changeProperties(map))
            return RequestRefusal{ 242, 0, QStringLiteral("the registration report does not take the list") };
        RequestValidator::checkRegistrationRecord(props, before, report->data(), again, refusal);
        return refusal;
    }
    QVariantList item = baseItem();
    if (agent)
        item.append(value(1222, 4));
    QVariantList props;
    quint8 kind = 1;
    qint64 sum = 0;
    if (level == QLatin1String("correction") || level == QLatin1String("1174")) {
        kind = 7;
        sum = 10000;
        QVariantList head{ value(1173, 0), basis() };
        // At level 1174 the entry goes among the children of the basis, replacing the one of its
        // tag; at level "correction" it goes beside the basis, and an entry 1174 replaces the
        // basis as a whole.
        if (level == QLatin1String("1174"))
            head = { value(1173, 0), structure(1174, replaced(basis().value("fiscprops").toList(), own)) };
        else
            head = replaced(head, own);
        props = head;
        // The sum of 10000 stands in for a payment. When the row brings a payment entry, the sum
        // goes back to 0 so that the amount is not given twice.
        for (const QVariant& e : own)
            if (paymentTag(tagOf(e)))
                sum = 0;
    } else {
        // Entries of 1059 are merged into the item, whereas 1223 and 1224 become a structure
        // inside it holding just the row's entries.
        if (level == QLatin1String("1059"))
            item = replaced(item, own);
        else if (level == QLatin1String("1223") || level == QLatin1String("1224"))
            item.append(structure(quint16(level.toUInt()), own));
        if (level == QLatin1String("1084"))
            props.append(structure(1084, own));
        else if (level == QLatin1String("receipt"))
            props = own;
        // A request needs an item. Only the receipt row for 1059 brings its own, and a second one
        // would blur what is being judged.
        if (first != 1059 || level != QLatin1String("receipt"))
            props.append(structure(1059, item));
        bool paid = false;
        for (const QVariant& e : props)
            paid = paid || paymentTag(tagOf(e));
        if (!paid)
            props.append(value(1031, 10000));
    }
    QSharedPointer<pellan::BaseCheck> receipt;
    if (!RequestValidator::check(kind, props, sum, 6, refusal, receipt))
        return refusal;
    // Reached only when the request itself was taken; this second check sets it against the
    // registration data.
    RequestValidator::checkReceiptRegistration(kind, props, registered(), refusal);
    return refusal;
}

// A value of the tag's type for a tag the table does not list.
QVariantMap anyEntry(quint16 tag, const QVariantMap& row, const QMap<quint16, QVariantMap>& templates)
{
    // A structure gets its first child, made the same way, so the recursion goes down until a
    // template without items is met. Items are looked at before the type.
    const QVariantList items = row.value(QStringLiteral("items")).toList();
    if (!items.isEmpty()) {
        const quint16 child = quint16(items.first().toUInt());
        return structure(tag, { anyEntry(child, templates.value(child), templates) });
    }
    switch (row.value(QStringLiteral("type")).toInt()) {
    case pellan::String:
        return value(tag, "1");
    case pellan::Fvln:
        return value(tag, "1");
    case pellan::UnixTime:
        return value(tag, "Sun, 15 Mar 2020 14:30:00 +0300");
    case pellan::Bool:
        return value(tag, 1);
    default:
        return value(tag, 1);
    }
}

} // namespace

class TestTagLevels : public QObject
{
    Q_OBJECT

private:
    // Filled once by initTestCase() and only read afterwards.
    QList<Row> m_rows;
    // The raw template rows by tag; a row with "items" is a structure.
    QMap<quint16, QVariantMap> m_templates;

private slots:
    void initTestCase()
    {
        // The request checks log what they refuse: thousands of lines here.
        QLoggingCategory::setFilterRules(QStringLiteral("*.warning=false\n*.info=false\n*.debug=false"));
        QString error;
        m_rows = readTable(error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        pellan::FiscalDocPropertyTemplateLoader loader;
        QFile file(QStringLiteral(":/frdocprops.json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The resource is read as one JSON object per line. A line that does not parse gives an
        // empty map, which the test for "type" or "items" then drops.
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QVariantMap row = QJsonDocument::fromJson(line).toVariant().toMap();
            if (row.contains(QStringLiteral("type")) || row.contains(QStringLiteral("items")))
                m_templates.insert(quint16(row.value(QStringLiteral("tag")).toUInt()), row);
        }
        // Guards the sweep in verdicts(): with few or no templates loaded it would pass without
        // having tried much.
        QVERIFY(m_templates.size() > 100);
    }

    // Every child of every structure of the template table is a row of
    // that structure's level, and every row of a structure's level a child.
    void structuresAreTheTemplates()
    {
        QMap<quint16, QSet<quint16>> listed;
        QSet<QPair<QString, quint16>> seen;
        for (const Row& row : qAsConst(m_rows)) {
            QVERIFY2(!seen.contains({ row.level, row.tag }),
                     qPrintable(QStringLiteral("%1 twice at %2").arg(row.tag).arg(row.level)));
            seen.insert({ row.level, row.tag });
            bool number = false;
            // "1059" converts and is a structure's level; "receipt" does not and has to be one of
            // the known names, so a misspelt level fails here.
            const quint16 level = quint16(row.level.toUInt(&number));
            if (number)
                listed[level].insert(row.tag);
            else
                QVERIFY2(REQUEST_LEVELS.contains(row.level) || REPORT_LEVELS.contains(row.level),
                         qPrintable(row.level));
        }
        QSet<quint16> structures;
        for (auto it = m_templates.cbegin(); it != m_templates.cend(); ++it) {
            const QVariantList items = it->value(QStringLiteral("items")).toList();
            if (items.isEmpty())
                continue;
            structures.insert(it.key());
            QSet<quint16> children;
            for (const QVariant& c : items)
                children.insert(quint16(c.toUInt()));
            // A structure without any row gives an empty set here and fails, since its own
            // children are not empty.
            QCOMPARE(listed.value(it.key()), children);
        }
        // The loop above starts from the templates, so it cannot see a numeric level that is no
        // structure; comparing the key sets does.
        QCOMPARE(QSet<quint16>(listed.keyBegin(), listed.keyEnd()), structures);
    }

    // Every row of a request level gets its verdict from the request checks;
    // every other tag of the template table is refused there naming it.
    void verdicts_data()
    {
        QTest::addColumn<QString>("level");
        for (const QString& level : REQUEST_LEVELS)
            QTest::newRow(qPrintable(level)) << level;
    }

    void verdicts()
    {
        QFETCH(QString, level);
        // Faults are collected and reported together at the end, so one run shows every wrong row
        // of the level.
        QStringList faults;
        QSet<quint16> listed;
        for (const Row& row : qAsConst(m_rows)) {
            if (row.level != level)
                continue;
            listed.insert(row.tag);
            const RequestRefusal got = judge(level, QVariantList{ row.entry } + row.beside, row.agent);
            const bool taken = row.verdict == QLatin1String("taken") || row.verdict == QLatin1String("own");
            if (taken && got.code != 0)
                faults << QStringLiteral("%1 at %2: refused %3 %4")
                                  .arg(row.tag)
                                  .arg(level)
                                  .arg(got.code)
                                  .arg(got.text());
            // The code alone is not enough: the refusal has to name the row's tag, or the request
            // was refused for some other entry.
            if (!taken && (got.code != row.code || got.tag != row.tag))
                faults << QStringLiteral("%1 at %2: %3 (%4 expected, naming it)")
                                  .arg(row.tag)
                                  .arg(level)
                                  .arg(got.code ? QString::number(got.code) + QLatin1Char(' ') + got.text()
                                                : QStringLiteral("taken"))
                                  .arg(row.code);
        }
        // A level whose rows were lost from the table would otherwise go through the loop above
        // without a comparison.
        QVERIFY(!listed.isEmpty());
        bool number = false;
        const quint16 structure = quint16(level.toUInt(&number));
        for (auto it = m_templates.cbegin(); it != m_templates.cend(); ++it) {
            // The custom requisites (40001-41000) are the user's own, not
            // the format's: taken at every level.
            if (listed.contains(it.key()) || (number && it.key() == structure) || pellan::isCustomTag(it.key()))
                continue;
            // Inside agent or supplier data the item is an agent's.
            const bool agent = level == QLatin1String("1223") || level == QLatin1String("1224");
            const RequestRefusal got = judge(level, { anyEntry(it.key(), *it, m_templates) }, agent);
            // The table gives no code for these tags, so any refusal will do as long as its text
            // has the tag's number.
            if (got.code == 0 || !got.text().contains(QString::number(it.key())))
                faults << QStringLiteral("%1 at %2, not in the table: %3")
                                  .arg(it.key())
                                  .arg(level)
                                  .arg(got.code ? QString::number(got.code) + QLatin1Char(' ') + got.text()
                                                : QStringLiteral("taken"));
        }
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    }

    // The reports are made from routes without a body: every tag of theirs
    // is the register's.
    void reportsAreTheRegisters()
    {
        for (const Row& row : qAsConst(m_rows))
            if (REPORT_LEVELS.contains(row.level))
                QCOMPARE(row.verdict, QStringLiteral("register"));
    }
};

QTEST_GUILESS_MAIN(TestTagLevels)
#include "tst_taglevels.moc"
