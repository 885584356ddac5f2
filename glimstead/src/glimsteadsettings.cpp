/*
 * Reads the machine-wide configuration through the base class and keeps a second, per-user
 * settings object for the update records. Each file has a table of its permitted keys, and the
 * getters for the cloud endpoint read through the machine-wide one. Per-user values are read from
 * the QSettings object but written through a separate writer, after which the object is
 * synchronised with the file. The log and version folders are picked at each call, by testing
 * whether the configured folder can be written.
 */
#include "glimsteadsettings.h"

#include "confighelper/settingswriter.h"

#include <QDebug>
#include <QDir>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

const QString GlimsteadSettings::PROCESSING_GROUP = QStringLiteral("PROCESSING");
const QString GlimsteadSettings::HOST_KEY = QStringLiteral("host");
const QString GlimsteadSettings::PORT_KEY = QStringLiteral("port");
const QString GlimsteadSettings::SCHEME_KEY = QStringLiteral("scheme");
const QString GlimsteadSettings::CA_FILE_KEY = QStringLiteral("caFile");
const QString GlimsteadSettings::UPDATES_GROUP = QStringLiteral("UPDATES");
const QString GlimsteadSettings::LAST_UPDATE_CHECKSUMM_KEY = QStringLiteral("lastUpdateChecksumm");
const QString GlimsteadSettings::LAST_UPDATE_FILE_NAME_KEY = QStringLiteral("lastUpdateFileName");
const QString GlimsteadSettings::DEFAULT_CLOUD_HOST = QStringLiteral("api.orvenna-cloud.ru");

QString GlimsteadSettings::machineConfigPath()
{
    return QDir::fromNativeSeparators(brass::InitConfig::allUsersDir())
           + QStringLiteral("/nalvex/.config/morlentconfig.conf");
}

QString GlimsteadSettings::localConfigPath()
{
    return QDir::homePath() + QStringLiteral("/.config/nalvex/morlentlocalsettings.conf");
}

const brass::SettingsTable &GlimsteadSettings::machineTable()
{
    using T = brass::SettingsTable;
    // Built on first use, not at program start, because it copies the QString constants above,
    // which must have been constructed by then. The base class gets its address, so it has to live
    // as long as any settings object; a function-local static does.
    static const T table = [] {
        T all = brass::InitConfig::commonTable();
        all += T({
            {PROCESSING_GROUP, HOST_KEY, T::Text, 0, 0, {}, DEFAULT_CLOUD_HOST},
            // Earlier releases started with any port here (read as 0, or cut
            // to 16 bits): read as 0, the cloud not reached, and said.
            T::Key{PROCESSING_GROUP, PORT_KEY, T::Port, 1, 65535, {}, QStringLiteral("443"), true}.readWhenWrong(
                QStringLiteral("0"),
                QStringLiteral("read as port 0, as earlier releases read a port that is no number (one above 65535 "
                               "they cut to 16 bits): the cloud is not reached until the port is set right")),
            // Any scheme too: one that is neither leaves no port (port()),
            // never a request in the clear.
            T::Key{PROCESSING_GROUP, SCHEME_KEY, T::Choice, 0, 0, {QStringLiteral("HTTPS"), QStringLiteral("HTTP")},
                   QStringLiteral("HTTPS"), true}
                .readWhenWrong(QStringLiteral("HTTPS"),
                               QStringLiteral("the cloud is not reached until the scheme is set right (earlier "
                                              "releases reached none with it)")),
            {PROCESSING_GROUP, CA_FILE_KEY, T::Text},
        });
        return all;
    }();
    return table;
}

const brass::SettingsTable &GlimsteadSettings::localTable()
{
    using T = brass::SettingsTable;
    static const T table({
        {UPDATES_GROUP, LAST_UPDATE_CHECKSUMM_KEY, T::Any},
        {UPDATES_GROUP, LAST_UPDATE_FILE_NAME_KEY, T::Any},
    });
    return table;
}

// The codec is set before any value is read, so that non-ASCII text in the per-user file is
// decoded as UTF-8.
GlimsteadSettings::GlimsteadSettings()
    : brass::InitConfig(machineConfigPath(), true)
    , localSettings(new QSettings(localConfigPath(), QSettings::IniFormat))
{
    setTable(&machineTable());
    localSettings->setIniCodec("UTF-8");
}

GlimsteadSettings::~GlimsteadSettings()
{
    if (localSettings) {
        // Flushes first, so that a file created by this very sync also gets the owner-only
        // permissions.
        localSettings->sync();
        // The per-user file belongs to its user alone.
        if (QFile::exists(localSettings->fileName()))
            QFile::setPermissions(localSettings->fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

QString GlimsteadSettings::host() const
{
    return value(PROCESSING_GROUP, HOST_KEY, DEFAULT_CLOUD_HOST).toString();
}

// Static, so it needs no settings file. "9090" gives 9090, while an unset variable, "0", "70000"
// and "abc" all give 8088.
quint16 GlimsteadSettings::localServerPort()
{
    bool ok = false;
    const uint port = qEnvironmentVariable("GLIMSTEAD_SERVER_PORT").toUInt(&ok);
    return ok && port > 0 && port <= 0xFFFF ? quint16(port) : 8088;
}

quint16 GlimsteadSettings::port() const
{
    // A wrong port is read as 0 (the table), never cut to 16 bits; a wrong
    // scheme leaves no port either.
    if (writtenWrong(PROCESSING_GROUP, SCHEME_KEY))
        return 0;
    return static_cast<quint16>(value(PROCESSING_GROUP, PORT_KEY, 443).toUInt());
}

QString GlimsteadSettings::scheme() const
{
    return value(PROCESSING_GROUP, SCHEME_KEY, QStringLiteral("HTTPS")).toString();
}

// Trimmed, so a value of blanks alone counts as no file.
QString GlimsteadSettings::caFile() const
{
    return value(PROCESSING_GROUP, CA_FILE_KEY, QString()).toString().trimmed();
}

// Changes the default that later TLS configurations start from, so it has to run before the first
// cloud connection is set up; init() calls it ahead of the login dialog. True also covers the case
// where no file is configured and nothing changes.
bool GlimsteadSettings::trustCaFile() const
{
    const QString file = caFile();
    if (file.isEmpty())
        return true;
    // FixedString takes the path literally, so characters such as "*" or "[" in a file name are
    // not read as a pattern.
    const QList<QSslCertificate> extra = QSslCertificate::fromPath(file, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    if (extra.isEmpty()) {
        qWarning().noquote() << QStringLiteral("CA file %1 holds no PEM certificate (or cannot be read): only the "
                                               "system's CA certificates are trusted")
                                    .arg(file);
        return false;
    }
    // Setting the list turns Qt's on-demand loading of the system store
    // off, so the system's certificates are put in explicitly.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Replaces the whole list with the system's certificates plus the extra ones, so a repeated
    // call does not pile up duplicates.
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    QSslConfiguration::setDefaultConfiguration(configuration);
    qWarning().noquote() << QStringLiteral("CA file %1: %2 certificate(s) trusted besides the system's")
                                .arg(file)
                                .arg(extra.size());
    return true;
}

// The group must be closed again before returning, or the next lookup on the shared settings
// object would be relative to it. A missing key gives an empty string.
QString GlimsteadSettings::localValue(const QString &key) const
{
    localSettings->beginGroup(UPDATES_GROUP);
    const QString result = localSettings->value(key, QString()).toString();
    localSettings->endGroup();
    return result;
}

// A failure is logged but not reported to the caller, and the earlier value stays what later reads
// return.
void GlimsteadSettings::setLocalValue(const QString &key, const QString &value)
{
    // Through the checked writer (QSettings' own write would put an empty
    // file in place on a full disk and call it written), owner-only; the
    // settings object then reads the file as it now is.
    const QString file = localSettings->fileName();
    QString error;
    // The folder is created first, as it may not exist on a user's first start. The key is passed
    // as one path, for example "UPDATES/lastUpdateFileName".
    if (!QDir().mkpath(QFileInfo(file).absolutePath())
        || !brass::SettingsWriter::setValues(file, {{UPDATES_GROUP + QLatin1Char('/') + key, value}}, &error))
        qWarning().noquote() << QStringLiteral("Configuration file %1 cannot be written: [%2] %3=%4 is not kept")
                                    .arg(file, UPDATES_GROUP, key, value);
    localSettings->sync();
}

// The checksum is kept as hex text: the bytes 0xAB 0x01 are stored as "ab01" and come back as the
// same two bytes. With nothing stored the result is an empty array.
QByteArray GlimsteadSettings::lastUpdateChecksumm() const
{
    return QByteArray::fromHex(localValue(LAST_UPDATE_CHECKSUMM_KEY).toLatin1());
}

void GlimsteadSettings::setLastUpdateChecksumm(const QByteArray &checksum)
{
    setLocalValue(LAST_UPDATE_CHECKSUMM_KEY, QString::fromLatin1(checksum.toHex()));
}

QString GlimsteadSettings::lastUpdateFileName() const
{
    return localValue(LAST_UPDATE_FILE_NAME_KEY);
}

void GlimsteadSettings::setLastUpdateFileName(const QString &name)
{
    setLocalValue(LAST_UPDATE_FILE_NAME_KEY, name);
}

namespace {

// Creating a file in a folder takes both write and search permission, hence W_OK with X_OK. The
// path is first converted to the encoding the file system calls expect.
bool writableDir(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    return !path.isEmpty() && QFileInfo(path).isDir() && ::access(native.constData(), W_OK | X_OK) == 0;
}

// With XDG_STATE_HOME unset, "logs" gives ~/.local/state/nalvex/logs. The path is returned even
// when the folder could not be created, and only its last level is set to owner-only access.
QString userStateDir(const QString &sub)
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/state");
    const QString path = base + QStringLiteral("/nalvex/") + sub;
    QDir().mkpath(path);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

} // namespace

// The fallback folder is created only when it is needed. init() compares the result with
// loggerPath() to tell whether the fallback was taken.
QString GlimsteadSettings::writableLoggerPath() const
{
    const QString path = loggerPath();
    return writableDir(path) ? path : userStateDir(QStringLiteral("logs"));
}

QString GlimsteadSettings::writableVersionsPath() const
{
    const QString path = versionsPath();
    return writableDir(path) ? path : userStateDir(QStringLiteral("versions"));
}
