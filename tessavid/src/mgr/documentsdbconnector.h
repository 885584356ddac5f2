#pragma once

#include "sqlite/basesqlitedbconnector.h"

#include <QObject>
#include <QSqlDatabase>
#include <QString>

// A connection of the calling thread to the documents database of the
// current registered session (docdb/docs_<serial>.db). Connectors of one
// thread and mode share one connection; the last one closes it.
//
// While any connector is alive it holds the process-wide documents lock
// shared; the initializer takes it exclusively, so the file is never renamed
// aside or created while a connection to it is open in this process.
class DocumentsDbConnector : public brass::BaseSqliteDbConnector
{
    Q_OBJECT
public:
    explicit DocumentsDbConnector(QObject *parent = nullptr);
    DocumentsDbConnector(bool readWrite, QObject *parent = nullptr);
    ~DocumentsDbConnector() override;

    // The file of the current session, or a null text when it is not
    // registered.
    static QString databasePath();
    static const qint32 REQUIRED_VERSION = 4;

protected:
    QString path() const override;
    QString connectionName() const override;
    bool getMetaData(qint32 &version, EMetadataState &state) override;
    qint32 requiredVersion() const override;
    bool upgrade(qint32 fromVersion) override;

private:
    bool m_locked = false;
};

// Creates, checks, repairs and upgrades the documents database.
class DocumentsDbInitializer : public QObject
{
    Q_OBJECT
public:
    explicit DocumentsDbInitializer(QObject *parent = nullptr);

    QString getScript(const QString &name);
    bool applyScript(QSqlDatabase *db, const QString &script);
    bool createDatabase(QSqlDatabase *db, const QString &scriptName);
    bool updateDatabase(QSqlDatabase *db, qint32 version);

    // Keeps a sound file. A file whose content is at fault (it fails the
    // integrity check, is no database or none of ours, or has another
    // version) is renamed aside (never deleted) with its journal files, its
    // unsent documents counted and named, and a new one is created. A file
    // that cannot be opened, read or upgraded for its place (no space, a
    // read-only file system, a permission, a lock) is kept as it is: the
    // failure is said with the path and the error, and false answered.
    static bool initializeDatabase();
    // Begins the examination above of the current session's file on a
    // thread of its own (the server's start: beside the check cache's check
    // and the register threads' start, the longest of the start's checks);
    // whatever opens the file meanwhile waits for it, and the next
    // initializeDatabase of that file waits for its verdict and takes it
    // instead of examining the file again.
    static void examineBeside();
    // Waits for an examination begun beside and drops its verdict (a start
    // that ends before it takes it).
    static void endBeside();

    // How often a store that could not be used is tried again.
    static constexpr int kRetrySeconds = 10;
    // The file the last examination could not use (null: none), and whether
    // its next try is due.
    static QString unusableFile(bool &retryDue);

private:
    // The examination itself, on the calling thread.
    static bool examine();
};

// Checks or creates the documents database of the current session: false
// when the session is not registered. The check cache takes up the requests
// the store records as made (rebuildCheckCache) before it returns, or, with
// `takeUpBeside` (the server's start), on a thread of its own while requests
// are served (startCheckCacheTakeUp).
bool initDocumentsDb(bool takeUpBeside = false);
