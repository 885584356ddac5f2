#include "confighelper/fileconfighelper.h"
#include "confighelper/dircreator.h"
#include "confighelper/settingswriter.h"

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QSet>
#include <QMutex>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace brass {

const QString FileConfigHelper::INIT_DT = QStringLiteral("initDt");

namespace {

void warnAboutStatus(const QSettings *settings)
{
    switch (settings->status()) {
    case QSettings::NoError:
        break;
    case QSettings::AccessError:
        qWarning().noquote() << QObject::tr("Configuration file %1 cannot be read or written, defaults are used")
                                    .arg(settings->fileName());
        break;
    case QSettings::FormatError:
        qWarning().noquote() << QObject::tr("Configuration file %1 is malformed, defaults are used")
                                    .arg(settings->fileName());
        break;
    }
}

} // namespace

namespace {

// Said once per file: servers read their configuration per request, and a
// missing file would otherwise fill the log.
struct MissingReports
{
    QMutex lock;
    QSet<QString> reported;
    QStringList held;
    // Files that exist but cannot be read, noted while held back.
    QSet<QString> heldUnreadable;
    // Files found malformed while held back: said again once the log is
    // open, as the process's stderr may be nobody's.
    QSet<QString> heldMalformed;
    bool holding = false;
};

MissingReports &missingReports()
{
    static MissingReports reports;
    return reports;
}

void warnMissing(const QString &fileName)
{
    qWarning().noquote() << QObject::tr("Configuration file %1 not found, defaults are used").arg(fileName);
}

void warnUnreadable(const QString &fileName)
{
    // Writing through it would replace the file with the few keys written.
    qWarning().noquote() << QObject::tr("Configuration file %1 cannot be read, defaults are used").arg(fileName);
}

// A verb run by a user who may not read the service's configuration (a
// member of its group) says nothing about it; the service reports it to its
// log once that is open.
void reportUnreadable(const QString &fileName)
{
    MissingReports &reports = missingReports();
    QMutexLocker locker(&reports.lock);
    if (reports.holding)
        reports.heldUnreadable.insert(fileName);
    else
        warnUnreadable(fileName);
}

void reportMissing(const QString &fileName)
{
    MissingReports &reports = missingReports();
    QMutexLocker locker(&reports.lock);
    if (reports.reported.contains(fileName))
        return;
    reports.reported.insert(fileName);
    if (reports.holding)
        reports.held.append(fileName);
    else
        warnMissing(fileName);
}

} // namespace

void FileConfigHelper::holdBackMissingReports()
{
    MissingReports &reports = missingReports();
    QMutexLocker locker(&reports.lock);
    reports.holding = true;
}

void FileConfigHelper::releaseMissingReports()
{
    MissingReports &reports = missingReports();
    QMutexLocker locker(&reports.lock);
    reports.holding = false;
    for (const QString &fileName : qAsConst(reports.held)) {
        // Still missing now that the service starts for real.
        if (!QFileInfo::exists(fileName))
            warnMissing(fileName);
        else
            reports.reported.remove(fileName);
    }
    reports.held.clear();
    for (const QString &fileName : qAsConst(reports.heldUnreadable)) {
        const QFileInfo info(fileName);
        if (info.exists() && !info.isReadable())
            warnUnreadable(fileName);
    }
    reports.heldUnreadable.clear();
    for (const QString &fileName : qAsConst(reports.heldMalformed)) {
        if (QFileInfo::exists(fileName))
            qWarning().noquote() << QObject::tr("Configuration file %1 is malformed, defaults are used").arg(fileName);
    }
    reports.heldMalformed.clear();
}

FileConfigHelper::FileConfigHelper(const QString &fileName, bool create) : fileName_(fileName)
{
    if (fileName.isEmpty()) {
        qWarning().noquote() << QObject::tr("No configuration file given, defaults are used");
        return;
    }
    const QFileInfo info(fileName);
    const bool existed = info.exists();
    if (create && !existed) {
        // The configuration folder sits in the work root, which the folders
        // made later (logs, versions) are reached through: levels above it
        // that are missing get the work root's passable mode, the folder
        // itself stays owner-only.
        const QString folder = info.absolutePath();
        DirCreator::checkAndCreate(QFileInfo(folder).path(), DirCreator::WORK_ROOT_DIR);
        DirCreator::checkAndCreate(folder, DirCreator::DEFAULT_ALL);
    }
    if (!create && !existed) {
        reportMissing(fileName);
        return;
    }
    if (existed && !info.isReadable()) {
        reportUnreadable(fileName);
        return;
    }

    settings_ = new QSettings(fileName, QSettings::IniFormat);
    // The administrator writes UTF-8 (a folder named in Cyrillic); read as
    // Latin-1 it would name another folder.
    settings_->setIniCodec("UTF-8");
    if (!existed) {
        // Made owner-only (configuration may hold secrets) by the writer.
        FileConfigHelper::setValue(QStringLiteral("INIT"), INIT_DT,
                                   QDateTime::currentDateTime().toString(Qt::RFC2822Date));
    }
    // QSettings calls a file malformed for what it has always read its own
    // way (a '#' comment, a byte order mark, text after a section's ']'):
    // such a file is read, and its check says what is odd. Only one that
    // cannot be read as written is set aside.
    const bool malformed =
        settings_->status() == QSettings::FormatError && !SettingsTable::shapeRefusals(fileName).isEmpty();
    if (settings_->status() != QSettings::FormatError || malformed)
        warnAboutStatus(settings_);
    if (malformed) {
        MissingReports &reports = missingReports();
        QMutexLocker locker(&reports.lock);
        if (reports.holding)
            reports.heldMalformed.insert(fileName);
        locker.unlock();
        // What a broken file holds cannot be trusted, and writing through it
        // would replace the operator's file with what little could be read.
        delete settings_.data();
    }
}

FileConfigHelper::~FileConfigHelper()
{
    if (settings_) {
        settings_->sync();
        delete settings_.data();
    }
}

QString FileConfigHelper::narrowMode(const QString &path, uint allowed)
{
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::geteuid())
        return QString();
    const mode_t mode = st.st_mode & 07777;
    const mode_t narrowed = mode & (mode_t(allowed) | S_IRWXU);
    if (narrowed == mode)
        return QString();
    if (::chmod(native.constData(), narrowed) == 0)
        return QStringLiteral("MODE: %1 had mode %2, wider than the installation gives: now %3")
            .arg(path)
            .arg(uint(mode), 4, 8, QLatin1Char('0'))
            .arg(uint(narrowed), 4, 8, QLatin1Char('0'));
    return QStringLiteral("MODE: %1 has mode %2, wider than the installation gives, and cannot be narrowed (%3)")
        .arg(path)
        .arg(uint(mode), 4, 8, QLatin1Char('0'))
        .arg(QString::fromLocal8Bit(std::strerror(errno)));
}

SettingsTable::Verdict FileConfigHelper::checkFile() const
{
    if (!table_ || fileName_.isEmpty())
        return SettingsTable::Verdict();
    SettingsTable::Verdict verdict = table_->check(fileName_);
    // A file set aside as malformed (QSettings cannot read it as written)
    // is read as earlier releases read it: not at all, every key at its
    // default (the work root and the cloud among them). It starts, and
    // each line it could not read is said, with the whole file's fate.
    const QFileInfo info(fileName_);
    if (!settings_ && verdict.refused() && info.isFile() && info.isReadable()) {
        SettingsTable::Verdict unread;
        unread.warnings << QStringLiteral("%1 cannot be read as settings: nothing in it is used, every key takes its "
                                          "default (the work root and the cloud among them), as earlier releases "
                                          "read such a file; set right what follows")
                               .arg(fileName_);
        unread.warnings += verdict.refusals;
        unread.warnings += verdict.warnings;
        return unread;
    }
    return verdict;
}

bool FileConfigHelper::isValid() const
{
    return !settings_.isNull();
}

QString FileConfigHelper::settingsFileName() const
{
    return settings_ ? settings_->fileName() : QString();
}

QString FileConfigHelper::settingsPath() const
{
    return settings_ ? QFileInfo(settings_->fileName()).absolutePath() : QString();
}

QVariant FileConfigHelper::value(QString group, const QString &key, const QVariant &defaultValue) const
{
    if (!settings_)
        return QVariant();
    settings_->sync();
    if (table_ && table_->find(group, key)) {
        const QString full = group.isEmpty() ? key : group + QLatin1Char('/') + key;
        if (!settings_->contains(full))
            return defaultValue;
        const QVariant checked = table_->value(*settings_, group, key);
        return checked.isValid() ? checked : defaultValue;
    }
    if (!group.isEmpty())
        settings_->beginGroup(group);
    const QVariant result = settings_->value(key, defaultValue);
    if (!group.isEmpty())
        settings_->endGroup();
    return result;
}

bool FileConfigHelper::writtenWrong(const QString &group, const QString &key) const
{
    if (!settings_ || !table_)
        return false;
    const SettingsTable::Key *entry = table_->find(group, key);
    const QString full = group.isEmpty() ? key : group + QLatin1Char('/') + key;
    settings_->sync();
    if (!entry || !settings_->contains(full))
        return false;
    const QVariant written = settings_->value(full);
    const QString text = written.userType() == QMetaType::QStringList
                             ? written.toStringList().join(QLatin1Char(','))
                             : written.toString();
    return !SettingsTable::wrongness(*entry, text).isEmpty();
}

void FileConfigHelper::setValue(QString group, const QString &key, const QVariant &value)
{
    if (!settings_ || key.isEmpty())
        return;
    // Written at once, so that a change survives a crash or a kill, through
    // the checked writer (QSettings' own write would put an empty file in
    // place on a full disk and call it written); the settings object then
    // reads the file as it now is.
    QString error;
    const bool written = SettingsWriter::setValues(
            fileName_, {{group.isEmpty() ? key : group + QLatin1Char('/') + key, value}}, &error);
    settings_->sync();
    // A full disk or a folder gone: the change is not kept, and says so.
    if (!written)
        qWarning().noquote() << QObject::tr("Configuration file %1 cannot be written: %2=%3 is not kept")
                                    .arg(fileName_, group.isEmpty() ? key : QStringLiteral("[%1] %2").arg(group, key),
                                         SettingsTable::given(value));
}

} // namespace brass
