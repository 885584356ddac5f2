// The JSON front end: request bodies into request maps (native form,
// protocol 2, refusals), the protocol-2 conversion and the answer envelope.

#include "api/jsonrequestprocessor.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

QByteArray compact(const QVariant &value)
{
    return QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact);
}

QVariantMap parse(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).toVariant().toMap();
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
        QTest::newRow("protocol 1") << QByteArray(R"({"protocol":1,"x":5})") << 200
                                    << QByteArray(R"({"protocol":1,"x":5})");
        const QByteArray converted = R"({"document":{"data":{"fiscprops":[{"tag":1008,"value":"a"}]}}})";
        QTest::newRow("protocol 2") << QByteArray(R"({"protocol":2,"x":1,"document":{"data":{"bso":{"p1008":"a"}}}})")
                                    << 200 << converted;
        QTest::newRow("protocol text 2")
            << QByteArray(R"({"protocol":"2","document":{"data":{"bso":{"p1008":"a"}}}})") << 200 << converted;
        QTest::newRow("protocol 3") << QByteArray(R"({"protocol":3})") << 406 << QByteArray();
        QTest::newRow("protocol 259") << QByteArray(R"({"protocol":259})") << 406 << QByteArray();
        // Only the protocols served are taken: nothing is folded into one of
        // them (low byte, rounding) or taken for the native form.
        for (const char* other : {"0", "4", "99", "\"abc\"", "258", "-254", "1.6", "null", "true", "\" 2\""})
            QTest::newRow(qPrintable(QStringLiteral("protocol %1").arg(other)))
                << QByteArray(R"({"protocol":)") + other + R"(,"document":{"data":{"bso":{"p1008":"a"}}}})" << 406
                << QByteArray();
        QTest::newRow("empty body") << QByteArray() << 406 << QByteArray();
        QTest::newRow("bare number") << QByteArray("42") << 406 << QByteArray();
        QTest::newRow("truncated") << QByteArray(R"({"document":{"data")") << 406 << QByteArray();
        QTest::newRow("trailing text") << QByteArray(R"({"a":1} x)") << 406 << QByteArray();
        QTest::newRow("empty array") << QByteArray("[]") << 200 << QByteArray("{}");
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
        QTest::addColumn<QByteArray>("converted");

        QTest::newRow("no bso drops native fiscprops")
            << QByteArray(R"({"protocol":2,"document":{"data":{"fiscprops":[{"tag":1}]}}})")
            << QByteArray(R"({"document":{"data":{"fiscprops":[]}}})");
        QTest::newRow("no document") << QByteArray(R"({"protocol":2})")
                                     << QByteArray(R"({"document":{"data":{"fiscprops":[]}}})");
        QTest::newRow("members sorted by name")
            << QByteArray(R"({"document":{"sessionId":"s","data":{"type":1,"bso":{"p1054":1,"p1008":"x"}}}})")
            << QByteArray(R"({"document":{"data":{"fiscprops":[{"tag":1008,"value":"x"},{"tag":1054,"value":1}],)"
                          R"("type":1},"sessionId":"s"}})");
        QTest::newRow("items in array order")
            << QByteArray(R"({"document":{"data":{"bso":{"p1059":[{"p1030":"b"},{"p1030":"a","p1223":{"p1005":"z"}}]}}}})")
            << QByteArray(R"({"document":{"data":{"fiscprops":[{"fiscprops":[{"tag":1030,"value":"b"}],"tag":1059},)"
                          R"({"fiscprops":[{"tag":1030,"value":"a"},{"fiscprops":[{"tag":1005,"value":"z"}],)"
                          R"("tag":1223}],"tag":1059}]}}})");
        QTest::newRow("P1059 counts, non-objects give empty items")
            << QByteArray(R"({"document":{"data":{"bso":{"P1059":[1]}}}})")
            << QByteArray(R"({"document":{"data":{"fiscprops":[{"fiscprops":[],"tag":1059}]}}})");
        QTest::newRow("p1059 empty, object or text gives nothing")
            << QByteArray(R"({"document":{"data":{"bso":{"p1059":{"a":1}}}}})")
            << QByteArray(R"({"document":{"data":{"fiscprops":[]}}})");
        QTest::newRow("nested p1059 stays a plain value")
            << QByteArray(R"({"document":{"data":{"bso":{"p1059":[{"p1059":[1,2]}]}}}})")
            << QByteArray(R"({"document":{"data":{"fiscprops":[{"fiscprops":[{"tag":1059,"value":[1,2]}],)"
                          R"("tag":1059}]}}})");
        QTest::newRow("odd names") << QByteArray(R"({"document":{"data":{"bso":{"1008":1,"tag":2,"p":3,"p99999999999":4}}}})")
                                   << QByteArray(R"({"document":{"data":{"fiscprops":[{"tag":8,"value":1},)"
                                                 R"({"tag":0,"value":3},{"tag":0,"value":4},{"tag":0,"value":2}]}}})");
    }

    void conversion()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, converted);
        QCOMPARE(compact(JsonRequestProcessor::convertProtocol2(parse(request))), compact(parse(converted)));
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
