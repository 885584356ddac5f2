#include "tessavidroot.h"

#include "confighelper/initconfig.h"
#include "versions/appversion.h"
#include "versions/appversionmanager.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

namespace {

// The build time from the compiler's date and time texts, as ISO 8601 text.
QString buildTime()
{
    QString text = QStringLiteral(__DATE__ " " __TIME__);
    text.replace(QRegularExpression(QStringLiteral("\\s+")), QStringLiteral(" "));
    const QDateTime dt = QLocale(QLocale::English).toDateTime(text, QStringLiteral("MMM d yyyy hh:mm:ss"));
    return dt.toString(Qt::ISODate);
}

} // namespace

int main(int argc, char **argv)
{
    brass::AppVersionManager::addVersion(TessavidRoot::SERVICE_NAME,
                                         brass::AppVersion(TessavidRoot::APP_VERSION, buildTime()));
    brass::AppVersionManager::addLocalisation(TessavidRoot::SERVICE_NAME);
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    TessavidRoot root(argc, argv);
    return root.exec();
}
