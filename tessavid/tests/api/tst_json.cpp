// The JSON front end: request bodies into request maps (native form,
// protocol 2, refusals), the protocol-2 conversion and the answer envelope.

#include "api/jsonrequestprocessor.h"
#include "processing/requestvalidator.h"

#include <QJsonDocument>
#include <QtTest>

#include <limits>

namespace {

QByteArray compact(const QVariant &value)
{
    return QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact);
}

QVariantMap parse(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).toVariant().toMap();
}

// The rule a request tree is marked refused with, or an empty text.
QString marked(const QVariantMap &request)
{
    return RequestValidator::markedRefusal(
        request.value("document").toMap().value("data").toMap().value("fiscprops"));
}

// Work operations replaced by recorders, as the tests of the front ends need.
class RecordingJson : public JsonRequestProcessor
{
public:
    QVariantMap processFiscalCheck(bool cache2ass, const QVariantMap &request, int &code,
                                   QByteArray &statusText) override
    {
        calls++;
        seenCache2ass = cache2ass;
        seen = request;
        code = 200;
        statusText = "OK";
        return answer;
    }

    QVariantMap processFiscalization(const QVariantMap &request, int &code, QByteArray &statusText) override
    {
        calls++;
        seen = request;
        code = 200;
        statusText = "OK";
        return answer;
    }

    QVariantMap processCashboxStatus(int &code, QByteArray &statusText) override
    {
        code = statusCode;
        statusText = code == 200 ? "OK" : "Request Timeout";
        return answer;
    }

    int calls = 0;
    bool seenCache2ass = false;
    QVariantMap seen;
    QVariantMap answer{{"result", 0}};
    int statusCode = 200;
};

} // namespace

class TestJson : public QObject
{
    Q_OBJECT

    // Rows of bodiesMarkedRefused, the one reading rule: every member by the
    // tree's name (matched without regard to case, as XML and protocol 2
    // match theirs) or the tree marked refused naming it; the answers'
    // "version", "caption" and "printable" taken back unread.
    static void readingRuleRows()
    {
        const auto read = [](const char *name, const QByteArray &body, const QByteArray &tree) {
            QTest::newRow(name) << body << tree << QString();
        };
        const auto refused = [](const char *name, const QByteArray &body, const char *refusal) {
            QTest::newRow(name) << body << QByteArray() << QString::fromUtf8(refusal);
        };
        read("names in any case",
             R"({"Protocol":1,"DOCUMENT":{"SessionID":"s","Brief":true,"Data":{"TYPE":1,"MoneyType":2,)"
             R"("FiscProps":[{"TAG":1059,"FISCPROPS":[{"Tag":1030,"Value":"a"}]}]}}})",
             R"({"document":{"brief":true,"data":{"fiscprops":[{"fiscprops":[{"tag":1030,"value":"a"}],"tag":1059}],)"
             R"("moneyType":2,"type":1},"sessionId":"s"},"protocol":1})");
        read("the answers' members taken back unread",
             R"({"protocol":1,"version":"1.0","document":{"data":{"fiscprops":[{"tag":1031,"caption":"НАЛИЧНЫМИ",)"
             R"("value":5,"printable":"НАЛИЧНЫМИ\t0.05"},{"tag":1059,"caption":"","fiscprops":[{"tag":1030,)"
             R"("value":"a","printable":"a"}]}]}}})",
             R"({"document":{"data":{"fiscprops":[{"tag":1031,"value":5},{"fiscprops":[{"tag":1030,"value":"a"}],)"
             R"("tag":1059}]}},"protocol":1})");
        read("every identity member and flag",
             R"({"document":{"sessionId":12,"print":"0","brief":"false","cabinetId":"7","clientId":"t","frmodel":"5",)"
             R"("frserial":"100001","inn":"7707083893","frregnum":"1","data":{"frmodel":"5","frserial":"100001"}}})",
             R"({"document":{"brief":"false","cabinetId":"7","clientId":"t","data":{"frmodel":"5",)"
             R"("frserial":"100001"},"frmodel":"5","frregnum":"1","frserial":"100001","inn":"7707083893",)"
             R"("print":"0","sessionId":12}})");
        read("protocol 2: names in any case, tags with leading zeros",
             R"({"protocol":2,"Document":{"Data":{"BSO":{"p0001031":1,"P01059":[{"p000000000000001030":"a"}]}}}})",
             R"({"document":{"data":{"fiscprops":[{"fiscprops":[{"tag":1030,"value":"a"}],"tag":1059},)"
             R"({"tag":1031,"value":1}]}}})");
        refused("a member of the body", R"({"protocol":1,"x":5,"document":{"data":{}}})",
                "member \"x\" of the body is none a request has");
        refused("a member of document", R"({"document":{"sessionid2":"a","data":{}}})",
                "member \"sessionid2\" of document is none a request has");
        refused("a member of data", R"({"document":{"data":{"fiscprops":[],"lines":["a"]}}})",
                "member \"lines\" of document.data is none a request has");
        refused("a member of protocol 2's data", R"({"protocol":2,"document":{"data":{"bso":{},"x":1}}})",
                "member \"x\" of document.data is none a request has");
        refused("bso in protocol 1", R"({"document":{"data":{"bso":{"p1031":1}}}})",
                "member \"bso\" of document.data is none a request has");
        refused("one member in two cases", R"({"document":{"sessionId":"a","SessionId":"b","data":{}}})",
                "name one member, \"sessionId\"");
        refused("one entry member in two cases",
                R"({"document":{"data":{"fiscprops":[{"tag":1031,"Tag":1081,"value":1}]}}})",
                "of document.data.fiscprops[0] name one member, \"tag\"");
        refused("a flag that is no flag", R"({"document":{"brief":"yes","data":{}}})",
                "document.brief must be a flag: 0, 1, true or false, not \"yes\"");
        refused("print 2", R"({"document":{"print":2,"data":{}}})", "document.print must be a flag");
        refused("an identity member that is an object", R"({"document":{"sessionId":{},"data":{}}})",
                "document.sessionId must be a text, not an object");
        refused("an identity member that is a flag", R"({"document":{"ClientId":true,"data":{}}})",
                "document.clientId must be a text, not true");
        refused("a caption that is no text", R"({"document":{"data":{"fiscprops":[{"tag":1031,"value":1,"caption":1}]}}})",
                "document.data.fiscprops[0].caption must be a text");
        refused("printable on a structure",
                R"({"document":{"data":{"fiscprops":[{"tag":1059,"printable":"x","fiscprops":[{"tag":1030,"value":"a"}]}]}}})",
                "document.data.fiscprops[0].printable stands where no value goes");
        refused("deep in an item",
                R"({"document":{"data":{"fiscprops":[{"tag":1059,"fiscprops":[{"tag":1030,"value":"a","printable":1}]}]}}})",
                "document.data.fiscprops[0].fiscprops[0].printable must be a text");
    }


private slots:
    void envelopeIsCompactAndSorted()
    {
        const QVariantMap answer{{"b", 1}, {"a", "x"}, {"n", QVariant()}, {"l", QVariantList{true, 2.5}}};
        QCOMPARE(JsonRequestProcessor::envelope("fsStatus", answer),
                 QByteArray(R"({"fsStatus":{"a":"x","b":1,"l":[true,2.5],"n":null},"protocol":1,"version":"1.0"})"));
    }

    void protocolRules_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("request"); // what the work operation gets

        const QByteArray native = R"({"document":{"data":{"fiscprops":[{"tag":1008,"value":"a"}]}}})";
        QTest::newRow("no protocol") << native << 200 << native;
        QTest::newRow("protocol 1") << QByteArray(R"({"protocol":1,"document":{"data":{}}})") << 200
                                    << QByteArray(R"({"protocol":1,"document":{"data":{}}})");
        const QByteArray converted = R"({"document":{"data":{"fiscprops":[{"tag":1008,"value":"a"}]}}})";
        QTest::newRow("protocol 2") << QByteArray(R"({"protocol":2,"document":{"data":{"bso":{"p1008":"a"}}}})")
                                    << 200 << converted;
        QTest::newRow("protocol text 2")
            << QByteArray(R"({"protocol":"2","document":{"data":{"bso":{"p1008":"a"}}}})") << 200 << converted;
        QTest::newRow("protocol 3") << QByteArray(R"({"protocol":3})") << 406 << QByteArray();
        QTest::newRow("protocol 259") << QByteArray(R"({"protocol":259})") << 406 << QByteArray();
        // Only the protocols served are taken: nothing is folded into one of
        // them (low byte, rounding) or taken for the native form.
        // null is as left out; "01" is 1, written back as the number read.
        QTest::newRow("protocol null") << QByteArray(R"({"protocol":null,"document":{"data":{}}})") << 200
                                       << QByteArray(R"({"document":{"data":{}}})");
        QTest::newRow("protocol 01") << QByteArray(R"({"protocol":"01","document":{"data":{}}})") << 200
                                     << QByteArray(R"({"protocol":1,"document":{"data":{}}})");
        for (const char* other : {"0", "4", "99", "\"abc\"", "258", "-254", "1.6", "1.0", "1e0", "2.0", "true", "\" 2\""})
            QTest::newRow(qPrintable(QStringLiteral("protocol %1").arg(other)))
                << QByteArray(R"({"protocol":)") + other + R"(,"document":{"data":{"bso":{"p1008":"a"}}}})" << 406
                << QByteArray();
        QTest::newRow("empty body") << QByteArray() << 406 << QByteArray();
        QTest::newRow("bare number") << QByteArray("42") << 406 << QByteArray();
        QTest::newRow("truncated") << QByteArray(R"({"document":{"data")") << 406 << QByteArray();
        QTest::newRow("trailing text") << QByteArray(R"({"a":1} x)") << 406 << QByteArray();
        QTest::newRow("bad UTF-8") << QByteArray("{\"document\":{\"data\":{\"x\":\"\xC3\x28\"}}}") << 406
                                   << QByteArray();
    }

    void protocolRules()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        QFETCH(QByteArray, request);
        for (const bool check : {true, false}) {
            RecordingJson processor;
            QByteArray answer;
            QByteArray statusText;
            const int got = check ? processor.postFiscalCheck(true, body, answer, statusText)
                                  : processor.postFiscalization(body, answer, statusText);
            QCOMPARE(got, code);
            if (code == 406) {
                QCOMPARE(statusText, QByteArray("Not Acceptable"));
                QCOMPARE(processor.calls, 0);
                QVERIFY(answer.isEmpty());
                continue;
            }
            QCOMPARE(processor.calls, 1);
            QCOMPARE(compact(processor.seen), compact(parse(request)));
            QCOMPARE(answer, QByteArray(R"({"document":{"result":0},"protocol":1,"version":"1.0"})"));
            if (check)
                QVERIFY(processor.seenCache2ass);
        }
    }

    void parserErrorNamesItsPlace()
    {
        RecordingJson processor;
        QByteArray answer;
        QByteArray statusText;
        QCOMPARE(processor.postFiscalCheck(false, "{\"a\":<b>}", answer, statusText), 406);
        QVERIFY2(processor.errorDetail().contains("offset 5"), qPrintable(processor.errorDetail()));
    }

    void conversion_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("converted"); // the tree when it is not refused
        QTest::addColumn<QString>("refusal");      // else a part of the rule it is marked with

        const auto tree = [](const QByteArray &request, const QByteArray &converted) {
            QTest::newRow(request.constData()) << request << converted << QString();
        };
        const auto refused = [](const QByteArray &request, const QString &refusal) {
            QTest::newRow(request.constData()) << request << QByteArray() << refusal;
        };
        tree(R"({"protocol":2})", R"({"document":{"data":{"fiscprops":[]}}})");
        tree(R"({"document":{"data":{"type":7,"sum":100}}})",
             R"({"document":{"data":{"fiscprops":[],"sum":100,"type":7}}})");
        tree(R"({"document":{"sessionId":"s","data":{"type":1,"bso":{"p1054":1,"p1008":"x"}}}})",
             R"({"document":{"data":{"fiscprops":[{"tag":1008,"value":"x"},{"tag":1054,"value":1}],)"
             R"("type":1},"sessionId":"s"}})");
        tree(R"({"document":{"data":{"bso":{"p1059":[{"p1030":"b"},{"p1030":"a","p1223":{"p1005":"z"}}]}}}})",
             R"({"document":{"data":{"fiscprops":[{"fiscprops":[{"tag":1030,"value":"b"}],"tag":1059},)"
             R"({"fiscprops":[{"tag":1030,"value":"a"},{"fiscprops":[{"tag":1005,"value":"z"}],)"
             R"("tag":1223}],"tag":1059}]}}})");
        tree(R"({"document":{"data":{"bso":{"P1059":[{"P1030":"a"}]}}}})",
             R"({"document":{"data":{"fiscprops":[{"fiscprops":[{"tag":1030,"value":"a"}],"tag":1059}]}}})");
        tree(R"({"document":{"data":{"bso":{"p1059":[]}}}})", R"({"document":{"data":{"fiscprops":[]}}})");
        // Values pass as written: the validator judges them.
        tree(R"({"document":{"data":{"bso":{"p1224":{},"p1008":[1],"p0":1}}}})",
             R"({"document":{"data":{"fiscprops":[{"tag":0,"value":1},{"tag":1008,"value":[1]},)"
             R"({"fiscprops":[],"tag":1224}]}}})");
        // Nested p1059 is no item list there: a plain entry the validator refuses.
        tree(R"({"document":{"data":{"bso":{"p1059":[{"p1059":[1,2]}]}}}})",
             R"({"document":{"data":{"fiscprops":[{"fiscprops":[{"tag":1059,"value":[1,2]}],)"
             R"("tag":1059}]}}})");

        // Members without a one-to-one entry.
        for (const char *name : {"x1081", "11031", "_1031", "q1079", "r1199", "1008", "tag", "p", "p70000",
                                 "p99999999999", "p-1", "p 1", "p1e3", "pp1031"})
            refused(R"({"document":{"data":{"bso":{")" + QByteArray(name) + R"(":10000}}}})",
                    QStringLiteral("member \"%1\" of document.data.bso names no requisite").arg(name));
        refused(R"({"document":{"data":{"bso":{"p1059":[{"p1030":"a","q1079":1}]}}}})",
                "member \"q1079\" of document.data.bso.p1059[0] names no requisite");
        refused(R"({"document":{"data":{"bso":{"p1059":[{"p1223":{"r1005":"z"}}]}}}})",
                "member \"r1005\" of document.data.bso.p1059[0].p1223 names no requisite");
        refused(R"({"document":{"data":{"bso":{"P1031":1,"p1031":2}}}})",
                "members \"P1031\" and \"p1031\" of document.data.bso name one requisite, 1031");
        refused(R"({"document":{"data":{"bso":{"p01031":1,"p1031":2}}}})", "name one requisite, 1031");
        refused(R"({"document":{"data":{"bso":{"p1059":{"p1030":"a"}}}}})",
                "document.data.bso.p1059 must be a list of item objects");
        refused(R"({"document":{"data":{"bso":{"p1059":"x"}}}})", "must be a list of item objects");
        refused(R"({"document":{"data":{"bso":{"p1059":[{"p1030":"a"},1]}}}})",
                "document.data.bso.p1059[1] is no item object");
        refused(R"({"document":{"data":{"bso":[1]}}})", "document.data.bso must be an object");
        refused(R"({"document":{"data":{"bso":{"p1031":1},"fiscprops":[]}}})",
                "document.data holds both \"bso\" and \"fiscprops\"");
        refused(R"({"document":{"data":{"fiscprops":[{"tag":1031,"value":1}]}}})",
                "not in \"fiscprops\"");
        refused(R"({"document":"x"})", "\"document\" must be an object");
        refused(R"({"document":{"data":"x"}})", "document.data must be an object");
    }

    void conversion()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, converted);
        QFETCH(QString, refusal);
        const QVariantMap tree = JsonRequestProcessor::convertProtocol2(parse(request));
        if (refusal.isEmpty()) {
            QCOMPARE(marked(tree), QString());
            if (!converted.isEmpty())
                QCOMPARE(compact(tree), compact(parse(converted)));
        } else {
            QVERIFY2(marked(tree).contains(refusal), qPrintable(marked(tree)));
        }
    }

    // Every JSON route reads the body a second time for keys that stand
    // twice in one object, which Qt's reader folds into the last; such a
    // body, and one without a document to make, reaches the register
    // marked refused, naming the place.
    void bodiesMarkedRefused_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("tree");   // when not empty: the tree as read
        QTest::addColumn<QString>("refusal"); // empty: the tree is not marked

        const auto row = [](const QByteArray &body, const QString &refusal) {
            QTest::newRow(body.left(90).constData()) << body << QByteArray() << refusal;
        };
        row(R"({"document":{"data":{"type":1,"fiscprops":[{"tag":1030,"value":"Коньяк","value":"Чай"}]}}})",
            "key \"value\" stands twice in document.data.fiscprops[0]");
        row(R"({"document":{"data":{"fiscprops":[{"tag":1062,"tag":1101,"value":1}]}}})",
            "key \"tag\" stands twice in document.data.fiscprops[0]");
        row(R"({"document":{"data":{"fiscprops":[{"tag":1059,"fiscprops":[{"tag":1,"value":1},)"
            R"({"tag":1030,"value":"a","value":"b"}]}]}}})",
            "key \"value\" stands twice in document.data.fiscprops[0].fiscprops[1]");
        row(R"({"document":{"data":{"type":2,"type":1}}})", "key \"type\" stands twice in document.data");
        row(R"({"document":{"sessionId":"a","sessionId":"b","data":{}}})",
            "key \"sessionId\" stands twice in document");
        row(R"({"document":{"data":{}},"document":{"data":{}}})", "key \"document\" stands twice in the body");
        row(R"({"a":1,"\u0061":2,"document":{"data":{}}})", "key \"a\" stands twice in the body");
        row(R"({"protocol":2,"document":{"data":{"bso":{"p1079":1,"p1079":10000}}}})",
            "key \"p1079\" stands twice in document.data.bso");
        row(R"({"protocol":2,"document":{"data":{"bso":{},"bso":{"p1031":1}}}})",
            "key \"bso\" stands twice in document.data");
        row(R"({"protocol":2,"document":{"data":{"bso":{"p1059":[{"p1030":"a"},{"p1030":"b","p1030":"c"}]}}}})",
            "key \"p1030\" stands twice in document.data.bso.p1059[1]");
        row(R"({"protocol":2,"document":{"data":{"frmodel":"5","bso":{"p1062":64,"p1062":1}}}})",
            "key \"p1062\" stands twice in document.data.bso");
        // Equal keys in sibling objects are no repetition.
        row(R"({"document":{"data":{"fiscprops":[{"tag":1031,"value":1},{"tag":1031,"value":1}]}}})", QString());
        // No document to make.
        row("[]", "an empty request: no \"document\"");
        row("{}", "an empty request: no \"document\"");
        row(R"({"protocol":1})", "an empty request: no \"document\"");
        row(R"({"document":{}})", "an empty request: no document.data");
        row(R"({"protocol":2,"document":{"sessionId":"s"}})", QString()); // protocol 2 always has data
        row(R"({"document":[1]})", "\"document\" must be an object");
        row(R"({"document":{"data":[]}})", "document.data must be an object");
        readingRuleRows();
    }

    // A body with a key twice is read into the tree by RapidJSON alone (Qt's
    // reader loses the memory of a folded object or list): the tree holds
    // the last value of the key, as Qt's reader would, numbers as every
    // tree holds them, and the request's identity for its refusal.
    void repeatedKeysTreeIsReadWhole()
    {
        RecordingJson processor;
        QByteArray answer;
        QByteArray statusText;
        const QByteArray body =
            R"({"document":{"sessionId":12,"clientId":"t","data":{"fiscprops":[1,[2]],"fiscprops":)"
            R"([{"tag":1031,"value":1.0},{"tag":"1008","value":null},{"tag":1079,"value":1e3},{"tag":1,"value":1.5},)"
            R"({"tag":2,"value":true},{"tag":3,"value":123456789012345678901}],"x":{"y":[]},"x":{}}}})";
        QCOMPARE(processor.postFiscalCheck(false, body, answer, statusText), 200);
        const QVariantMap document = processor.seen.value("document").toMap();
        QCOMPARE(document.value("sessionId").toString(), QString("12"));
        QCOMPARE(document.value("clientId").toString(), QString("t"));
        const QVariantList props = document.value("data").toMap().value("fiscprops").toList();
        QCOMPARE(props.size(), 7); // the mark and the last list
        QVERIFY2(marked(processor.seen).contains("key \"fiscprops\" stands twice in document.data"),
                 qPrintable(marked(processor.seen)));
        // Numbers as written: only digits within 64 bits are integers.
        QCOMPARE(props.at(1).toMap().value("value"), QVariant(QByteArray("1.0")));
        QVERIFY(!props.at(2).toMap().contains("value")); // null is as left out
        QCOMPARE(props.at(3).toMap().value("value"), QVariant(QByteArray("1e3")));
        QCOMPARE(props.at(4).toMap().value("value"), QVariant(QByteArray("1.5")));
        QCOMPARE(props.at(5).toMap().value("value").userType(), int(QMetaType::Bool));
        QCOMPARE(props.at(6).toMap().value("value"), QVariant(QByteArray("123456789012345678901")));

        // Not JSON after a repeated key, or nested deeper than Qt's reader
        // takes: refused before any tree is made.
        QByteArray deep = R"({"a":1,"a":)";
        for (int i = 0; i < 1100; ++i)
            deep += "[";
        for (int i = 0; i < 1100; ++i)
            deep += "]";
        deep += "}";
        for (const QByteArray &bad : {QByteArray(R"({"a":[1],"a":2)"), QByteArray(R"({"a":1,"a":2} x)"),
                                      QByteArray("{\"a\":1,\"a\":\"\xC3\x28\"}"), deep}) {
            RecordingJson refused;
            QCOMPARE(refused.postFiscalCheck(false, bad, answer, statusText), 406);
            QCOMPARE(refused.calls, 0);
        }
    }

    void bodiesMarkedRefused()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, tree);
        QFETCH(QString, refusal);
        for (const bool check : {true, false}) {
            RecordingJson processor;
            QByteArray answer;
            QByteArray statusText;
            const int code = check ? processor.postFiscalCheck(false, body, answer, statusText)
                                   : processor.postFiscalization(body, answer, statusText);
            QCOMPARE(code, 200);
            QCOMPARE(processor.calls, 1);
            if (refusal.isEmpty())
                QCOMPARE(marked(processor.seen), QString());
            else
                QVERIFY2(marked(processor.seen).contains(refusal), qPrintable(marked(processor.seen)));
            if (!tree.isEmpty())
                QCOMPARE(compact(processor.seen), compact(parse(tree)));
        }
    }

    // A UTF-8 byte-order mark in front of the JSON is skipped on every JSON
    // route and protocol; any other byte in front is refused as no JSON.
    void byteOrderMark_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        const QByteArray bom = "\xEF\xBB\xBF";
        const QByteArray native = R"({"document":{"sessionId":"s","data":{"fiscprops":[{"tag":1008,"value":"a"}]}}})";
        const QByteArray second = R"({"protocol":2,"document":{"sessionId":"s","data":{"bso":{"p1008":"a"}}}})";
        QTest::newRow("native") << bom + native << 200;
        QTest::newRow("protocol 2") << bom + second << 200;
        QTest::newRow("a repeated key after the mark is named")
            << bom + R"({"document":{"data":{"type":1,"type":2}}})" << 200;
        QTest::newRow("blanks after the mark") << bom + "\r\n \t" + native << 200;
        QTest::newRow("members in mixed case after the mark")
            << bom + R"({"Protocol":2,"DOCUMENT":{"SessionID":"s","Data":{"BSO":{"P1008":"a"}}}})" << 200;
        QTest::newRow("blanks before the mark") << " " + bom + native << 406;
        QTest::newRow("two marks") << bom + bom + native << 406;
        QTest::newRow("half a mark") << QByteArray("\xEF\xBB") + native << 406;
        QTest::newRow("UTF-16 mark") << QByteArray("\xFF\xFE") + native << 406;
        QTest::newRow("a letter in front") << "x" + native << 406;
        QTest::newRow("the mark alone") << bom << 406;
    }

    void byteOrderMark()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        for (const bool check : {true, false}) {
            RecordingJson processor;
            QByteArray answer;
            QByteArray statusText;
            const int got = check ? processor.postFiscalCheck(false, body, answer, statusText)
                                  : processor.postFiscalization(body, answer, statusText);
            QCOMPARE(got, code);
            QCOMPARE(processor.calls, code == 200 ? 1 : 0);
            if (code != 200)
                continue;
            const QVariantMap document = processor.seen.value("document").toMap();
            if (document.contains("sessionId")) {
                QCOMPARE(marked(processor.seen), QString());
                QCOMPARE(document.value("sessionId").toString(), QString("s"));
                QCOMPARE(compact(document.value("data").toMap().value("fiscprops")),
                         QByteArray(R"([{"tag":1008,"value":"a"}])"));
            } else {
                QVERIFY2(marked(processor.seen).contains("key \"type\" stands twice"), qPrintable(marked(processor.seen)));
            }
        }
    }


    // Numbers are read from their text in every body, never through a
    // double: digits within 64 bits are integers (exact beyond 2^53), any
    // other spelling stays as written; data's numbers given as digit texts
    // are numbers (as XML gives them), other texts stay texts; null is as
    // left out at every level.
    void numbersAndNullsAsWritten()
    {
        RecordingJson processor;
        QByteArray answer;
        QByteArray statusText;
        const QByteArray body =
            R"({"protocol":null,"document":{"sessionId":"s","brief":null,"data":{"sum":"010000","tax":" 1",)"
            R"("moneyType":null,"type":1e0,"fiscprops":[{"tag":1031,"value":9999.999999999999999},)"
            R"({"tag":1199,"value":1.0000000000000001},{"tag":1031.0000000000001,"value":9007199254740993},)"
            R"({"tag":1008,"value":null,"caption":null},{"tag":1079,"value":-9223372036854775808}]}}})";
        QCOMPARE(processor.postFiscalCheck(false, body, answer, statusText), 200);
        QCOMPARE(marked(processor.seen), QString());
        QVERIFY(!processor.seen.contains("protocol"));
        const QVariantMap document = processor.seen.value("document").toMap();
        QVERIFY(!document.contains("brief"));
        const QVariantMap data = document.value("data").toMap();
        QCOMPARE(data.value("sum"), QVariant(qlonglong(10000)));
        QCOMPARE(data.value("tax"), QVariant(QString(" 1")));
        QVERIFY(!data.contains("moneyType"));
        QCOMPARE(data.value("type"), QVariant(QByteArray("1e0")));
        const QVariantList props = data.value("fiscprops").toList();
        QCOMPARE(props.at(0).toMap().value("value"), QVariant(QByteArray("9999.999999999999999")));
        QCOMPARE(props.at(1).toMap().value("value"), QVariant(QByteArray("1.0000000000000001")));
        QCOMPARE(props.at(2).toMap().value("tag"), QVariant(QByteArray("1031.0000000000001")));
        QCOMPARE(props.at(2).toMap().value("value"), QVariant(qlonglong(9007199254740993LL)));
        QCOMPARE(props.at(3).toMap(), (QVariantMap{{"tag", qlonglong(1008)}}));
        QCOMPARE(props.at(4).toMap().value("value"), QVariant(qlonglong(std::numeric_limits<qint64>::min())));
        // Protocol 2 alike: a member of null is an entry without a value.
        RecordingJson second;
        QCOMPARE(second.postFiscalCheck(false, R"({"protocol":2,"document":{"data":{"bso":{"p1031":null,"p1079":1e4}}}})",
                                        answer, statusText),
                 200);
        QCOMPARE(compact(second.seen.value("document").toMap().value("data").toMap().value("fiscprops")),
                 QByteArray(R"([{"tag":1031},{"tag":1079,"value":"1e4"}])"));
    }

    // A body the server cannot read as sent is refused with 415 naming what
    // it cannot read: a charset other than UTF-8, a content coding.
    void bodyCharsetAndCoding_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("contentEncoding");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("named");
        QTest::newRow("no charset") << QByteArray("application/json") << QByteArray() << 200 << QByteArray();
        QTest::newRow("UTF-8") << QByteArray("application/json; charset=UTF-8") << QByteArray() << 200 << QByteArray();
        QTest::newRow("utf8 quoted") << QByteArray("text/json;charset=\"utf8\"") << QByteArray("identity") << 200
                                     << QByteArray();
        QTest::newRow("windows-1251") << QByteArray("application/json; charset=windows-1251") << QByteArray() << 415
                                      << QByteArray("charset \"windows-1251\"");
        QTest::newRow("UTF-16") << QByteArray("application/json; Charset=UTF-16") << QByteArray() << 415
                                << QByteArray("charset \"utf-16\"");
        QTest::newRow("gzip") << QByteArray("application/json") << QByteArray("gzip") << 415
                              << QByteArray("content coding \"gzip\"");
        QTest::newRow("two codings") << QByteArray() << QByteArray("identity, deflate") << 415
                                     << QByteArray("content coding \"deflate\"");
    }

    void bodyCharsetAndCoding()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, contentEncoding);
        QFETCH(int, code);
        QFETCH(QByteArray, named);
        RecordingJson processor;
        processor.setBodyHeaders(contentType, contentEncoding);
        QByteArray answer;
        QByteArray statusText;
        QCOMPARE(processor.postFiscalCheck(false, R"({"document":{"data":{}}})", answer, statusText), code);
        QCOMPARE(processor.calls, code == 200 ? 1 : 0);
        if (code != 200)
            QVERIFY2(statusText.startsWith("Unsupported Media Type: " + named), statusText.constData());
    }

    void deepNestingIsBoundedByTheParser()
    {
        // Deeper than the parser's limit: refused before any conversion.
        QByteArray deep = R"({"protocol":2,"document":{"data":{"bso":)";
        for (int i = 0; i < 2000; ++i)
            deep += "{\"p1\":";
        deep += "1";
        for (int i = 0; i < 2000; ++i)
            deep += "}";
        deep += "}}}";
        RecordingJson processor;
        QByteArray answer;
        QByteArray statusText;
        QCOMPARE(processor.postFiscalCheck(false, deep, answer, statusText), 406);
        QCOMPARE(processor.calls, 0);
    }

    void cashboxVersion_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QVariantMap>("answer");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("full") << 200
                              << QVariantMap{{"model", 5}, {"ver", "1.2"}, {"subver", "3"}, {"modelstr", "M5"},
                                             {"result", 0}, {"other", 1}}
                              << QByteArray(R"({"cashboxVersion":{"model":5,"modelstr":"M5","subver":"3",)"
                                            R"("ver":"1.2"},"protocol":1,"version":"1.0"})");
        QTest::newRow("missing members are null")
            << 200 << QVariantMap{{"model", 5}, {"result", 0}}
            << QByteArray(R"({"cashboxVersion":{"model":5,"modelstr":null,"subver":null,"ver":null},)"
                          R"("protocol":1,"version":"1.0"})");
        QTest::newRow("timed out still writes the four")
            << 408 << QVariantMap()
            << QByteArray(R"({"cashboxVersion":{"model":null,"modelstr":null,"subver":null,"ver":null},)"
                          R"("protocol":1,"version":"1.0"})");
    }

    void cashboxVersion()
    {
        QFETCH(int, status);
        QFETCH(QVariantMap, answer);
        QFETCH(QByteArray, body);
        RecordingJson processor;
        processor.statusCode = status;
        processor.answer = answer;
        QByteArray written;
        QByteArray statusText;
        QCOMPARE(processor.getCashboxVersion(written, statusText), status);
        QCOMPARE(written, body);
    }
};

QTEST_GUILESS_MAIN(TestJson)
#include "tst_json.moc"
