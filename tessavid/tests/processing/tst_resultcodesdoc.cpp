// The result code table of the API reference (docs/api.md) is the server's
// own: the codes and texts clients receive, and the storage answer codes each
// one stands for. The table sits between two marker lines; the test fails
// when it differs from what the code gives, and with NALVEX_UPDATE_DOCS set
// it writes the table into the file instead.

#include "processing/fisctask.h"
#include "processing/fsresultcode.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

namespace {

const QByteArray Begin = "<!-- result codes: written by tessavid_processing.resultcodesdoc -->\n";
const QByteArray End = "<!-- end of result codes -->\n";

QString hexCode(int code)
{
    return QString::number(code, 16).toUpper().rightJustified(2, QLatin1Char('0')) + QLatin1Char('h');
}

// The storage answer codes that give `result`; the "no transport" code
// stands for every code without a meaning of its own.
QString answerCodes(TaskResult result)
{
    if (result == resultcode::NoFsConnection)
        return QStringLiteral("every other code, 7Fh (no answer) and 80h to FFh included");
    QStringList codes;
    for (int answer = 0; answer < 0x80; ++answer) {
        if (fsResultCode(quint8(answer)) == result)
            codes << hexCode(answer);
    }
    return codes.isEmpty() ? QStringLiteral("-") : codes.join(QStringLiteral(", "));
}

QByteArray expectedTable()
{
    QString table = QStringLiteral("| result | text (\"resultDescription\") | storage answer codes |\n|---|---|---|\n");
    const QMap<TaskResult, QString> texts = resultCodeTexts();
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        QString text = it.value();
        // A tab in a text is shown as \t; "|" would end the cell.
        text.replace(QLatin1Char('\t'), QLatin1String("\\t")).replace(QLatin1Char('|'), QLatin1String("\\|"));
        table += QStringLiteral("| %1 | %2 | %3 |\n").arg(it.key()).arg(text, answerCodes(it.key()));
    }
    return table.toUtf8();
}

} // namespace

class TestResultCodesDoc : public QObject
{
    Q_OBJECT
private slots:
    void everyAnswerCodeHasItsText();
    void tableIsTheCodes();
    void mayPassListIsTheCodes();
};

void TestResultCodesDoc::everyAnswerCodeHasItsText()
{
    // A storage answer must reach the client with a text of its own, never
    // the "Код ошибки" fallback.
    const QMap<TaskResult, QString> texts = resultCodeTexts();
    for (int answer = 0; answer < 0x100; ++answer)
        QVERIFY2(texts.contains(fsResultCode(quint8(answer))), qPrintable(hexCode(answer)));
    QCOMPARE(resultCodeText(resultcode::NoFsConnection), texts.value(resultcode::NoFsConnection));
}

void TestResultCodesDoc::tableIsTheCodes()
{
    const QString path = qEnvironmentVariable("NALVEX_SOURCE_DIR") + QStringLiteral("/docs/api.md");
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
    QByteArray doc = file.readAll();
    file.close();
    const int begin = doc.indexOf(Begin);
    const int end = doc.indexOf(End);
    QVERIFY2(begin >= 0 && end > begin, "the marker lines of the result code table are missing");
    const int from = begin + Begin.size();
    const QByteArray expected = expectedTable();
    if (doc.mid(from, end - from) == expected)
        return;
    if (qEnvironmentVariableIsSet("NALVEX_UPDATE_DOCS")) {
        doc.replace(from, end - from, expected);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(doc), qint64(doc.size()));
        qInfo("%s: result code table written", qPrintable(path));
        return;
    }
    QFAIL(qPrintable(QStringLiteral("%1: the result code table differs from the code's; run this test with "
                                    "NALVEX_UPDATE_DOCS=1 to write it. Expected:\n%2")
                         .arg(path, QString::fromUtf8(expected))));
}

// The reference's "may pass" list (the refusals a retry of the same
// request runs again after, its cause the register's state or the
// machine) and its list of final refusals (the request's own) are the
// codes the server classes so: every code with a text is in exactly the
// list of its kind.
void TestResultCodesDoc::mayPassListIsTheCodes()
{
    const QString path = qEnvironmentVariable("NALVEX_SOURCE_DIR") + QStringLiteral("/docs/api.md");
    QFile file(path);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
    const QString doc = QString::fromUtf8(file.readAll());
    const auto listed = [&](const QString& pattern) {
        const QRegularExpressionMatch match = QRegularExpression(pattern).match(doc);
        QSet<int> codes;
        if (!match.hasMatch())
            return codes;
        // Words in brackets explain; the codes stand outside them.
        QString list = match.captured(1);
        list.remove(QRegularExpression(QStringLiteral("\\([^)]*\\)")));
        QRegularExpressionMatchIterator it = QRegularExpression(QStringLiteral("\\d+")).globalMatch(list);
        while (it.hasNext())
            codes.insert(it.next().captured(0).toInt());
        return codes;
    };
    const QSet<int> passing =
            listed(QStringLiteral("where no document of the request was made: result\\s+codes ([^;]+);"));
    const QSet<int> kept = listed(QStringLiteral("those whose cause is the request itself\\s+\\([^:]*:([^)]*)\\)"));
    QVERIFY2(!passing.isEmpty(), "the \"may pass\" list is missing");
    QVERIFY2(!kept.isEmpty(), "the list of final refusals is missing");
    const QMap<TaskResult, QString> texts = resultCodeTexts();
    for (auto it = texts.cbegin(); it != texts.cend(); ++it) {
        const int code = it.key();
        if (code == 0)
            continue;
        QVERIFY2(passing.contains(code) == refusalMayPass(it.key()), qPrintable(QString::number(code)));
        if (kept.contains(code))
            QVERIFY2(!refusalMayPass(it.key()), qPrintable(QString::number(code)));
    }
    for (const int code : passing + kept)
        QVERIFY2(texts.contains(TaskResult(code)), qPrintable(QString::number(code)));
}

QTEST_GUILESS_MAIN(TestResultCodesDoc)
#include "tst_resultcodesdoc.moc"
