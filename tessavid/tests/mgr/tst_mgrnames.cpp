/*
 * Pins the command lookup and the fixed path and session names of MgrNames. The lookup ignores
 * case, and an unknown name, the empty string included, gives 0 rather than an error.
 */
#include "mgr/mgrnames.h"

#include <QtTest>

class TestMgrNames : public QObject
{
    Q_OBJECT

private slots:
    void commandType_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("type");
        QTest::newRow("mixed case") << "KktRegistration" << 1;
        QTest::newRow("upper case") << "KKTREGISTRATION" << 1;
        QTest::newRow("empty") << "" << 0;
        // Starts and ends like the known name, so a match on only a part of it would wrongly give
        // 1.
        QTest::newRow("unknown") << "KktReRegistration" << 0;
    }

    void commandType()
    {
        QFETCH(QString, name);
        QFETCH(int, type);
        QCOMPARE(int(MgrNames::commandType(name)), type);
    }

    void paths()
    {
        QCOMPARE(MgrNames::dataPackPath, QString("/kestrune/api/WebDataPackPost"));
        QCOMPARE(MgrNames::pushChannelPath, QString("/kestrune/ws"));
        QCOMPARE(MgrNames::sessionGroup, QString("SESSION"));
        QCOMPARE(MgrNames::sessionKey, QString("sessionData"));
    }
};

QTEST_GUILESS_MAIN(TestMgrNames)
#include "tst_mgrnames.moc"
