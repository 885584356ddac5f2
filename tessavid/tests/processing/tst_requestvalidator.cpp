// The receipt request against the fiscal data format: every rule refuses
// with its result code and names the tag, and the edge values just inside
// each rule pass.

#include "processing/requestvalidator.h"

#include "basecheck.h"
#include "fiscaldocpropertytemplateloader.h"
#include "fsreregistrationreport.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

// An item of 100.00 at 20 % with the given entries put in front (a later
// entry of the same tag is refused as a repetition, so the tests give
// their own tags and leave the default out).
QString item(const QString& extra = QString(), const QString& drop = QString())
{
    // An entry goes into the item in one of three ways: from extra, from the defaults, or not at
    // all when drop lists its tag. With both arguments empty the result is the complete valid item
    // that a row then spoils in one place.
    QStringList parts;
    // The values are JSON source text, not plain strings, so texts carry their own quotes: the
    // name is "\"Tea\"" and the quantity is the text "1", while the price is a bare number. A
    // price of 10000 times a quantity of 1 gives the total of 10000 that the payment rows rely on.
    const QList<QPair<QString, QString>> defaults{{"1214", "4"}, {"1212", "1"}, {"1030", "\"Tea\""},
                                                  {"1079", "10000"}, {"1023", "\"1\""}, {"1199", "1"}};
    // A default gives way when extra holds its tag in exactly the form "tag":1199, with a bare
    // number and a comma behind it. An extra tag written as " 1199" or 1199.5 does not match, so
    // the default stays and the item is still complete. The search also sees tags inside nested
    // entries.
    for (const auto& d : defaults)
        if (!extra.contains("\"tag\":" + d.first + ",") && !drop.split(',').contains(d.first))
            parts << QStringLiteral("{\"tag\":%1,\"value\":%2}").arg(d.first, d.second);
    // An empty extra must not be put in front: the join would then start with a comma and the JSON
    // would not parse.
    if (!extra.isEmpty())
        parts.prepend(extra);
    // Tag 1059 is the item structure. No comma is added around it, so callers join further entries
    // with a comma of their own.
    return QStringLiteral("{\"tag\":1059,\"fiscprops\":[%1]}").arg(parts.join(','));
}

// Turns comma-separated JSON entries into the variant list the validator takes. Empty text becomes
// "[]" and so an empty list, which is how a row sends a request with nothing in it.
QVariantList list(const QString& entries)
{
    QJsonParseError error;
    // The text goes through UTF-8 because fromJson takes bytes; letters outside ASCII, as in the
    // Cyrillic name row, come back unchanged.
    const QJsonDocument doc = QJsonDocument::fromJson(("[" + entries + "]").toUtf8(), &error);
    // A typing mistake in a row would otherwise yield an empty list, and a row that expects a
    // refusal might pass for the wrong reason. Stopping the whole run makes the mistake visible.
    if (error.error != QJsonParseError::NoError)
        qFatal("bad test list: %s", qPrintable(entries));
    return doc.toVariant().toList();
}

// Gives a quoted JSON string whose length counts characters, not bytes. The fill character is not
// escaped, so a quote or a backslash must not be passed.
QString text(int length, QChar c = QLatin1Char('a'))
{
    return "\"" + QString(length, c) + "\"";
}

} // namespace

// Each slot ending in _data fills a table, and Qt Test runs the slot of the same name once for
// every row of it. The tables cover the receipt rules, the registration rules, the record a
// registration makes and the receipt values a registration also gives; the two slots without a
// table check merged payments and marked requests.
class TestRequestValidator : public QObject
{
    Q_OBJECT

private slots:
    // Most rows take a valid request and change one thing, so the expected code and tag point at a
    // single rule. A row that breaks two rules at once also fixes which of them is reported.
    void rules_data()
    {
        // The order of the columns is the order in which values are streamed into a row, both in
        // the helper below and in the loops that call newRow themselves. A new column has to be
        // added in all of these places.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("entries");
        QTest::addColumn<qlonglong>("sum");
        QTest::addColumn<int>("tax");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("tag");

        // The expected code and tag come before kind, sum and tax, unlike in the columns, so that
        // the usual receipt of kind 1 with no sum and no tax can leave the last three out.
        const auto row = [](const char* name, const QString& entries, int code, int tag, int kind = 1,
                            qlonglong sum = 0, int tax = 0) {
            // The streamed types must match the columns exactly, or Qt Test stops the run. That is
            // why sum is a qlonglong here and the loops below write qlonglong(0) rather than 0.
            QTest::newRow(name) << kind << entries << sum << tax << code << tag;
        };
        // Cash of 10000 pays the default item exactly. It starts with a comma because it is always
        // appended to something, whereas basis below has none and needs one from its user.
        const QString pay = ",{\"tag\":1031,\"value\":10000}";
        // The basis of a correction in full: its name 1177, its date 1178 and its number 1179. The
        // rows that lack one of these parts write their own 1174 instead.
        const QString basis = "{\"tag\":1174,\"fiscprops\":[{\"tag\":1177,\"value\":\"Act\"},"
                              "{\"tag\":1178,\"value\":\"Sun, 15 Mar 2020 14:30:00 +0300\"},{\"tag\":1179,\"value\":\"7\"}]}";
        // Both limits are taken from the validator's constant, so these rows follow it when it
        // changes; only the row names with figures in them would not.
        const QString max = QString::number(RequestValidator::MAX_AMOUNT);
        const QString over = QString::number(RequestValidator::MAX_AMOUNT + 1);

        // Valid edges.
        row("plain", item() + pay, 0, 0);
        row("every VAT rate 1", item("{\"tag\":1199,\"value\":1}"), 0, 0);
        row("VAT rate 6", item("{\"tag\":1199,\"value\":6}"), 0, 0);
        // These are the upper ends of both ranges. Type 14 is refused below, and so is method 263,
        // which is 256 + 7 and would look like 7 if cut to one byte.
        row("method 7, type 13", item("{\"tag\":1214,\"value\":7},{\"tag\":1212,\"value\":13}"), 0, 0);
        row("name of 128 bytes", item("{\"tag\":1030,\"value\":" + text(128) + "}"), 0, 0);
        // The limit counts one byte to a Cyrillic letter, as in code page 866. In UTF-8 these 128
        // letters take 256 bytes and would be refused, so the length must be measured after the
        // conversion.
        row("Cyrillic name of 128 letters", item("{\"tag\":1030,\"value\":" + text(128, QChar(0x0416)) + "}"), 0, 0);
        row("e-mail of 64 bytes", item() + ",{\"tag\":1008,\"value\":" + text(64) + "}", 0, 0);
        // The tax system is one of the single-bit values: 32 passes, while 3, which is 1 and 2
        // together, is refused further down.
        row("tax system 32", item() + ",{\"tag\":1055,\"value\":32}", 0, 0);
        // The sign is not the kind's own number: kind 5 goes with sign 4. The rows under "As sent"
        // show a sign that does not fit its kind being refused.
        row("settlement sign 4 of a purchase return", item() + ",{\"tag\":1054,\"value\":4}", 0, 0, 5);
        row("largest price", item("{\"tag\":1079,\"value\":" + max + "}"), 0, 0);
        // 0.001 of 10000 is 10 kopecks, so the item still has a total.
        row("quantity 0.001", item("{\"tag\":1023,\"value\":\"0.001\"}"), 0, 0);
        // At a price of 0 a total of 0 is right, and the tiny quantity passes. The same quantity
        // at the default price comes to 0.001 kopeck and is refused with 10 below.
        row("free item of a tiny quantity", item("{\"tag\":1079,\"value\":0},{\"tag\":1023,\"value\":\"0.0000001\"}"), 0, 0);
        row("custom tag in an item", item("{\"tag\":40010,\"value\":\"x\"}"), 0, 0);
        row("print lines with line breaks", item() + ",{\"tag\":3005,\"value\":\"a\\nb\"}", 0, 0);
        // The group separator is a control character and is allowed in tag 3018, although a line
        // break or an escape in a name or a cashier is refused. The control character rule
        // therefore depends on the tag.
        row("mark text with group separators", item("{\"tag\":3018,\"value\":\"0104600000000000\\u001d91ee05\"}"), 0, 0);
        // Agent data is accepted here because 1222 stands beside it with a kind other than 0;
        // without that kind the same structure is refused below.
        row("agent data in an item", item("{\"tag\":1222,\"value\":64},{\"tag\":1223,\"fiscprops\":[{\"tag\":1005,\"value\":\"x\"}]}"), 0, 0);
        // With no items to add up, the amount and the rate come from the separate sum and tax
        // arguments, here 10000 and 6.
        row("correction without items", "{\"tag\":1173,\"value\":1}," + basis, 0, 0, 7, 10000, 6);
        // A correction document carries no items: one is refused naming 1059.
        row("correction with an item", item() + ",{\"tag\":1173,\"value\":0}," + basis + pay, 19, 1059, 9);
        // Written out without item(), which would add number tags of its own. It mixes both
        // spellings of tags and of whole values; 1.0 as a JSON number is the whole number 1, while
        // the text "1.0" is refused as a VAT rate further down.
        row("tag as digits", "{\"tag\":\"1059\",\"fiscprops\":[{\"tag\":\"1214\",\"value\":4},{\"tag\":1212,\"value\":1},"
            "{\"tag\":1030,\"value\":\"Tea\"},{\"tag\":1079,\"value\":\"10000\"},{\"tag\":1023,\"value\":\"1\"},"
            "{\"tag\":1199,\"value\":1.0}]}", 0, 0);

        // Type and range.
        row("VAT 0", item("{\"tag\":1199,\"value\":0}"), 19, 1199);
        row("VAT 7", item("{\"tag\":1199,\"value\":7}"), 19, 1199);
        // 257 is 256 + 1: cut to one byte before the range check it would pass as rate 1. The rows
        // with 258, 263 and tax system 257 do the same for their tags.
        row("VAT 257", item("{\"tag\":1199,\"value\":257}"), 19, 1199);
        // The lowest byte of this negative number is 2, so it too would turn into a valid rate if
        // it were narrowed before being checked.
        row("VAT negative", item("{\"tag\":1199,\"value\":-999999999998}"), 19, 1199);
        row("VAT fraction", item("{\"tag\":1199,\"value\":1.5}"), 19, 1199);
        row("VAT true", item("{\"tag\":1199,\"value\":true}"), 19, 1199);
        // A missing tag has its own code, 242, apart from the 19 given for a wrong value.
        row("VAT missing", item(QString(), "1199"), 242, 1199);
        row("subject type 258", item("{\"tag\":1212,\"value\":258}"), 19, 1212);
        row("subject type 14", item("{\"tag\":1212,\"value\":14}"), 19, 1212);
        row("method 0", item("{\"tag\":1214,\"value\":0}"), 19, 1214);
        row("method 263", item("{\"tag\":1214,\"value\":263}"), 19, 1214);
        row("tax system 3", item() + ",{\"tag\":1055,\"value\":3}", 19, 1055);
        row("tax system 257", item() + ",{\"tag\":1055,\"value\":257}", 19, 1055);
        row("settlement sign 5", item() + ",{\"tag\":1054,\"value\":5}", 19, 1054);
        row("agent kind 3", item("{\"tag\":1222,\"value\":3}"), 19, 1222);
        row("correction kind 2", "{\"tag\":1173,\"value\":2}," + basis, 19, 1173, 7, 10000, 1);
        row("correction VAT 9", "{\"tag\":1199,\"value\":9}," + basis, 19, 1199, 7, 10000, 1);
        // The rate is missing from the tax argument, not from the entries, yet the refusal names
        // 1199 as the tag it stands for.
        row("correction without items at no rate", "{\"tag\":1173,\"value\":0}," + basis, 19, 1199, 7, 10000, 0);
        // A correction's VAT sum is taken as given when it is its amount's at
        // "tax"; its own rate is an item's tag, and it carries no items.
        const QString correction = "{\"tag\":1173,\"value\":0}," + basis;
        // At 20 % the tax inside 10000 is 10000 * 20 / 120 = 1666.67, rounded to 1667. The row
        // with 1666 shows that there is no tolerance of a kopeck.
        row("correction VAT sum of its amount", correction + ",{\"tag\":1102,\"value\":1667}", 0, 0, 7, 10000, 1);
        // The payment is added to the sum before the tax is taken: (10000 + 2000) * 20 / 120 =
        // 2000.
        row("correction VAT sum of its amount and payment", correction + ",{\"tag\":1081,\"value\":2000},"
            "{\"tag\":1102,\"value\":2000}", 0, 0, 7, 10000, 1);
        row("correction VAT sum off by a kopeck", correction + ",{\"tag\":1102,\"value\":1666}", 19, 1102, 7, 10000,
            1);
        // Even a 0 is refused under the tag of a rate other than the one in tax.
        row("correction VAT sum of another rate", correction + ",{\"tag\":1103,\"value\":0}", 19, 1103, 7, 10000, 1);
        // The rate equals the one in the tax argument and is still refused, so it is the tag's
        // presence that counts, not a disagreement.
        row("correction's own VAT rate", correction + ",{\"tag\":1199,\"value\":1}", 19, 1199, 7, 10000, 1);
        // An unknown kind has no tag to blame: code 106 with tag 0.
        row("kind 3", item(), 106, 0, 3);

        // Texts.
        row("name of 129 bytes", item("{\"tag\":1030,\"value\":" + text(129) + "}"), 20, 1030);
        // 300 is 256 + 44, so a length kept in one byte would read as 44 and pass.
        row("name of 300 characters", item("{\"tag\":1030,\"value\":" + text(300) + "}"), 20, 1030);
        row("e-mail of 5005 characters", item() + ",{\"tag\":1008,\"value\":" + text(5005) + "}", 20, 1008);
        row("country code of 4", item("{\"tag\":1230,\"value\":\"RUSS\"}"), 20, 1230);
        row("NUL in a name", item("{\"tag\":1030,\"value\":\"Te\\u0000a\"}"), 19, 1030);
        row("line break in a name", item("{\"tag\":1030,\"value\":\"Te\\na\"}"), 19, 1030);
        row("escape in a cashier", item() + ",{\"tag\":1021,\"value\":\"A\\u001bB\"}", 19, 1021);
        row("NUL in print lines", item() + ",{\"tag\":3005,\"value\":\"a\\u0000\"}", 19, 3005);
        // Texts must fit code page 866. The character is refused as a wrong value, not replaced by
        // a substitute.
        row("character outside code page 866", item("{\"tag\":1030,\"value\":\"Tea \\u4e2d\"}"), 19, 1030);
        // 66 hexadecimal digits make 33 bytes. The length is judged in bytes after decoding, and
        // the code is 20 as for long texts, not the 19 of a malformed one.
        row("product code of 33 bytes", item("{\"tag\":1162,\"value\":\"" + QString(66, QLatin1Char('a')) + "\"}"), 20, 1162);

        // Amounts and quantities.
        row("price beyond the storage", item("{\"tag\":1079,\"value\":" + over + "}"), 8, 1079);
        row("negative price", item("{\"tag\":1079,\"value\":-1}"), 8, 1079);
        row("cash beyond the storage", item() + ",{\"tag\":1031,\"value\":" + over + "}", 8, 1031);
        // Each item is within the limit by itself and only their sum, the limit plus 1, is beyond
        // it. The refusal therefore names the receipt total 1020 and not a price.
        row("total of 2^40 kopecks", item("{\"tag\":1079,\"value\":" + max + "}") + "," + item("{\"tag\":1079,\"value\":1}"),
            129, 1020);
        // Price and quantity are both valid; the product of the largest price and 2 is not. The
        // item total 1043 is named although the request never gave it.
        row("item beyond the storage", item("{\"tag\":1079,\"value\":" + max + "},{\"tag\":1023,\"value\":\"2\"}"), 8, 1043);
        // Two payments of different kinds, each within the limit, are added up and the sum is
        // refused. No single tag is at fault, so tag is 0.
        row("payments beyond the storage", item() + ",{\"tag\":1031,\"value\":" + max + "},{\"tag\":1081,\"value\":1}",
            117, 0);
        row("quantity 0.0000001", item("{\"tag\":1023,\"value\":\"0.0000001\"}"), 10, 1023);
        row("quantity 0", item("{\"tag\":1023,\"value\":\"0\"}"), 10, 1023);
        row("quantity negative", item("{\"tag\":1023,\"value\":\"-1\"}"), 10, 1023);

        // Structure.
        row("tax system inside an item", item("{\"tag\":1055,\"value\":1}"), 19, 1055);
        row("correction basis inside an item",
            item("{\"tag\":1174,\"fiscprops\":[{\"tag\":1177,\"value\":\"x\"}]}"), 19, 1174);
        row("name twice in an item", item("{\"tag\":1030,\"value\":\"A\"},{\"tag\":1030,\"value\":\"B\"}"), 19, 1030);
        // The check goes down into nested structures: the misplaced 1020 is named itself, not the
        // 1223 that holds it.
        row("total inside agent data", item("{\"tag\":1222,\"value\":4},{\"tag\":1223,\"fiscprops\":[{\"tag\":1020,\"value\":1}]}"),
            19, 1020);
        row("unsupported receipt tag", item() + ",{\"tag\":1012,\"value\":1}", 19, 1012);
        row("e-mail twice", item() + ",{\"tag\":1008,\"value\":\"a@b.ru\"},{\"tag\":1008,\"value\":\"c@d.ru\"}", 19, 1008);
        // Both values are valid by themselves. The repetition is refused rather than the first or
        // the last one being taken.
        row("correction kind twice", "{\"tag\":1173,\"value\":1},{\"tag\":1173,\"value\":0}," + basis, 19, 1173, 7, 10000, 6);
        // Two payments of one kind add up (a tender split in two).
        row("cash twice", item("{\"tag\":1079,\"value\":20000}") + pay + pay, 0, 0);
        // The two card parts are not next to each other and still add up: 15000 + 5000 by card and
        // 10000 in cash make the 30000 of the item.
        row("card in two, cash beside", item("{\"tag\":1079,\"value\":30000}")
            + ",{\"tag\":1081,\"value\":15000},{\"tag\":1031,\"value\":10000},{\"tag\":1081,\"value\":5000}", 0, 0);
        // The limit holds for the sum of merged payments as well, with the same code as for
        // payments of two kinds.
        row("two payments beyond the storage together", item() + ",{\"tag\":1031,\"value\":" + max
            + "},{\"tag\":1031,\"value\":1}", 117, 0);
        // A missing price is 17, unlike a missing VAT rate or missing items, which are 242.
        row("item without a price", item(QString(), "1079"), 17, 1079);
        row("correction without its kind", basis, 19, 1173, 7, 10000, 6);
        row("correction without its basis", "{\"tag\":1173,\"value\":0}", 19, 1174, 7, 10000, 6);
        row("correction basis without its date",
            "{\"tag\":1173,\"value\":0},{\"tag\":1174,\"fiscprops\":[{\"tag\":1179,\"value\":\"7\"}]}", 19, 1178, 7, 10000, 6);
        row("correction basis without its number",
            "{\"tag\":1173,\"value\":0},{\"tag\":1174,\"fiscprops\":[{\"tag\":1178,"
            "\"value\":\"Sun, 15 Mar 2020 14:30:00 +0300\"}]}", 19, 1179, 7, 10000, 6);
        // A given item total must equal price times quantity: 10000 * 1 is not 9000.
        row("item total disagreeing on a sale", item("{\"tag\":1043,\"value\":9000}"), 8, 1043);
        // Two rules are broken here. The item's presence in a correction is reported, with 19 and
        // 1059, and not the wrong total, which would be 8 and 1043.
        row("an item of a correction, its total disagreeing",
            item("{\"tag\":1043,\"value\":9000}") + ",{\"tag\":1173,\"value\":0}," + basis + pay, 19, 1059, 9);

        // As sent: what the request says is written so, or refused naming it.
        row("settlement sign against the kind", item() + ",{\"tag\":1054,\"value\":2}", 19, 1054);
        row("settlement sign against a correction", "{\"tag\":1054,\"value\":1},{\"tag\":1173,\"value\":0}," + basis,
            19, 1054, 9, 10000, 6);
        row("receipt agent kinds without agent items", item() + ",{\"tag\":1057,\"value\":4}", 19, 1057);
        // Even when 1057 says the same as the item's 1222 it is refused, so a caller has to leave
        // it out and give the kind in the items.
        row("receipt agent kinds as the items share", item("{\"tag\":1222,\"value\":4}") + ",{\"tag\":1057,\"value\":4}",
            19, 1057);
        row("receipt agent kinds against the items", item("{\"tag\":1222,\"value\":4}") + ",{\"tag\":1057,\"value\":2}",
            19, 1057);
        row("supplier data without an agent kind",
            item("{\"tag\":1224,\"fiscprops\":[{\"tag\":1225,\"value\":\"x\"}]}"), 19, 1224);
        // A kind of 0 is accepted as a value but counts as no agent, so the supplier's INN beside
        // it is refused, not the 0.
        row("supplier INN with agent kind 0", item("{\"tag\":1222,\"value\":0},{\"tag\":1226,\"value\":\"7707083893\"}"),
            19, 1226);
        row("agent data without an agent kind", item("{\"tag\":1223,\"fiscprops\":[{\"tag\":1005,\"value\":\"x\"}]}"),
            19, 1223);
        // Tag 1084 is a name and a value together. If either is missing or empty, the structure is
        // named rather than the part inside it.
        row("additional requisite without its value",
            item() + ",{\"tag\":1084,\"fiscprops\":[{\"tag\":1085,\"value\":\"a\"}]}", 19, 1084);
        row("additional requisite with an empty name", item() + ",{\"tag\":1084,\"fiscprops\":[{\"tag\":1085,"
            "\"value\":\"\"},{\"tag\":1086,\"value\":\"b\"}]}", 19, 1084);
        row("additional requisite in full", item() + ",{\"tag\":1084,\"fiscprops\":[{\"tag\":1085,"
            "\"value\":\"a\"},{\"tag\":1086,\"value\":\"b\"}]}", 0, 0);
        // Receipt-level agent data goes with agents' items, as in an item.
        row("receipt agent data without agent items", item() + ",{\"tag\":1005,\"value\":\"x\"}", 19, 1005);
        row("receipt supplier phone without agent items", item() + ",{\"tag\":1171,\"value\":\"+79161234567\"}",
            19, 1171);
        // One item with an agent kind is enough for agent data at receipt level to be accepted.
        row("receipt agent data beside an agent item",
            item("{\"tag\":1222,\"value\":4}") + ",{\"tag\":1044,\"value\":\"x\"}", 0, 0);
        // A correction's own refusals name the tag: no agent kinds, no site.
        row("agent kinds in a correction", "{\"tag\":1057,\"value\":4},{\"tag\":1173,\"value\":0}," + basis, 19,
            1057, 7, 10000, 6);
        row("tax service site in a correction", "{\"tag\":1060,\"value\":\"x\"},{\"tag\":1173,\"value\":0}," + basis,
            19, 1060, 7, 10000, 6);
        // An empty text would be left out: refused naming it.
        for (const char* tag : { "1192", "1008", "1021", "1227" })
            QTest::newRow(qPrintable(QStringLiteral("empty %1").arg(tag)))
                    << 1 << item() + QStringLiteral(",{\"tag\":%1,\"value\":\" \"}").arg(tag) << qlonglong(0) << 0
                    << 19 << QString(tag).toInt();
        row("empty basis name", "{\"tag\":1173,\"value\":0},{\"tag\":1174,\"fiscprops\":[{\"tag\":1177,\"value\":\"\"},"
            "{\"tag\":1178,\"value\":\"Sun, 15 Mar 2020 14:30:00 +0300\"},{\"tag\":1179,\"value\":\"7\"}]}", 19, 1177,
            7, 10000, 6);
        row("empty supplier name", item("{\"tag\":1222,\"value\":4},{\"tag\":1224,\"fiscprops\":[{\"tag\":1225,"
            "\"value\":\"\"}]}"), 19, 1225);
        row("empty declaration", item("{\"tag\":1231,\"value\":\"\"}"), 19, 1231);
        // A name of nothing but blanks is no name, on an advance too (the
        // one item that may come without a name): 17, naming 1030.
        row("name of blanks", item("{\"tag\":1030,\"value\":\"   \"}"), 17, 1030);
        // The no-break space counts as a blank too, so trimming has to know Unicode spaces and not
        // just the ASCII one.
        row("name of a no-break space", item("{\"tag\":1030,\"value\":\"\\u00a0\"}"), 17, 1030);
        row("advance named by blanks", item("{\"tag\":1214,\"value\":3},{\"tag\":1030,\"value\":\"   \"}"), 17,
            1030);
        // Method 3 is the advance. The name is taken out through the second argument; a name given
        // as blanks is refused in the row above, so leaving it out and sending it blank are
        // different things.
        row("advance without a name", item("{\"tag\":1214,\"value\":3}", "1030"), 0, 0);
        row("advance named with blanks around", item("{\"tag\":1214,\"value\":3},{\"tag\":1030,\"value\":\" Tour \"}"),
            0, 0);
        row("buyer INN of zeros", item() + ",{\"tag\":1228,\"value\":\"000000000000\"}", 19, 1228);
        // The cashier's INN: beside its name as sent; ten zeros (no INN) or
        // without the name it would be dropped or replaced.
        const QString cashier = ",{\"tag\":1021,\"value\":\"Ivanova\"}";
        row("cashier INN beside the name", item() + cashier + ",{\"tag\":1203,\"value\":\"500100732259\"}", 0, 0);
        row("cashier INN of zeros", item() + cashier + ",{\"tag\":1203,\"value\":\"000000000000\"}", 19, 1203);
        // Ten leading zeros are enough to count as no INN, whatever two digits follow.
        row("cashier INN of ten zeros and two digits", item() + cashier + ",{\"tag\":1203,\"value\":\"000000000012\"}",
            19, 1203);
        row("cashier INN of zeros in blanks", item() + cashier + ",{\"tag\":1203,\"value\":\" 0000000000 \"}", 19,
            1203);
        row("cashier INN without the name", item() + ",{\"tag\":1203,\"value\":\"500100732259\"}", 19, 1203);
        row("correction cashier INN of zeros", "{\"tag\":1173,\"value\":0}," + basis + cashier
            + ",{\"tag\":1203,\"value\":\"000000000000\"}", 19, 1203, 7, 10000, 6);
        row("empty buyer address", item() + ",{\"tag\":1008,\"value\":\"\"}", 19, 1008);
        // Blanks around a text that has other characters do not make it empty, so both parts of
        // the basis pass.
        row("basis number with blanks, as sent", "{\"tag\":1173,\"value\":0},{\"tag\":1174,\"fiscprops\":["
            "{\"tag\":1177,\"value\":\" Act \"},{\"tag\":1178,\"value\":\"Sun, 15 Mar 2020 14:30:00 +0300\"},"
            "{\"tag\":1179,\"value\":\" 7 \"}]}", 0, 0, 7, 10000, 6);
        // A total of 0 is taken as given and compared with 10000. Treating 0 as "not given" would
        // let this request through; the next row shows that 0 passes where it is the true total.
        row("item total 0 given", item("{\"tag\":1043,\"value\":0}"), 8, 1043);
        row("item total 0 of a free item", item("{\"tag\":1079,\"value\":0},{\"tag\":1043,\"value\":0}"), 0, 0);
        // Rows without any payment pass, but once a payment is given the payments must cover the
        // total. A payment of 0 counts as given, so it leaves 10000 unpaid and brings 114.
        row("card payment of 0", item() + ",{\"tag\":1081,\"value\":0}", 114, 0);
        row("cash payment of 0 on a return", item() + ",{\"tag\":1031,\"value\":\"0\"}", 114, 0, 2);
        row("card paying short", item() + ",{\"tag\":1081,\"value\":4000}", 114, 0);
        // A payment of 0 is no error by itself: it passes as soon as the rest covers the total,
        // here through cash and in the next row through the sum argument.
        row("card 0 beside cash in full", item() + ",{\"tag\":1081,\"value\":0}" + pay, 0, 0);
        row("card 0 beside the shortcut sum", item() + ",{\"tag\":1081,\"value\":0}", 0, 0, 1, 10000);
        // Near 12 million neighbouring doubles lie about 0.0000000019 apart, too far for nine
        // exact decimals. The quantity has to be read from its digits and not by way of a double.
        row("quantity of nine decimals beyond a double",
            item("{\"tag\":1079,\"value\":1},{\"tag\":1023,\"value\":\"12345678.123456789\"}"), 0, 0);
        // The first one has ten decimals, one more than the longest accepted above. The others are
        // forms that a lenient number parser would take, or an empty text.
        for (const char* quantity : { "1.0000000001", "1,5", " 1", "1 ", "1.", ".5", "+1", "1e3", "0x10", "" })
            QTest::newRow(qPrintable(QStringLiteral("quantity \"%1\"").arg(quantity)))
                    << 1 << item(QStringLiteral("{\"tag\":1023,\"value\":\"%1\"}").arg(quantity)) << qlonglong(0) << 0 << 10
                    << 1023;

        // Spellings: a tag is a whole number (or digits only), a value is
        // judged as written; every other spelling is refused naming the entry.
        for (const char* tag : { "\" 1055\"", "\"+1055\"", "\"1055 \"", "\"1055.0\"", "\"0x41F\"", "true", "null", "1055.5",
                                 "-1055", "[1055]" })
            QTest::newRow(qPrintable(QStringLiteral("receipt tag %1").arg(tag)))
                    << 1 << item() + QStringLiteral(",{\"tag\":%1,\"value\":257}").arg(tag) << qlonglong(0) << 0 << 19 << 0;
        // None of these spellings removes the default 1199 from the item, so nothing is missing
        // from it and the odd entry is the sole reason for the refusal.
        for (const char* tag : { "\" 1199\"", "\"+1199\"", "true", "false", "null", "1199.5" })
            QTest::newRow(qPrintable(QStringLiteral("item tag %1").arg(tag)))
                    << 1 << item(QStringLiteral("{\"tag\":%1,\"value\":260}").arg(tag)) << qlonglong(0) << 0 << 19 << 0;
        // The date is not found under its own tag here, but the refusal is for the spelling of the
        // tag, with 0, and not for a missing 1178. Spelling is judged before completeness.
        row("basis date under a tag true",
            "{\"tag\":1173,\"value\":0},{\"tag\":1174,\"fiscprops\":[{\"tag\":true,"
            "\"value\":\"Sun, 15 Mar 2020 14:30:00 +0300\"},{\"tag\":1179,\"value\":\"7\"}]}", 19, 0, 7, 10000, 6);
        // A quoted value must consist of digits alone, so "1.0" is refused although the bare
        // number 1.0 passes above.
        for (const char* value : { "\" 1\"", "\"+1\"", "\"1 \"", "\"1.0\"", "null", "true", "1.5", "\"\"" })
            QTest::newRow(qPrintable(QStringLiteral("VAT rate %1").arg(value)))
                    << 1 << item(QStringLiteral("{\"tag\":1199,\"value\":%1}").arg(value)) << qlonglong(0) << 0 << 19 << 1199;
        // The same spellings in a price bring 8, the code of amounts, in place of 19.
        for (const char* value : { "\" 10000\"", "\"+10000\"", "\"1e4\"", "true", "100.5" })
            QTest::newRow(qPrintable(QStringLiteral("price %1").arg(value)))
                    << 1 << item(QStringLiteral("{\"tag\":1079,\"value\":%1}").arg(value)) << qlonglong(0) << 0 << 8 << 1079;
        row("entry not an object", item() + ",1031", 19, 0);
        row("entry without a tag", item() + ",{\"value\":1}", 19, 0);
        // The tag can be read, so it is named, unlike in the two rows above, where there is no tag
        // to give.
        row("entry without a value", item() + ",{\"tag\":1008}", 19, 1008);
        row("a text as a structure", item() + ",{\"tag\":1008,\"fiscprops\":[]}", 19, 1008);

        // Nothing of an entry is dropped: a structure holds entries, an
        // entry holds its tag and a value or nested entries, nothing else.
        row("structure without entries", item() + ",{\"tag\":1084,\"fiscprops\":[]}", 19, 1084);
        row("item without entries", "{\"tag\":1059,\"fiscprops\":[]}", 19, 1059);
        row("supplier without entries in an item", item("{\"tag\":1224,\"fiscprops\":[]}"), 19, 1224);
        row("value beside nested entries", item() + ",{\"tag\":1084,\"value\":\"x\",\"fiscprops\":"
            "[{\"tag\":1085,\"value\":\"a\"},{\"tag\":1086,\"value\":\"b\"}]}", 19, 1084);
        row("another member in an entry", item() + ",{\"tag\":1008,\"value\":\"a@b.ru\",\"caption\":\"x\"}",
            19, 1008);
        // Member names are compared by case: "Value" is not a second "value" but an unknown
        // member, and the entry is refused instead of one of the two being chosen.
        row("another member in an item entry", item("{\"tag\":1030,\"value\":\"Tea\",\"Value\":\"Cake\"}"),
            19, 1030);

        // Texts given as numbers: a whole number is its digits, nothing else.
        row("buyer INN as a whole number", item() + ",{\"tag\":1228,\"value\":500100732259}", 0, 0);
        row("cashier as a fraction", item() + ",{\"tag\":1021,\"value\":1.5}", 19, 1021);
        // The number is above 9223372036854775807, the largest signed 64-bit value, so its digits
        // can't be relied on after parsing.
        row("name as a number beyond 64 bits", item("{\"tag\":1030,\"value\":12345678901234567890}"), 19, 1030);
        row("phone from 8", item() + ",{\"tag\":1008,\"value\":\"89161234567\"}", 0, 0);

        // Quantities are decimal texts (or the map form), never JSON numbers.
        row("quantity as the number 1", item("{\"tag\":1023,\"value\":1}"), 10, 1023);
        row("quantity as the number 0.25", item("{\"tag\":1023,\"value\":0.25}"), 10, 1023);
        row("quantity as true", item("{\"tag\":1023,\"value\":true}"), 10, 1023);
        row("quantity in the map form", item("{\"tag\":1023,\"value\":{\"rm\":\"1000\",\"value\":\"1500\"}}"), 0, 0);

        // Product codes: hexadecimal digits, two to a byte.
        row("product code", item("{\"tag\":1162,\"value\":\"0005046000012345\"}"), 0, 0);
        for (const char* code : { "\"zz\"", "\"\"", "\"abc\"", "\"00 05\"", "\"0x05\"", "1234", "true" })
            QTest::newRow(qPrintable(QStringLiteral("product code %1").arg(code)))
                    << 1 << item(QStringLiteral("{\"tag\":1162,\"value\":%1}").arg(code)) << qlonglong(0) << 0 << 19 << 1162;

        // A receipt settles for items; a correction may come without them.
        row("receipt without items", "{\"tag\":1031,\"value\":100}", 242, 1059);
        row("return without anything", QString(), 242, 1059, 2);

        // Items without 1212 or 1214 are written with the defaults (4).
        row("item without subject type", item(QString(), "1212"), 0, 0);
        row("item without payment method", item(QString(), "1214"), 0, 0);
    }

    // Runs one row and compares everything the check gives back: the result, the code, the tag,
    // the rule text and the receipt.
    void rules()
    {
        QFETCH(int, kind);
        QFETCH(QString, entries);
        QFETCH(qlonglong, sum);
        QFETCH(int, tax);
        QFETCH(int, code);
        QFETCH(int, tag);
        // Both are created afresh for each row because check fills them in; a value left from an
        // earlier row could hide a missing assignment.
        RequestRefusal refusal;
        QSharedPointer<pellan::BaseCheck> receipt;
        const bool passed = RequestValidator::check(quint8(kind), list(entries), sum, quint64(tax), refusal, receipt);
        // The code is compared first. QCOMPARE leaves the slot at its first failure, so a failing
        // row then reports the code it got rather than a bare true or false.
        QCOMPARE(int(refusal.code), code);
        QCOMPARE(passed, code == 0);
        // The receipt exists exactly when the check passed. A caller can therefore use it without
        // building it again and gets nothing to use after a refusal.
        QCOMPARE(receipt.isNull(), code != 0);
        QCOMPARE(int(refusal.tag), tag);
        if (code != 0)
            QVERIFY2(!refusal.rule.isEmpty(), "a refusal says its rule");
        // An entry refused for its spelling is named by its place.
        if (code == 19 && tag == 0)
            QVERIFY2(refusal.rule.startsWith("entry "), qPrintable(refusal.rule));
    }

    // The table shows that such a request passes; this looks at the receipt it makes, where 15000
    // and 5000 must have become one payment of 20000 and not two.
    void paymentsOfOneKindAddUp()
    {
        RequestRefusal refusal;
        QSharedPointer<pellan::BaseCheck> receipt;
        QVERIFY(RequestValidator::check(1, list(item("{\"tag\":1079,\"value\":20000}")
                                                + ",{\"tag\":1031,\"value\":15000},{\"tag\":1031,\"value\":5000}"),
                                        0, 0, refusal, receipt));
        QCOMPARE(receipt->payments().size(), 1);
        QCOMPARE(receipt->payments().first().sum().value(), qint64(20000));
    }

    // A tree a front end marked refused is refused first, with the mark's
    // rule, on every route and whatever else the request holds.
    void markedTreesAreRefusedFirst()
    {
        // The entries sit at document, data, fiscprops. markRefused works on the whole request,
        // while the checks below get just the inner list, so the mark has to travel inside that
        // list.
        QVariantMap request{ { "document", QVariantMap{ { "data", QVariantMap{ { "fiscprops", list(item()) } } } } } };
        RequestValidator::markRefused(request, "key \"value\" stands twice in document.data.fiscprops[0]");
        RequestValidator::markRefused(request, "a later mark");
        const QVariantList props = request["document"].toMap()["data"].toMap()["fiscprops"].toList();
        // The valid item and one mark: the second call added no entry of its own, and the rule
        // checked below is still the first one.
        QCOMPARE(props.size(), 2);
        RequestRefusal refusal;
        QSharedPointer<pellan::BaseCheck> receipt;
        // Kind 3 alone would bring 106. Getting 19 with the mark's rule shows that the mark is
        // looked at before the kind.
        QVERIFY(!RequestValidator::check(3, props, 0, 0, refusal, receipt)); // before the kind
        QCOMPARE(int(refusal.code), 19);
        QCOMPARE(refusal.rule, QString("key \"value\" stands twice in document.data.fiscprops[0]"));
        QVERIFY(!RequestValidator::checkRegistration(props, refusal));
        QCOMPARE(refusal.rule, QString("key \"value\" stands twice in document.data.fiscprops[0]"));

        // The path down to fiscprops does not exist yet, so markRefused has to create it.
        // Otherwise a request that is empty could not be marked.
        QVariantMap empty;
        RequestValidator::markRefused(empty, "an empty request");
        QCOMPARE(RequestValidator::markedRefusal(empty["document"].toMap()["data"].toMap()["fiscprops"]),
                 QString("an empty request"));
        // A non-list "fiscprops" is replaced by the mark: the request is refused anyway.
        QVariantMap odd{ { "document", QVariantMap{ { "data", QVariantMap{ { "fiscprops", "x" } } } } } };
        RequestValidator::markRefused(odd, "odd");
        QCOMPARE(RequestValidator::markedRefusal(odd["document"].toMap()["data"].toMap()["fiscprops"]), QString("odd"));
    }

    // The cashier and the INN are the ones of the task, given beside the entries. The rows compare
    // them with what the entries say under 1021 and 1203.
    void registrations_data()
    {
        QTest::addColumn<QString>("entries");
        QTest::addColumn<QString>("cashier");
        QTest::addColumn<QString>("inn");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("tag");

        // The user name 1048 is already in here, so the row that repeats it adds just one more
        // entry. Extras start with a comma.
        const QString base = "{\"tag\":1048,\"value\":\"Shop\"},{\"tag\":1062,\"value\":1}";
        const auto row = [&](const char* name, const QString& extra, int code, int tag,
                             const QString& cashier = "Ivanova", const QString& inn = "500100732259") {
            QTest::newRow(name) << base + extra << cashier << inn << code << tag;
        };
        row("plain", QString(), 0, 0);
        row("format version 2", ",{\"tag\":1209,\"value\":2}", 0, 0);
        row("format version \"2\"", ",{\"tag\":1209,\"value\":\"2\"}", 0, 0);
        // 2 is the one version accepted, as a number or as the text "2". "04" is refused with the
        // rest, and 256 would become 0 in one byte.
        for (const char* version : { "1", "3", "4", "0", "255", "256", "\"04\"", "true", "1.5" })
            QTest::newRow(qPrintable(QStringLiteral("format version %1").arg(version)))
                    << base + QStringLiteral(",{\"tag\":1209,\"value\":%1}").arg(version) << "Ivanova"
                    << "500100732259" << 19 << 1209;
        row("the cashier's own name and INN", ",{\"tag\":1021,\"value\":\"Ivanova\"},{\"tag\":1203,\"value\":\"500100732259\"}",
            0, 0);
        // The document would carry the name without the blanks: refused,
        // never written otherwise than sent (first registration and
        // re-registration alike).
        row("the cashier's name with a trailing blank", ",{\"tag\":1021,\"value\":\"Ivanova \"}", 19, 1021);
        row("the cashier's name in blanks", ",{\"tag\":1021,\"value\":\" Ivanova \"}", 19, 1021);
        row("a re-registration's cashier with a trailing blank",
            ",{\"tag\":1101,\"value\":4},{\"tag\":1021,\"value\":\"Ivanova \"}", 19, 1021);
        // The entries may repeat the cashier of the task but not name another one: the two sources
        // must agree.
        row("another cashier", ",{\"tag\":1021,\"value\":\"Petrov\"}", 19, 1021);
        row("another cashier INN", ",{\"tag\":1203,\"value\":\"7707083893\"}", 19, 1203);
        // An empty INN and twelve zeros both say that there is none, so they agree with a cashier
        // without one; a real INN does not.
        row("no INN for a cashier without one", ",{\"tag\":1203,\"value\":\"\"}", 0, 0, "Ivanova", "");
        row("twelve zeros for a cashier without one", ",{\"tag\":1203,\"value\":\"000000000000\"}", 0, 0, "Ivanova", "");
        row("an INN for a cashier without one", ",{\"tag\":1203,\"value\":\"500100732259\"}", 19, 1203, "Ivanova", "");
        row("a number for a text", ",{\"tag\":1009,\"value\":2.5}", 19, 1009);
        row("repeated user name", ",{\"tag\":1048,\"value\":\"Other\"}", 19, 1048);
        row("empty structure", ",{\"tag\":1084,\"fiscprops\":[]}", 19, 1084);
    }

    // What a (re-)registration gives against the record it makes: kept,
    // recorded as given, or refused naming the tag.
    void registrationRecords_data()
    {
        // before holds the flags already registered and again tells a re-registration from a first
        // one. In the rows 0x0001 stands for encryption, 0x0002 for autonomous and 0x0004 for
        // automat.
        QTest::addColumn<QString>("entries");
        QTest::addColumn<int>("before");
        QTest::addColumn<bool>("again");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("tag");
        const auto row = [](const char* name, const QString& entries, int before, bool again, int code, int tag) {
            QTest::newRow(name) << entries << before << again << code << tag;
        };
        row("a bare reason", "{\"tag\":1101,\"value\":4}", 0x0390, true, 0, 0);
        // It is the same reason twice that is refused. Two different reasons pass in the next row,
        // so 1101 is an exception to the rule against repeated tags.
        row("a reason given twice", "{\"tag\":1101,\"value\":4},{\"tag\":1101,\"value\":4}", 0, true, 19, 1101);
        row("two reasons", "{\"tag\":1101,\"value\":3},{\"tag\":1101,\"value\":4}", 0, true, 0, 0);
        row("autonomous with encryption", "{\"tag\":1002,\"value\":1},{\"tag\":1056,\"value\":1}", 0, false, 19, 1056);
        // The request does not mention encryption; it is carried over from the registered flags.
        // The refusal names 1056 all the same, and the next row shows the way out: switching it
        // off in the same request.
        row("autonomous beside the encryption registered", "{\"tag\":1101,\"value\":4},{\"tag\":1002,\"value\":1}",
            0x0001, true, 19, 1056);
        row("autonomous, encryption switched off",
            "{\"tag\":1101,\"value\":4},{\"tag\":1002,\"value\":1},{\"tag\":1056,\"value\":0}", 0x0001, true, 0, 0);
        row("autonomous with an operator INN", "{\"tag\":1002,\"value\":true},{\"tag\":1017,\"value\":\"7704211201\"}",
            0, false, 19, 1017);
        // Twelve zeros mean that there is no operator INN, so they do not contradict an autonomous
        // register.
        row("autonomous with twelve zeros", "{\"tag\":1002,\"value\":true},{\"tag\":1017,\"value\":\"000000000000\"}",
            0, false, 0, 0);
        row("autonomous with an operator name", "{\"tag\":1002,\"value\":\"1\"},{\"tag\":1046,\"value\":\"OFD\"}", 0,
            false, 19, 1046);
        // Autonomous comes from the registered flags and not from the request, so the operator
        // name is judged against the state after the change.
        row("re-registered autonomous with an operator name", "{\"tag\":1101,\"value\":2},{\"tag\":1046,\"value\":\"OFD\"}",
            0x0002, true, 19, 1046);
        row("automat number without automat", "{\"tag\":1036,\"value\":\"A-1\"}", 0, false, 19, 1036);
        row("automat number of a registered automat", "{\"tag\":1101,\"value\":4},{\"tag\":1036,\"value\":\"A-1\"}",
            0x0004, true, 0, 0);
        // An automat's receipts carry its number: no registration without one.
        row("automat without its number", "{\"tag\":1001,\"value\":1}", 0, false, 242, 1036);
        row("automat with its number", "{\"tag\":1001,\"value\":1},{\"tag\":1036,\"value\":\"A-1\"}", 0, false, 0,
            0);
        // The need for a number follows from the registered flag, even though the request says
        // nothing about automats. Switching the flag off in the next row removes the need.
        row("re-registered automat still without a number", "{\"tag\":1101,\"value\":4}", 0x0004, true, 242, 1036);
        row("automat left, no number needed", "{\"tag\":1101,\"value\":4},{\"tag\":1001,\"value\":0}", 0x0004,
            true, 0, 0);
        row("a cashier beside automat", "{\"tag\":1001,\"value\":1},{\"tag\":1021,\"value\":\"Ivanova\"}", 0, false,
            19, 1021);
        row("change flags of a re-registration", "{\"tag\":1101,\"value\":4},{\"tag\":1205,\"value\":5}", 0, true, 0, 0);
        // Flags of 0 would say that nothing changed, and are refused where 5 is accepted. A first
        // registration may not give the tag at all.
        row("change flags of 0", "{\"tag\":1101,\"value\":4},{\"tag\":1205,\"value\":0}", 0, true, 19, 1205);
        row("change flags of a first registration", "{\"tag\":1205,\"value\":5}", 0, false, 19, 1205);
        row("the register's own serial", "{\"tag\":1013,\"value\":\"100001\"}", 0, false, 0, 0);
        // The serial is compared without its leading zeros, so a padded one is still the
        // register's own. Another serial has a code of its own, 165.
        row("the register's serial with leading zeros", "{\"tag\":1013,\"value\":\"00000000000000100001\"}", 0, false, 0,
            0);
        row("another serial", "{\"tag\":1013,\"value\":\"100002\"}", 0, false, 165, 1013);
        row("a receipt's tag", "{\"tag\":1055,\"value\":1}", 0, false, 19, 1055);
        // The empty site is 242, a missing value, for a register that works with an operator. For
        // an autonomous one, two rows below, the same entry is 19, while leaving the tag out
        // passes.
        row("an operator site left empty", "{\"tag\":1060,\"value\":\"\"}", 0, false, 242, 1060);
        row("an autonomous register without operator data", "{\"tag\":1002,\"value\":1}", 0, false, 0, 0);
        row("an autonomous register's empty site", "{\"tag\":1002,\"value\":1},{\"tag\":1060,\"value\":\"\"}", 0,
            false, 19, 1060);
    }

    // Builds the record as a registration would, applies the request to it and then has the
    // validator compare the two.
    void registrationRecords()
    {
        QFETCH(QString, entries);
        QFETCH(int, before);
        QFETCH(bool, again);
        QFETCH(int, code);
        QFETCH(int, tag);
        // The state before the request, complete enough that a row meets just its own rule. It
        // holds no automat number, which is why the automat rows must bring one.
        pellan::RegData reg;
        reg.setUserName("Shop");
        reg.setUserInn("7707083893");
        reg.setRegNumeber("0000000001001094");
        reg.setCashBoxSerial("100001");
        // Set from the row, so a re-registration starts from flags that its request does not
        // mention.
        reg.setCashboxFlags(quint16(before));
        reg.setTaxes(1);
        reg.setPaymentAddress("Main st. 1");
        reg.setPaymentPlace("Shop");
        reg.setOfdInn("7704211201");
        reg.setOfdName("OFD");
        reg.setFnsSite("www.nalog.gov.ru");
        reg.setUserEMail("shop@example.ru");
        // The two report classes stand for the two cases of again, and the same flag is passed to
        // the check below. They must agree, or the record would be judged by the rules of the
        // other case.
        QScopedPointer<pellan::FsRegistrationReport> report(again ? new pellan::FsReRegistrationReport
                                                                  : new pellan::FsRegistrationReport);
        // The registered data goes in before the request's changes are applied; the record then
        // holds the old values wherever the request is silent.
        report->setData(reg, QString(), QDateTime());
        pellan::FDPropertyMap map;
        pellan::FiscalDocPropertyTemplateLoader loader;
        // An entry for which the loader returns nothing is skipped here. The check gets the raw
        // list again below, so it still sees such entries and repeated tags.
        for (const QVariant& e : list(entries))
            if (const pellan::PFiscalDocPropertyBase p = loader.parseMap(e.toMap()))
                map.insert(p->tag(), p);
        // A report that refused the changes would leave nothing meaningful to compare, so the row
        // fails here and not with a misleading code.
        QVERIFY(report->changeProperties(map));
        RequestRefusal refusal;
        // The check sees three things: what was sent, the registration before, and the record
        // after the changes. Comparing the last with the first shows what would be written
        // otherwise than sent.
        QCOMPARE(RequestValidator::checkRegistrationRecord(list(entries), reg, report->data(), again, refusal), code == 0);
        QCOMPARE(int(refusal.code), code);
        QCOMPARE(int(refusal.tag), tag);
    }

    // A receipt's values that the registration gives too.
    void receiptRegistrationValues_data()
    {
        // All the rows use a sale with one valid item, and the entries are added behind it. flags
        // are those of the register the receipt is made on.
        QTest::addColumn<QString>("entries");
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("tag");
        const auto row = [](const char* name, const QString& entries, int flags, int code, int tag) {
            QTest::newRow(name) << entries << flags << code << tag;
        };
        row("own settlement address and place", "{\"tag\":1009,\"value\":\"Courier\"},{\"tag\":1187,\"value\":\"Van\"}", 0,
            0, 0);
        // The same name passes and a different one is refused. The row with a leading blank shows
        // that the comparison is exact, with no trimming.
        row("the registration's user name", "{\"tag\":1048,\"value\":\"Shop\"}", 0, 0, 0);
        row("another user name", "{\"tag\":1048,\"value\":\"Other\"}", 0, 19, 1048);
        row("the registration's name with blanks", "{\"tag\":1048,\"value\":\" Shop\"}", 0, 19, 1048);
        row("another tax service site", "{\"tag\":1060,\"value\":\"www.example.ru\"}", 0, 19, 1060);
        row("the sender's e-mail with the buyer's",
            "{\"tag\":1008,\"value\":\"a@b.ru\"},{\"tag\":1117,\"value\":\"shop@example.ru\"}", 0, 0, 0);
        // The address is the registered one and still refused: the sender's e-mail goes with a
        // buyer's address, 1008, which the row above has.
        row("the sender's e-mail alone", "{\"tag\":1117,\"value\":\"shop@example.ru\"}", 0, 19, 1117);
        // The number is refused because the register's flags do not include automat; with 0x0004
        // set a number is accepted in the next row.
        row("an automat number on a shop register", "{\"tag\":1036,\"value\":\"A-1\"}", 0, 19, 1036);
        row("an automat's own number", "{\"tag\":1036,\"value\":\"A-2\"}", 0x0004, 0, 0);
        // An automat's receipts carry no cashier.
        row("a cashier on an automat", "{\"tag\":1021,\"value\":\"Ivanova\"}", 0x0004, 19, 1021);
        // With both tags given the cashier 1021 is named, not the INN.
        row("a cashier's INN on an automat", "{\"tag\":1021,\"value\":\"Ivanova\"},{\"tag\":1203,\"value\":"
            "\"500100732259\"}", 0x0004, 19, 1021);
    }

    void receiptRegistrationValues()
    {
        QFETCH(QString, entries);
        QFETCH(int, flags);
        QFETCH(int, code);
        QFETCH(int, tag);
        // Just the values these rows compare are filled in. The address and the place stay unset,
        // so a receipt's own ones have nothing here to agree with.
        pellan::RegData reg;
        reg.setUserName("Shop");
        reg.setFnsSite("www.nalog.gov.ru");
        reg.setUserEMail("shop@example.ru");
        reg.setCashboxFlags(quint16(flags));
        RequestRefusal refusal;
        // The entries go in as a list and are not run through check first, so this shows the
        // registration rules alone.
        QCOMPARE(RequestValidator::checkReceiptRegistration(1, list(item() + "," + entries), reg, refusal), code == 0);
        QCOMPARE(int(refusal.code), code);
        QCOMPARE(int(refusal.tag), tag);
    }

    void registrations()
    {
        QFETCH(QString, entries);
        QFETCH(QString, cashier);
        QFETCH(QString, inn);
        QFETCH(int, code);
        QFETCH(int, tag);
        // The registration check takes the whole task and not just the entries, because the
        // cashier of the task has to be compared with them.
        FiscTask task;
        // The entries lie directly under fiscprops here, without the document and data levels that
        // a full request has.
        task.setData(QVariantMap{ { "fiscprops", list(entries) } });
        task.setCashier(Cashier(cashier, inn));
        RequestRefusal refusal;
        QCOMPARE(RequestValidator::checkRegistration(task, refusal), code == 0);
        QCOMPARE(int(refusal.code), code);
        QCOMPARE(int(refusal.tag), tag);
    }
};

// The validator needs no window or display, so the test runs with a core application and works on
// a machine without a screen.
QTEST_GUILESS_MAIN(TestRequestValidator)
#include "tst_requestvalidator.moc"
