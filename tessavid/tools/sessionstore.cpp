// sessionstore: the fiscal server's encrypted session store from the command
// line, run as the service user.
//
//   sessionstore import-ca ca.pem                  add CA certificates
//   sessionstore import-client client.pem client.key
//                                                  set the client certificate and its key
//   sessionstore show                              what the store holds, secrets redacted

#include "config/tessavidconfig.h"
#include "confighelper/fileconfighelper.h"
#include "network/logsafe.h"
#include "utils/morlentcryptodatamanager.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QTextStream>

namespace {

const char kUsage[] = "usage: sessionstore import-ca CA.pem\n"
                      "       sessionstore import-client CERT.pem KEY.pem\n"
                      "       sessionstore show\n"
                      "       sessionstore -h|--help|--version\n";

int usage()
{
    QTextStream(stderr) << kUsage;
    return 2;
}

bool readFile(const QString &name, QByteArray &bytes)
{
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
        QTextStream(stdout) << "sessionstore " << NALVEX_VERSION << '\n';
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
        QTextStream(stdout) << "stored " << certificates.size() << " CA certificate(s)\n";
        return 0;
    }
    QByteArray certificate;
    QByteArray key;
    if (!readFile(arguments.at(1), certificate) || !readFile(arguments.at(2), key))
        return 1;
    if (!store.importClient(certificate, key)) {
        QTextStream(stderr) << "cannot store: " << store.errorString() << '\n';
        return 1;
    }
    QTextStream(stdout) << "stored the client certificate and its key\n";
    return 0;
}
