#include "config/tessavidconfig.h"

#include "confighelper/dircreator.h"

const QString TessavidConfig::PINDALE_SECTION = QStringLiteral("PINDALE");
const QString TessavidConfig::PROCESSING_SECTION = QStringLiteral("PROCESSING");
const QString TessavidConfig::ORIGINS = QStringLiteral("origins");
const QString TessavidConfig::HOST_NAMES = QStringLiteral("hosts");
const QString TessavidConfig::MAX_CACHE_SIZE = QStringLiteral("maxCacheSize");
const QString TessavidConfig::CACHE_GC_POLICY = QStringLiteral("cacheGcPolicy");
const QString TessavidConfig::CACHE_KEEP_HOURS = QStringLiteral("cacheKeepHours");
const QString TessavidConfig::HOST = QStringLiteral("host");
const QString TessavidConfig::PORT = QStringLiteral("port");
const QString TessavidConfig::SCHEME = QStringLiteral("scheme");
const QString TessavidConfig::ORIGINS_SEPARATOR = QStringLiteral("####");
// A placeholder under a reserved example domain: the real processing host is
// set per installation in PROCESSING/host.
const QString TessavidConfig::DEFAULT_PROCESSING_HOST = QStringLiteral("processing.orvenna.example");

namespace {

// QSettings reads an INI value holding commas as a list; the server's keys
// are plain texts, so such a value is put back together as it was written.
QString asText(const QVariant &value)
{
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

} // namespace

const QString TessavidConfig::kUnreachedCloud = QStringLiteral(
    "read as port 0, as earlier releases read a port that is no number (one above 65535 they cut to 16 bits): the "
    "server starts and sells, but reaches no cloud and sends no document until the port is set right");

const brass::SettingsTable &TessavidConfig::table()
{
    using T = brass::SettingsTable;
    static const T table = [] {
        T all = brass::InitConfig::commonTable();
        all += T({
            {PINDALE_SECTION, ORIGINS, T::Text, 0, 0, {}, QStringLiteral("*")},
            {PINDALE_SECTION, HOST_NAMES, T::Text},
            {PINDALE_SECTION, MAX_CACHE_SIZE, T::Whole, 2, 1000000, {}, QStringLiteral("100")},
            {PINDALE_SECTION, CACHE_GC_POLICY, T::Choice, 0, 0,
             {QStringLiteral("cabinet"), QStringLiteral("client"), QStringLiteral("none")}, QStringLiteral("cabinet")},
            {PINDALE_SECTION, CACHE_KEEP_HOURS, T::Whole, 0, 87600, {}, QStringLiteral("72")},
            // The cloud: a host, port or scheme other than the file says
            // would send the shop's documents elsewhere.
            // A host written with its scheme (http://cloud.example) makes
            // no address to send to: earlier releases started with it and
            // reached no cloud, and so does this one, said with the value.
            T::Key{PROCESSING_SECTION, HOST, T::Host, 0, 0, {}, DEFAULT_PROCESSING_HOST}.readWhenWrong(
                QString(), QStringLiteral("read as written, as earlier releases read it: the server starts and sells, "
                                          "but reaches no cloud and sends no document until the host is set right")),
            // Earlier releases started with any port written here, read as
            // port 0 (no number) or cut to 16 bits (above 65535): they
            // reached no cloud as written. Such a file starts, the port
            // read as 0 (the cloud is not reached, documents are not sent)
            // and said at every start, never taken for another port.
            T::Key{PROCESSING_SECTION, PORT, T::Port, 1, 65535, {}, QStringLiteral("443"), true}.readWhenWrong(
                QStringLiteral("0"), kUnreachedCloud),
            // Earlier releases started with any scheme and reached no cloud
            // with one that is neither: read so (no port, see
            // processingPort()), never sent in the clear, and said.
            T::Key{PROCESSING_SECTION, SCHEME, T::Choice, 0, 0, {QStringLiteral("HTTPS"), QStringLiteral("HTTP")},
                   QStringLiteral("HTTPS"), true}
                .readWhenWrong(QStringLiteral("HTTPS"),
                               QStringLiteral("the server starts and sells, but reaches no cloud and sends no document "
                                              "until the scheme is set right (earlier releases reached none with it)")),
            // Timings the tests shorten (keys no installation writes).
            {QStringLiteral("TESTTIMING"), QStringLiteral("resultLifetimeMs"), T::Whole, 1, 86400000},
            {QStringLiteral("TESTTIMING"), QStringLiteral("requestWaitMs"), T::Whole, 1, 3600000},
            {QStringLiteral("TESTTIMING"), QStringLiteral("mgrExchangeDivisor"), T::Whole, 1, 1000000},
        });
        return all;
    }();
    return table;
}

TessavidConfig::TessavidConfig()
    : brass::InitConfig(configFileName(), false)
{
    setTable(&table());
    if (foldersRefused())
        return;
    // In this order; DirCreator keeps them owner-only.
    brass::DirCreator::checkAndCreate(dataPath(), brass::DirCreator::DEFAULT_ALL);
    brass::DirCreator::checkAndCreate(profilesPath(), brass::DirCreator::DEFAULT_ALL);
    brass::DirCreator::checkAndCreate(documentsPath(), brass::DirCreator::DEFAULT_ALL);
    brass::DirCreator::checkAndCreate(cachePath(), brass::DirCreator::DEFAULT_ALL);
}

TessavidConfig::~TessavidConfig() = default;

QString TessavidConfig::configFileName()
{
    QString path = allUsersDir() + QStringLiteral("/nalvex/.config/tessavid.conf");
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path;
}

QStringList TessavidConfig::origins() const
{
    const QString text = asText(valueOrDefault(PINDALE_SECTION, ORIGINS, QStringLiteral("*")));
    if (text.isEmpty())
        return QStringList();
    return text.split(ORIGINS_SEPARATOR, Qt::KeepEmptyParts, Qt::CaseSensitive);
}

QStringList TessavidConfig::hostNames() const
{
    QStringList names;
    const QString text = asText(valueOrDefault(PINDALE_SECTION, HOST_NAMES, QString()));
    for (const QString &part : text.split(ORIGINS_SEPARATOR, Qt::SkipEmptyParts, Qt::CaseSensitive)) {
        const QString name = part.trimmed();
        if (!name.isEmpty())
            names.append(name);
    }
    return names;
}

int TessavidConfig::maxCacheSize() const
{
    return valueOrDefault(PINDALE_SECTION, MAX_CACHE_SIZE, 100).toInt();
}

int TessavidConfig::cacheKeepHours() const
{
    return valueOrDefault(PINDALE_SECTION, CACHE_KEEP_HOURS, 72).toInt();
}

int TessavidConfig::cacheGcPolicy() const
{
    const QString policy =
        asText(valueOrDefault(PINDALE_SECTION, CACHE_GC_POLICY, QStringLiteral("cabinet"))).toLower().trimmed();
    if (policy == QLatin1String("cabinet"))
        return GC_CABINET;
    if (policy == QLatin1String("client"))
        return GC_CLIENT;
    return GC_NONE;
}

QString TessavidConfig::processingHost() const
{
    return asText(valueOrDefault(PROCESSING_SECTION, HOST, DEFAULT_PROCESSING_HOST));
}

quint16 TessavidConfig::processingPort() const
{
    // A port that is no number from 1 to 65535 is read as 0 (the table):
    // never cut to 16 bits, never taken for the default. A scheme that is
    // neither HTTPS nor HTTP leaves no port either: no cloud is reached.
    if (writtenWrong(PROCESSING_SECTION, SCHEME))
        return 0;
    return quint16(valueOrDefault(PROCESSING_SECTION, PORT, 443u).toUInt());
}

QString TessavidConfig::processingScheme() const
{
    return asText(valueOrDefault(PROCESSING_SECTION, SCHEME, QStringLiteral("HTTPS")));
}

void TessavidConfig::setProcessingHost(const QString &host)
{
    setValue(PROCESSING_SECTION, HOST, host);
}

void TessavidConfig::setProcessingPort(quint16 port)
{
    setValue(PROCESSING_SECTION, PORT, uint(port));
}

void TessavidConfig::setProcessingScheme(const QString &scheme)
{
    setValue(PROCESSING_SECTION, SCHEME, scheme);
}

QString TessavidConfig::dataPath() const
{
    return QStringLiteral("%1/tessavid").arg(workDir());
}

QString TessavidConfig::profilesPath() const
{
    return QStringLiteral("%1/profiles").arg(dataPath());
}

QString TessavidConfig::profilesDbFile(qint64 id) const
{
    return QStringLiteral("%1/profiles_%2.db").arg(profilesPath(), QString::number(id));
}

QString TessavidConfig::documentsPath() const
{
    return QStringLiteral("%1/docdb").arg(dataPath());
}

QString TessavidConfig::documentsDbFile(qint64 id) const
{
    return QStringLiteral("%1/docs_%2.db").arg(documentsPath(), QString::number(id));
}

QString TessavidConfig::cachePath() const
{
    return QStringLiteral("%1/cache").arg(dataPath());
}

QString TessavidConfig::httpCacheFile() const
{
    return QStringLiteral("%1/http.cache").arg(cachePath());
}

QString TessavidConfig::sessionFile() const
{
    return QStringLiteral("%1/session.enc").arg(dataPath());
}

QString TessavidConfig::clientQueuePath() const
{
    return QStringLiteral("%1/clientqueue").arg(dataPath());
}
