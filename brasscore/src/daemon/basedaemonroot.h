#pragma once

#include "brasscore_global.h"

#include <QLocale>
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace brass {

// Root object of a console daemon. It bundles the shared start-up: logger
// outputs, the daemon's own preparation (doInit), the version file, logging,
// UTF-8 as the locale codec, the locale and its translators. A daemon
// derives from it and calls init(), exec() and stop() in turn.
//
// Unless told otherwise it catches SIGTERM: the signal handler only writes a
// byte into a pipe; the event loop reads it and quits, so exec() returns
// normally and the daemon can stop() cleanly.
class BRASSCORE_EXPORT BaseDaemonRoot : public QObject
{
    Q_OBJECT
public:
    BaseDaemonRoot(int &argc, char **argv, const QString &configPath, bool noSigTermHandler);
    BaseDaemonRoot(int &argc, char **argv, const QString &configPath);
    ~BaseDaemonRoot() override;

    // The first root object constructed, while it lives.
    static BaseDaemonRoot *instance();

    // Makes the locale the default and installs the translations "qt",
    // "qtbase" and every registered stem found for it in the folder
    // (translators parented to parent), then UTF-8 as the local codec.
    static void installTranslations(QObject *parent, const QLocale &locale, const QString &translationsPath);
    QString configPath() const;

protected:
    virtual void doSetupLocale(const QLocale &locale);
    virtual bool doInit() = 0;

public:
    virtual bool init();
    virtual int exec();
    virtual void stop();

public slots:
    void setUpLocale(const QLocale &locale);
    void setUpLocale();

private slots:
    void terminationRequested();

private:
    void installSigTermHandler();
    void enableTerminationNotifier();

    int &argc_;
    char **argv_;
    QString configPath_;
    bool ownsSigTerm_;
    QSocketNotifier *termNotifier_;

    static BaseDaemonRoot *_instance;
};

} // namespace brass
