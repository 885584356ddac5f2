// The inputs kept from fuzzing the JSON and XML front ends, replayed.

#include "fuzz/fuzzentry.h"

#include <QDirIterator>
#include <QtTest>

class TestFuzzInput : public QObject
{
    Q_OBJECT

private slots:
    void keptInputs()
    {
        const QString folder = qEnvironmentVariable("NALVEX_SOURCE_DIR") + "/tessavid/tests/api/fuzzinput";
        QDirIterator it(folder, {"*.bin"}, QDir::Files);
        int count = 0;
        while (it.hasNext()) {
            QFile file(it.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            fuzzOneInput(file.readAll());
            ++count;
        }
        QVERIFY(count > 0);
    }
};

QTEST_GUILESS_MAIN(TestFuzzInput)
#include "tst_fuzzinput.moc"
