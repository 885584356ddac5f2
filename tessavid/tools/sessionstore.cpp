// sessionstore: the fiscal server's encrypted session store from the command
// line, run as the service user (the owner of the work root; anyone else is
// refused before anything is opened).
//
//   sessionstore import-ca ca.pem                  add CA certificates
//   sessionstore import-client client.pem client.key
//                                                  set the client certificate and its key
//   sessionstore show                              what the store holds, secrets redacted
//
// A file name "-" is the standard input (for import-client both "-": the
// certificate and the key one after the other in it), so that root can hand
// over files the service user cannot open: sessionstore import-ca - <ca.pem.

#include "config/tessavidconfig.h"
#include "confighelper/fileconfighelper.h"
#include "network/logsafe.h"
#include "utils/morlentcryptodatamanager.h"

#include "confighelper/initconfig.h"
#include "nalvexcommit.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTextStream>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kUsage[] = "usage: sessionstore import-ca CA.pem\n"
                      "       sessionstore import-client CERT.pem KEY.pem\n"
                      "       sessionstore show\n"
                      "       sessionstore -h|--help|--version\n"
                      "A file name - reads the standard input (import-client - -: the certificate\n"
                      "and its key one after the other). Run as the owner of the work root (the\n"
                      "service user): runuser -u nalvex -- sessionstore import-ca - <ca.pem\n";

int usage()
{
    QTextStream(stderr) << kUsage;
    return 2;
}

QString userName(uid_t uid)
{
    const struct passwd *entry = ::getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QStringLiteral("uid %1").arg(uid);
}

// The work root belongs to the service user; run by anyone else (root
// included) the tool would make files the server cannot open, or find the
// store's key "of another user" and start a fresh store over the registered
// one. Refused before anything is opened or made.
bool runByOwner(const QString &command)
{
    const QString root = brass::InitConfig::defaultWorkDir();
    struct stat info {};
    if (::stat(QFile::encodeName(root).constData(), &info) != 0 || info.st_uid == ::geteuid())
        return true;
    const QString owner = userName(info.st_uid);
    QTextStream(stderr) << "sessionstore: the work root " << root << " and its session store belong to " << owner
                        << ", not to " << userName(::geteuid()) << "; nothing was read or changed. Run it as "
                        << owner << ": runuser -u " << owner << " -- "
                        << QFileInfo(QCoreApplication::applicationFilePath()).absoluteFilePath() << ' ' << command
                        << " (a file only root can read: give it as - on the standard input)\n";
    return false;
}

// The standard input, read once (both files of import-client may name it).
QByteArray standardInput()
{
    static bool read = false;
    static QByteArray bytes;
    if (!read) {
        QFile in;
        if (in.open(stdin, QIODevice::ReadOnly))
            bytes = in.readAll();
        read = true;
    }
    return bytes;
}

// The PEM blocks of one kind ("CERTIFICATE", or any "... PRIVATE KEY").
QByteArray pemBlocks(const QByteArray &text, bool keys)
{
    static const QRegularExpression block(
        QStringLiteral("-----BEGIN ([A-Z0-9 ]+)-----[\\s\\S]*?-----END \\1-----"));
    QByteArray out;
    auto it = block.globalMatch(QString::fromLatin1(text));
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const bool isKey = match.captured(1).endsWith(QLatin1String("PRIVATE KEY"));
        if (isKey == keys)
            out += match.captured(0).toLatin1() + '\n';
    }
    return out;
}

bool readFile(const QString &name, QByteArray &bytes)
{
    if (name == QLatin1String("-")) {
        bytes = standardInput();
        return true;
    }
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        QTextStream(stderr) << "cannot read " << name << ": " << file.errorString() << '\n';
        return false;
    }
    bytes = file.readAll();
    return true;
}

QString describe(const QSslCertificate &certificate)
{
    return QStringLiteral("%1 (valid until %2 UTC)")
        .arg(MorlentCryptoDataManager::commonName(certificate),
             certificate.expiryDate().toUTC().toString(Qt::ISODate));
}

int show(MorlentCryptoDataManager &store)
{
    QTextStream out(stdout);
    out << "file: " << store.storageFileName() << '\n';
    if (!store.settings()) {
        out << "store unreadable: " << store.errorString() << '\n';
        return 1;
    }
    for (const QSslCertificate &certificate : store.caCertificates())
        out << "ca: " << describe(certificate) << '\n';
    for (const QSslCertificate &certificate : store.localCertificates())
        out << "client: " << describe(certificate) << '\n';
    out << "client key: " << (store.privateKey().isNull() ? "none" : "present") << '\n';
    out << "session: "
        << QJsonDocument::fromVariant(mgrapi::hideSecrets(QVariant(store.sessionData()))).toJson(QJsonDocument::Compact)
        << '\n';
    out << "registered: " << (store.isRegistered() ? "yes" : "no") << '\n';
    return 0;
}

// A store that could not be read was moved aside by the write: the new one
// holds only what was just imported (no session, no enrolment). Said as the
// fault it is, never as a plain success.
bool movedAside(const MorlentCryptoDataManager &store)
{
    if (store.movedAside().isEmpty())
        return true;
    QTextStream(stderr) << "CRITICAL: sessionstore: the session store could not be read and was moved to "
                        << store.movedAside()
                        << "; the new store holds only this import: the server is not registered until it is "
                           "enrolled again (or both files are restored from the same backup)\n";
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessavid"));
    brass::InitConfig::setAppWorkDir(QStringLiteral("nalvex"));
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.isEmpty())
        return usage();
    const QString command = arguments.first();
    // Help and version touch nothing: no folder, no store.
    if (arguments.size() == 1 && (command == QLatin1String("-h") || command == QLatin1String("--help"))) {
        QTextStream(stdout) << kUsage;
        return 0;
    }
    if (arguments.size() == 1 && command == QLatin1String("--version")) {
        QTextStream(stdout) << "sessionstore " << NALVEX_BUILD_VERSION << '\n';
        return 0;
    }
    // Anything else than a command with its arguments is answered with the
    // usage before the store is opened: opening it makes the work root and
    // the store's key, which a mistyped command run as root would leave
    // behind as root's, out of the service account's reach.
    const bool known = (command == QLatin1String("show") && arguments.size() == 1)
                       || (command == QLatin1String("import-ca") && arguments.size() == 2)
                       || (command == QLatin1String("import-client") && arguments.size() == 3);
    if (!known)
        return usage();
    if (!runByOwner(arguments.join(QLatin1Char(' '))))
        return 1;
    // A missing server configuration is the server's to report, at its start.
    brass::FileConfigHelper::holdBackMissingReports();
    MorlentCryptoDataManager store;
    if (command == QLatin1String("show"))
        return show(store);
    if (command == QLatin1String("import-ca")) {
        QByteArray pem;
        if (!readFile(arguments.at(1), pem))
            return 1;
        const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem, QSsl::Pem);
        if (certificates.isEmpty()) {
            QTextStream(stderr) << "no certificate in " << arguments.at(1) << '\n';
            return 1;
        }
        if (!store.importCaCertificates(certificates)) {
            QTextStream(stderr) << "cannot store: " << store.errorString() << '\n';
            return 1;
        }
        if (!movedAside(store))
            return 1;
        QTextStream(stdout) << "stored " << certificates.size() << " CA certificate(s)\n";
        return 0;
    }
    QByteArray certificate;
    QByteArray key;
    if (!readFile(arguments.at(1), certificate) || !readFile(arguments.at(2), key))
        return 1;
    // From one stream (the standard input for both), each takes its own blocks.
    if (arguments.at(1) == arguments.at(2)) {
        certificate = pemBlocks(certificate, false);
        key = pemBlocks(key, true);
    }
    if (!store.importClient(certificate, key)) {
        QTextStream(stderr) << "cannot store: " << store.errorString() << '\n';
        return 1;
    }
    if (!movedAside(store))
        return 1;
    QTextStream(stdout) << "stored the client certificate and its key\n";
    return 0;
}
