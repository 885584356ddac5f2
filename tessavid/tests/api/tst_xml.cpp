// The XML front end: request documents into request maps (and the refusals
// of malformed, DOCTYPE and too deeply nested input), and the answer writer,
// whose every output must pass xmllint.

#include "api/xmlrequestprocessor.h"
#include "processing/requestvalidator.h"

#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray compact(const QVariant &value)
{
    return QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact);
}

// The rule a request tree is marked refused with, or an empty text.
QString marked(const QVariantMap &request)
{
    return RequestValidator::markedRefusal(
        request.value("document").toMap().value("data").toMap().value("fiscprops"));
}

class RecordingXml : public XmlRequestProcessor
{
public:
    QVariantMap processFiscalCheck(bool, const QVariantMap &request, int &code, QByteArray &statusText) override
    {
        calls++;
        seen = request;
        code = 200;
        statusText = "OK";
        return {{"result", 0}};
    }

    QVariantMap processFiscalization(const QVariantMap &request, int &code, QByteArray &statusText) override
    {
        calls++;
        seen = request;
        code = 200;
        statusText = "OK";
        return {{"result", 0}};
    }

    int calls = 0;
    QVariantMap seen;
};

} // namespace

class TestXml : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    QList<QByteArray> written; // every writer output, checked by xmllint at the end

    QByteArray answer(const QString &root, const QVariantMap &map)
    {
        const QByteArray bytes = XmlRequestProcessor::prepareXmlAnswer(root, map);
        written.append(bytes);
        return bytes;
    }

private slots:
    void reading_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("request");

        QTest::newRow("names in any case")
            << QByteArray("<Document><SessionId>42</SessionId><DATA><fiscprops><prop tag=\"1008\" value=\"x1\"/>"
                          "</fiscprops><SUM>150</SUM></DATA></Document>")
            << QByteArray(R"({"document":{"data":{"fiscprops":[{"tag":1008,"value":"x1"}],"sum":150},)"
                          R"("sessionId":"42"}})");
        QTest::newRow("keys and numbers")
            << QByteArray("<document><cabinetid> 7 </cabinetid><clientid>T1</clientid><frmodel>5</frmodel>"
                          "<frserial>100001</frserial><print>true</print><brief>0</brief><inn>7707083893</inn>"
                          "<FrRegNum>1</FrRegNum><data><moneytype>2</moneytype><type>1</type><tax>3</tax></data>"
                          "</document>")
            << QByteArray(R"({"document":{"brief":"0","cabinetId":" 7 ","clientId":"T1","data":{"moneyType":2,)"
                          R"("tax":3,"type":1},"frmodel":"5","frregnum":"1","frserial":"100001",)"
                          R"("inn":"7707083893","print":"true"}})");
        QTest::newRow("tags with leading zeros, as every form writes them")
            << QByteArray("<document><data><fiscprops><prop tag=\"01031\" value=\"5\"/><prop tag=\"0001059\">"
                          "<fiscprops><prop tag=\"01030\" value=\"a\"/></fiscprops></prop></fiscprops></data>"
                          "</document>")
            << QByteArray(R"({"document":{"data":{"fiscprops":[{"tag":1031,"value":"5"},)"
                          R"({"fiscprops":[{"tag":1030,"value":"a"}],"tag":1059}]}}})");
        QTest::newRow("tags beyond 16 bits and without a template kept for the reader to refuse")
            << QByteArray("<document><data><fiscprops><prop tag=\"66544\" value=\"a\"/><prop tag=\"9999\" "
                          "value=\"b\"/></fiscprops></data></document>")
            << QByteArray(R"({"document":{"data":{"fiscprops":[{"tag":"66544","value":"a"},{"tag":"9999","value":"b"}]}}})");
        QTest::newRow("attribute names in any case")
            << QByteArray("<document><data><fiscprops><prop TAG=\"1081\" Value=\"10000\"/></fiscprops>"
                          "</data></document>")
            << QByteArray(R"({"document":{"data":{"fiscprops":[{"tag":1081,"value":"10000"}]}}})");
        QTest::newRow("the register named in data")
            << QByteArray("<document><data><frmodel>5</frmodel><frserial>100001</frserial></data></document>")
            << QByteArray(R"({"document":{"data":{"frmodel":"5","frserial":"100001"}}})");
        QTest::newRow("an answer's caption and printable text are not read")
            << QByteArray("<document version=\"1.0\" protocol=\"3\"><data><fiscprops><prop tag=\"1031\" "
                          "caption=\"CASH\" value=\"5\">CASH 0.05</prop></fiscprops></data></document>")
            << QByteArray(R"({"document":{"data":{"fiscprops":[{"tag":1031,"value":"5"}]}}})");
        QTest::newRow("numbers as written")
            << QByteArray("<document><data><fiscprops><prop tag=\"1199\" value=\"257\"/><prop tag=\"1031\" "
                          "value=\"-5\"/><prop tag=\"1030\" value=\"257\"/></fiscprops></data></document>")
            << QByteArray(R"({"document":{"data":{"fiscprops":[{"tag":1199,"value":"257"},{"tag":1031,"value":"-5"},)"
                          R"({"tag":1030,"value":"257"}]}}})");
        // The numbers of data as JSON takes them: digits are the number;
        // blanks, points, exponents and empty texts stay texts, for the
        // checks to refuse by the member's name (never trimmed).
        QTest::newRow("data numbers as written")
            << QByteArray("<document><data><sum>010000</sum><type> 1 </type><tax>1.0</tax><moneytype></moneytype>"
                          "</data></document>")
            << QByteArray(R"({"document":{"data":{"moneyType":"","sum":10000,"tax":"1.0","type":" 1 "}}})");
        QTest::newRow("structured prop")
            << QByteArray("<document><data><fiscprops><prop tag=\"1059\">\n <fiscprops><prop tag=\"1030\" "
                          "value=\"milk\"/><prop tag=\"1008\" value=\"z\"/></fiscprops></prop></fiscprops>"
                          "</data></document>")
            << QByteArray(R"({"document":{"data":{"fiscprops":[{"fiscprops":[{"tag":1030,"value":"milk"},)"
                          R"({"tag":1008,"value":"z"}],"tag":1059}]}}})");
        QTest::newRow("predefined entities and CDATA")
            << QByteArray("<document><sessionid>a&amp;b<![CDATA[<c>]]></sessionid></document>")
            << QByteArray(R"({"document":{"sessionId":"a&b<c>"}})");
    }

    void reading()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, request);
        RecordingXml processor;
        QByteArray out;
        QByteArray statusText;
        QCOMPARE(processor.postFiscalCheck(false, body, out, statusText), 200);
        QCOMPARE(processor.calls, 1);
        QCOMPARE(compact(processor.seen), compact(QJsonDocument::fromJson(request).toVariant()));
        QCOMPARE(marked(processor.seen), QString());
    }

    void refusals_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("text") << QByteArray("abc");
        QTest::newRow("other root") << QByteArray("<check><sessionid>1</sessionid></check>");
        QTest::newRow("truncated") << QByteArray("<document><sessionid>1</sessionid><data><sum>5</sum>");
        QTest::newRow("not well-formed") << QByteArray("<document><sessionid>1</clientid></document>");
        QTest::newRow("doctype") << QByteArray("<!DOCTYPE document [<!ENTITY e \"boom\">]><document><sessionid>&e;"
                                               "</sessionid></document>");
        QTest::newRow("external entity")
            << QByteArray("<!DOCTYPE document [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><document><sessionid>&e;"
                          "</sessionid></document>");
        QTest::newRow("undeclared entity") << QByteArray("<document><sessionid>&e;</sessionid></document>");
        QTest::newRow("garbage after the root") << QByteArray("<document/><<");
        QByteArray deep = "<document><data><fiscprops>";
        for (int i = 0; i < 17; ++i)
            deep += "<prop tag=\"1059\"><fiscprops>";
        for (int i = 0; i < 17; ++i)
            deep += "</fiscprops></prop>";
        deep += "</fiscprops></data></document>";
        QTest::newRow("fiscprops 18 levels") << deep;
    }

    void refusals()
    {
        QFETCH(QByteArray, body);
        for (const bool check : {true, false}) {
            RecordingXml processor;
            QByteArray out;
            QByteArray statusText;
            const int code = check ? processor.postFiscalCheck(false, body, out, statusText)
                                   : processor.postFiscalization(body, out, statusText);
            QCOMPARE(code, 406);
            QCOMPARE(statusText, QByteArray("Not Acceptable"));
            QCOMPARE(out, QByteArray("406 Not Acceptable"));
            QCOMPARE(processor.calls, 0);
        }
    }

    // What the request tree cannot hold one to one: refused (19) with the
    // element named. The tree is marked refused, as the JSON reader marks
    // it, so that the register answers it and keeps it for the sessionId.
    void faults_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("fault");
        const auto row = [](const char *name, const QByteArray &data, const char *fault) {
            QTest::newRow(name) << data << QString::fromUtf8(fault);
        };
        const QByteArray item = "<prop tag=\"1059\"><fiscprops><prop tag=\"1030\" value=\"a\"/></fiscprops>";
        row("type twice", "<type>2</type><type>1</type>", "<document><data><type>: stands more than once");
        row("two fiscprops in data",
            "<fiscprops><prop tag=\"1081\" value=\"1\"/></fiscprops><fiscprops><prop tag=\"1031\" value=\"1\"/>"
            "</fiscprops>",
            "<document><data><fiscprops>: stands more than once");
        row("unknown element in data", "<extra><sum>1</sum></extra><sum>5</sum>",
            "<document><data><extra>: no such member of the request's data");
        row("text where no value goes", "12<sum>1</sum>", "<document><data>: text \"12\" stands where no value goes");
        row("attribute on a value", "<sum currency=\"x\">1</sum>", "<document><data><sum>: attribute currency");
        row("element inside a value", "<sum>1<b/></sum>", "<document><data><sum>: element <b> inside a value");
        row("barcode without its tag", "<barcode>x</barcode>", "a barcode without its tag");
        row("barcode tag that is no number", "<barcode tag=\"x1162\">x</barcode>",
            "<document><data><barcode>: the barcode's tag \"x1162\" is no tag number");
        // Text lines and barcodes reach no document; a barcode naming a
        // requisite is told where its value goes.
        row("a product code as a barcode", "<barcode tag=\"1162\">444D000000000001</barcode>",
            "<document><data><barcode>: a barcode reaches no document: tag 1162 is a requisite, its value goes "
            "in <prop tag=\"1162\" value=\"...\"/> in the item's <fiscprops>");
        row("a payment as a barcode", "<barcode TAG=\"01081\">10000</barcode>",
            "tag 1081 is a requisite, its value goes in <prop tag=\"1081\" value=\"...\"/> in the receipt's "
            "<fiscprops>");
        row("a barcode of no requisite", "<barcode tag=\"9999\">4600000000001</barcode>",
            "<document><data><barcode>: a barcode reaches no document (tag 9999 is no requisite)");
        row("a text line", "<line>one</line>", "<document><data><line>: a text line reaches no document");
        // The tolerances of the other forms, no more.
        row("xmlns on a prop", "<fiscprops><prop xmlns=\"urn:x\" tag=\"1031\" value=\"1\"/></fiscprops>",
            "entry 1: attribute xmlns is not one it takes");
        row("a prefixed declaration", "<fiscprops xmlns:a=\"urn:x\"><prop tag=\"1031\" value=\"1\"/></fiscprops>",
            "<document><data><fiscprops>: attribute xmlns:a is not one it takes");
        row("a processing instruction in data", "<?till x?><sum>1</sum>",
            "<document><data>: a processing instruction <?till?> is not read");
        row("a processing instruction in a prop",
            "<fiscprops><prop tag=\"1031\" value=\"1\"><?till?></prop></fiscprops>",
            "a processing instruction <?till?> is not read");
        row("a processing instruction in a value", "<sum>1<?till?></sum>",
            "<document><data><sum>: a processing instruction <?till?> is not read");
        row("text inside a compound prop",
            "<fiscprops><prop tag=\"1059\">Чай<fiscprops><prop tag=\"1030\" value=\"a\"/></fiscprops></prop>"
            "</fiscprops>",
            "entry 1 (tag 1059): text \"Чай\" stands where no value goes");
        row("brief that is no flag", "</data><brief>yes</brief><data>",
            "<document><brief>: must be a flag: 0, 1, true or false, not \"yes\"");
        row("print that is no flag", "</data><print>abc</print><data>",
            "<document><print>: must be a flag: 0, 1, true or false, not \"abc\"");
        row("a member of the JSON body", "</data><protocol>1</protocol><data>",
            "<document><protocol>: no such member of a request");
        row("element other than prop in fiscprops",
            "<fiscprops><group><prop tag=\"1031\" value=\"1\"/></group></fiscprops>",
            "<document><data><fiscprops> entry 1 <group>: only <prop> elements stand in <fiscprops>");
        row("prop nested in a simple prop",
            "<fiscprops><prop tag=\"1030\" value=\"a\"><fiscprops><prop tag=\"1031\" value=\"1\"/></fiscprops>"
            "</prop></fiscprops>",
            "entry 1 (tag 1030): tag 1030 is no structure");
        row("prop right inside a prop",
            "<fiscprops><prop tag=\"1059\"><prop tag=\"1031\" value=\"1\"/></prop></fiscprops>",
            "entry 1 (tag 1059): element <prop> inside a <prop>");
        row("second fiscprops in an item",
            "<fiscprops>" + item + "<fiscprops><prop tag=\"1081\" value=\"1\"/></fiscprops></prop></fiscprops>",
            "entry 1 (tag 1059): a second <fiscprops> in one <prop>");
        row("a fault deep in an item is named there",
            "<fiscprops><prop tag=\"1031\" value=\"1\"/>" + item.left(item.size() - 12)
                + "<prop value=\"1\"/></fiscprops></prop></fiscprops>",
            "<document><data><fiscprops> entry 2 (tag 1059) <fiscprops> entry 2: a <prop> without a tag");
        row("structure given a value", "<fiscprops><prop tag=\"1224\" value=\"x\"/></fiscprops>",
            "entry 1 (tag 1224): a structure is given a value");
        row("structure with a value and entries",
            "<fiscprops><prop tag=\"1224\" value=\"\"><fiscprops><prop tag=\"1225\" value=\"x\"/></fiscprops>"
            "</prop></fiscprops>",
            "a structure is given a value");
        row("empty structure", "<fiscprops><prop tag=\"1059\"/></fiscprops>", "a structure without entries");
        row("structure with an empty list", "<fiscprops><prop tag=\"1059\"><fiscprops/></prop></fiscprops>",
            "a structure without entries");
        row("prop without a tag", "<fiscprops><prop value=\"c\"/></fiscprops>", "entry 1: a <prop> without a tag");
        row("prop without a value", "<fiscprops><prop tag=\"1030\"/></fiscprops>", "a <prop> without a value");
        // A quantity written as the prop's text (the printed form, unread)
        // is no value: refused, never taken for none.
        row("quantity as the prop's text", "<fiscprops><prop tag=\"1023\">1.5</prop></fiscprops>",
            "a <prop> without a value");
        row("quantity as an element", "<fiscprops><prop tag=\"1023\"><value>1.5</value></prop></fiscprops>",
            "entry 1 (tag 1023)");
        row("one attribute in two cases", "<fiscprops><prop tag=\"1031\" TAG=\"1081\" value=\"1\"/></fiscprops>",
            "attribute tag stands more than once");
        row("unknown attribute", "<fiscprops><prop tag=\"1031\" value=\"1\" vlaue=\"2\"/></fiscprops>",
            "attribute vlaue is not one it takes");
        // Members of document: the data above is written into <data>; these
        // stand beside it.
        row("sessionid twice", "</data><sessionid>a</sessionid><sessionid>b</sessionid><data>",
            "<document><sessionid>: stands more than once");
        row("data twice", "</data><data>", "<document><data>: stands more than once");
        row("unknown element under document", "</data><extra>x</extra><data>",
            "<document><extra>: no such member of a request");
        row("element inside sessionid", "</data><sessionid>1<x/></sessionid><data>",
            "<document><sessionid>: element <x> inside a value");
    }

    void faults()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, fault);
        const QByteArray body = "<document><data>" + data + "</data></document>";
        RecordingXml processor;
        QVariantMap request;
        QString found;
        int code = 0;
        QByteArray statusText;
        QVERIFY(processor.readRequest(body, request, found, code, statusText));
        QVERIFY2(found.contains(fault), qPrintable(found));
        QVERIFY2(found.startsWith(QLatin1String("XML ")), qPrintable(found));
        QCOMPARE(marked(request), found);
        for (const bool check : {true, false}) {
            RecordingXml posted;
            QByteArray out;
            QCOMPARE(check ? posted.postFiscalCheck(false, body, out, statusText)
                           : posted.postFiscalization(body, out, statusText),
                     200);
            QCOMPARE(posted.calls, 1);
            QCOMPARE(marked(posted.seen), found);
        }
    }

    // The root: the answers' "version" and "protocol" taken back unread,
    // any other attribute, a namespace declaration or a processing
    // instruction refused (19) like a fault inside it; a byte-order mark read.
    void root_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("fault");
        QTest::newRow("the answers' attributes")
            << QByteArray("<document version=\"1.0\" PROTOCOL=\"3\"><sessionid>s</sessionid></document>") << QString();
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF<document><sessionid>s</sessionid></document>")
                                         << QString();
        QTest::newRow("declaration") << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<document>"
                                                   "<sessionid>s</sessionid></document>")
                                     << QString();
        QTest::newRow("another attribute")
            << QByteArray("<document till=\"1\"><sessionid>s</sessionid></document>")
            << QString("XML <document>: attribute till is not one it takes");
        QTest::newRow("a default namespace")
            << QByteArray("<document xmlns=\"urn:till\"><sessionid>s</sessionid></document>")
            << QString("XML <document>: attribute xmlns is not one it takes");
        QTest::newRow("an instruction before the root")
            << QByteArray("<?xml-stylesheet href=\"a\"?><document><sessionid>s</sessionid></document>")
            << QString("XML <?xml-stylesheet?>: a processing instruction is not read");
        QTest::newRow("an instruction after the root")
            << QByteArray("<document><sessionid>s</sessionid></document><?till?>")
            << QString("XML <?till?>: a processing instruction is not read");
    }

    void root()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, fault);
        RecordingXml processor;
        QByteArray out;
        QByteArray statusText;
        QCOMPARE(processor.postFiscalCheck(false, body, out, statusText), 200);
        QCOMPARE(processor.calls, 1);
        // Refused or not, the request is known by its sessionId.
        QCOMPARE(processor.seen.value("document").toMap().value("sessionId").toString(), QString("s"));
        if (fault.isEmpty())
            QCOMPARE(marked(processor.seen), QString());
        else
            QVERIFY2(marked(processor.seen).startsWith(fault), qPrintable(marked(processor.seen)));
    }

    // A body is read in the encoding its byte-order mark or declaration
    // names, else in its Content-Type's charset; a mark beside a declaration
    // of another encoding, or bytes that are not of the encoding, are
    // refused (406), a charset without a reader, a charset beside another
    // encoding the body names of itself, or a coding 415.
    void encodings_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        const QByteArray bom = "\xEF\xBB\xBF";
        const QByteArray w1251 = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";
        const auto body = [](const QByteArray &name) {
            return "<document><sessionid>s</sessionid><data><fiscprops><prop tag=\"1030\" value=\"" + name
                   + "\"/></fiscprops></data></document>";
        };
        const QByteArray utf8 = body("\xD0\x97\xD0\xB0\xD0\xB8"), cp1251 = body("\xC7\xE0\xE8");
        const QString text = QString::fromUtf8(utf8);
        QTest::newRow("windows-1251 declared") << w1251 + cp1251 << 200;
        QTest::newRow("mark and blanks") << bom + " \r\n" + utf8 << 200;
        QTest::newRow("UTF-16 mark") << QByteArray("\xFF\xFE")
                                            + QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2)
                                     << 200;
        QTest::newRow("mark and windows-1251 declared, UTF-8 bytes") << bom + w1251 + utf8 << 406;
        QTest::newRow("mark and windows-1251 declared, windows-1251 bytes") << bom + w1251 + cp1251 << 406;
        QTest::newRow("UTF-8 declared, windows-1251 bytes")
            << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + cp1251 << 406;
        QTest::newRow("no declaration, windows-1251 bytes") << cp1251 << 406;
        // A body that names no encoding of its own is read in the charset of
        // its Content-Type; one that names its own, in that.
        QTest::newRow("no declaration, windows-1251 bytes, charset windows-1251") << cp1251 << 200;
        QTest::newRow("windows-1251 declared, charset windows-1251") << w1251 + cp1251 << 200;
        // Named twice, differently: either reading could record other texts.
        QTest::newRow("windows-1251 declared, charset utf-8") << w1251 + cp1251 << 415;
        QTest::newRow("UTF-8 mark, charset windows-1251") << bom + utf8 << 415;
        QTest::newRow("no declaration, UTF-8 bytes, charset utf-8") << utf8 << 200;
        QTest::newRow("no declaration, charset x-none") << utf8 << 415;
        QTest::newRow("content coding gzip") << utf8 << 415;
    }

    void encodings()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        RecordingXml processor;
        const QByteArray tag = QTest::currentDataTag();
        const int charset = tag.indexOf("charset ");
        processor.setBodyHeaders(charset < 0 ? QByteArray("text/xml") : "text/xml; charset=" + tag.mid(charset + 8),
                                 tag.contains("gzip") ? QByteArray("gzip") : QByteArray());
        QByteArray out;
        QByteArray statusText;
        QCOMPARE(processor.postFiscalCheck(false, body, out, statusText), code);
        QCOMPARE(processor.calls, code == 200 ? 1 : 0);
        if (code == 415)
            QVERIFY2(statusText.contains(tag.contains("gzip")     ? "\"gzip\""
                                         : tag.contains("x-none") ? "\"x-none\""
                                                                  : "named twice"),
                     statusText.constData());
        if (QByteArray(QTest::currentDataTag()).startsWith("mark and windows-1251"))
            QVERIFY2(processor.errorDetail().contains("byte-order mark stands before a declaration of encoding "
                                                      "\"windows-1251\""),
                     qPrintable(processor.errorDetail()));
        if (code != 200)
            return;
        QCOMPARE(marked(processor.seen), QString());
        const QVariantList props =
            processor.seen.value("document").toMap().value("data").toMap().value("fiscprops").toList();
        QCOMPARE(props.value(0).toMap().value("value").toString(), QString::fromUtf8("\xD0\x97\xD0\xB0\xD0\xB8"));
    }

    void sixteenLevelsAreRead()
    {
        QByteArray deep = "<document><data><fiscprops>";
        for (int i = 0; i < 15; ++i)
            deep += "<prop tag=\"1059\"><fiscprops>";
        deep += "<prop tag=\"1030\" value=\"v\"/>";
        for (int i = 0; i < 15; ++i)
            deep += "</fiscprops></prop>";
        deep += "</fiscprops></data></document>";
        RecordingXml processor;
        QByteArray out;
        QByteArray statusText;
        QCOMPARE(processor.postFiscalCheck(false, deep, out, statusText), 200);
        QVariant level = processor.seen.value("document").toMap().value("data").toMap().value("fiscprops");
        for (int i = 0; i < 15; ++i)
            level = level.toList().value(0).toMap().value("fiscprops");
        QCOMPARE(compact(level), QByteArray(R"([{"tag":1030,"value":"v"}])"));
    }

    void writerExamples()
    {
        QCOMPARE(answer("fsStatus", {{"b", 1}, {"A", "x"}}),
                 QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<fsStatus version=\"1.0\" protocol=\"3\">\n"
                            "    <A>x</A>\n"
                            "    <b>1</b>\n"
                            "</fsStatus>\n"));
        const QVariantMap item{{"tag", 1059},
                               {"fiscprops", QVariantList{QVariantMap{{"tag", 1030},
                                                                      {"caption", "NAME"},
                                                                      {"value", "milk"},
                                                                      {"printable", "NAME: milk"}}}}};
        QCOMPARE(answer("document", {{"fiscprops", QVariantList{item, QVariantMap{{"tag", 1008}, {"caption", ""}}}}}),
                 QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<document version=\"1.0\" protocol=\"3\">\n"
                            "    <fiscprops>\n"
                            "        <prop tag=\"1059\">\n"
                            "            <fiscprops>\n"
                            "                <prop tag=\"1030\" caption=\"NAME\" value=\"milk\">NAME: milk</prop>\n"
                            "            </fiscprops>\n"
                            "        </prop>\n"
                            "        <prop tag=\"1008\" value=\"\"/>\n"
                            "    </fiscprops>\n"
                            "</document>\n"));
    }

    void writerForms_data()
    {
        QTest::addColumn<QVariantMap>("map");
        QTest::addColumn<QByteArray>("inner"); // the lines inside the root, without indentation
        QTest::newRow("list gives siblings") << QVariantMap{{"items", QVariantList{1, 2}}}
                                             << QByteArray("<items>1</items><items>2</items>");
        QTest::newRow("empty lists") << QVariantMap{{"fiscprops", QVariantList()}, {"other", QVariantList()}}
                                     << QByteArray("<fiscprops/>");
        QTest::newRow("empty map and null") << QVariantMap{{"rm", QVariantMap()}, {"rn", QVariant()}}
                                            << QByteArray("<rm/><rn></rn>");
        QTest::newRow("list of maps") << QVariantMap{{"l", QVariantList{QVariantMap{{"a", 1}}, QVariantMap{{"b", true}}}}}
                                      << QByteArray("<l><a>1</a></l><l><b>true</b></l>");
        QTest::newRow("nested list flattened") << QVariantMap{{"l", QVariantList{QVariantList{1, 2}, 3}}}
                                               << QByteArray("<l>1</l><l>2</l><l>3</l>");
        QTest::newRow("reserved characters") << QVariantMap{{"t", "<a & \"b\">"}}
                                             << QByteArray("<t>&lt;a &amp; &quot;b&quot;&gt;</t>");
        QTest::newRow("keys that are no names")
            << QVariantMap{{"1008", 1}, {"", 2}, {"a b", 3}, {"x:y", 4}, {"-z", 5}, {"имя", 6}}
            << QByteArray("<_>2</_><_-z>5</_-z><_1008>1</_1008><a_b>3</a_b><x_y>4</x_y><имя>6</имя>");
        QTest::newRow("forbidden characters")
            << QVariantMap{{"t", QString("a") + QChar(0x1) + QChar(0xD800) + "b\t" + QChar(0xFFFE)}}
            << QByteArray("<t>a\xEF\xBF\xBD\xEF\xBF\xBD" "b\t\xEF\xBF\xBD</t>");
    }

    void writerForms()
    {
        QFETCH(QVariantMap, map);
        QFETCH(QByteArray, inner);
        QByteArray bytes = answer("r", map);
        const QByteArray head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r version=\"1.0\" protocol=\"3\">";
        QVERIFY(bytes.startsWith(head));
        bytes = bytes.mid(head.size());
        bytes.chop(QByteArray("</r>\n").size());
        QByteArray joined;
        for (const QByteArray &line : bytes.split('\n'))
            joined += line.trimmed();
        QCOMPARE(joined, inner);
    }

    void everyAnswerPassesXmllint()
    {
        const QString xmllint = QStandardPaths::findExecutable("xmllint");
        if (xmllint.isEmpty())
            QSKIP("xmllint is not installed");
        QVERIFY(!written.isEmpty());
        for (int i = 0; i < written.size(); ++i) {
            const QString file = dir.filePath(QStringLiteral("answer%1.xml").arg(i));
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(written.at(i));
            out.close();
            QProcess lint;
            lint.start(xmllint, {"--noout", file});
            QVERIFY(lint.waitForFinished(20000));
            QVERIFY2(lint.exitCode() == 0, lint.readAllStandardError().constData());
        }
    }
};

QTEST_GUILESS_MAIN(TestXml)
#include "tst_xml.moc"
