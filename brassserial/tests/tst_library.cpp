// Registration of the library with the process-wide version registry.
#include "brassseriallib.h"
#include "versions/appversionmanager.h"

#include "nalvexversion.h"

#include <QtTest>

class TestBrassSerialLibrary : public QObject
{
    Q_OBJECT

private slots:
    void registeredAtLoad()
    {
        const QMap<QString, brass::AppVersion> versions = brass::AppVersionManager::getVersions();
        QVERIFY(versions.contains(QStringLiteral("brassserial")));
        const brass::AppVersion version = versions.value(QStringLiteral("brassserial"));
        QCOMPARE(version.version(), QStringLiteral(NALVEX_VERSION));
        QVERIFY(version.buildDt().isValid());
        QCOMPARE(brass::BrassSerialLib::_version, version);
        QVERIFY(brass::AppVersionManager::localisations().contains(QStringLiteral("brassserial")));
    }

    void secondInstanceKeepsTheVersion()
    {
        // Replace the registered entry: a second instance must not register
        // again, since its kept version is already valid.
        const brass::AppVersion marker(QStringLiteral("9.9.9"), QString());
        brass::AppVersionManager::addVersion(QStringLiteral("brassserial"), marker);
        const int stems = brass::AppVersionManager::localisations().count(QStringLiteral("brassserial"));
        {
            brass::BrassSerialLib again;
        }
        QCOMPARE(brass::AppVersionManager::getVersions().value(QStringLiteral("brassserial")).version(),
                 QStringLiteral("9.9.9"));
        // Stems are a set: adding again keeps one entry.
        QCOMPARE(brass::AppVersionManager::localisations().count(QStringLiteral("brassserial")), stems);
        QCOMPARE(stems, 1);
        QVERIFY(brass::BrassSerialLib::_version.isValid());
        QCOMPARE(brass::BrassSerialLib::_version.version(), QStringLiteral(NALVEX_VERSION));
    }
};

QTEST_GUILESS_MAIN(TestBrassSerialLibrary)
#include "tst_library.moc"
