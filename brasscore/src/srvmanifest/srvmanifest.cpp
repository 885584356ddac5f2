#include "srvmanifest/srvmanifest.h"

#include "confighelper/dircreator.h"
#include "confighelper/ownerfile.h"
#include "logger/logadaptors.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QVariantMap>

#include <sys/stat.h>

namespace brass {

SrvManifest::SrvManifest(const QString &resourcesManifest, const QString &manifestFileName,
                         const QString &defaultWorkDir, const QString &manifestDir)
    : resourcesManifest_(resourcesManifest)
    , manifestFileName_(manifestFileName)
    , defaultWorkDir_(defaultWorkDir)
    , manifestDir_(manifestDir)
{
    prepareManifest();
    parseManifest();
}

QString SrvManifest::defaultExePath() const { return defaultExePath_; }
QList<ExeInstance> SrvManifest::instances() const { return instances_; }
QStringList SrvManifest::missingPrograms() const { return missing_; }
QString SrvManifest::resourcesManifest() const { return resourcesManifest_; }
QString SrvManifest::manifestFileName() const { return manifestFileName_; }
QString SrvManifest::defaultWorkDir() const { return defaultWorkDir_; }

bool SrvManifest::isValid() const
{
    return !defaultExePath_.isEmpty() && !defaultWorkDir_.isEmpty() && !manifestDir_.isEmpty()
           && !instances_.isEmpty();
}

void SrvManifest::prepareManifest()
{
    // lstat: a dangling link counts as present and is never written through.
    struct stat st;
    if (::lstat(QFile::encodeName(manifestFileName_).constData(), &st) == 0)
        return;
    DirCreator::checkAndCreate(manifestDir_, DirCreator::DEFAULT_OWNER);
    QFile resource(resourcesManifest_);
    if (!resource.open(QIODevice::ReadOnly))
        return; // the read that follows reports the missing file
    QString error;
    OwnerFile::createExclusive(manifestFileName_, resource.readAll(), &error);
}

void SrvManifest::parseManifest()
{
    defaultExePath_.clear();
    instances_.clear();
    missing_.clear();

    QByteArray data;
    QString error;
    if (!OwnerFile::readTrusted(manifestFileName_, &data, &error)) {
        QMessageLogger(nullptr, 0, nullptr, "default").critical().noquote()
            << QStringLiteral("RUN QUEUE %1: %2").arg(manifestFileName_, error);
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        // Where the reading stopped, as an editor counts lines and columns
        // (a trailing comma is found at the bracket after it).
        const int at = qBound(0, parseError.offset, data.size());
        const QByteArray before = data.left(at);
        const int line = before.count('\n') + 1;
        const int column = at - (before.lastIndexOf('\n') + 1) + 1;
        QMessageLogger(nullptr, 0, nullptr, "default").critical().noquote()
            << QStringLiteral("RUN QUEUE %1: line %2, column %3: %4; no program is started until it is mended")
                   .arg(manifestFileName_)
                   .arg(line)
                   .arg(column)
                   .arg(parseError.errorString());
        return;
    }
    if (!doc.isObject()) {
        QMessageLogger(nullptr, 0, nullptr, "default").critical().noquote()
            << QStringLiteral("RUN QUEUE %1: the file holds no JSON object; no program is started until it is mended")
                   .arg(manifestFileName_);
        return;
    }

    // Every text takes the value's text form: numbers and booleans become
    // their text, null, objects and arrays empty text.
    const QVariantMap top = doc.toVariant().toMap();
    defaultExePath_ = top.value(QStringLiteral("defaultExePath")).toString();
    if (defaultExePath_.isEmpty())
        defaultExePath_ = QDir::fromNativeSeparators(QCoreApplication::applicationDirPath());

    const QVariant services = top.value(QStringLiteral("services"));
    if (services.type() != QVariant::List) {
        QMessageLogger(nullptr, 0, nullptr, "default").critical().noquote()
            << QStringLiteral("RUN QUEUE %1: \"services\" is no list of programs; no program is started until it is mended")
                   .arg(manifestFileName_);
        return;
    }
    int number = 0;
    for (const QVariant &item : services.toList()) {
        ++number;
        const QVariantMap entry = item.toMap();
        if (item.type() != QVariant::Map || entry.value(QStringLiteral("name")).toString().isEmpty()) {
            QMessageLogger(nullptr, 0, nullptr, "default").critical().noquote()
                << QStringLiteral("RUN QUEUE %1: entry %2 of \"services\" names no program (\"name\"): left out")
                       .arg(manifestFileName_)
                       .arg(number);
            continue;
        }
        ExeInstance instance;
        instance.setDescription(entry.value(QStringLiteral("description")).toString());
        instance.setExePath(entry.value(QStringLiteral("exePath")).toString());
        instance.setName(entry.value(QStringLiteral("name")).toString());
        instance.setWorkDir(entry.value(QStringLiteral("workDir")).toString());
        if (instance.exePath().isEmpty())
            instance.setExePath(defaultExePath_);
        if (instance.workDir().isEmpty())
            instance.setWorkDir(defaultWorkDir_);
        QStringList params;
        const QVariant paramsValue = entry.value(QStringLiteral("params"));
        if (paramsValue.type() == QVariant::List) {
            for (const QVariant &p : paramsValue.toList())
                params << p.toString();
        }
        instance.setParams(params);
        instance.setStopTimeoutSec(entry.value(QStringLiteral("stopTimeout")).toInt());
        if (instance.isValid())
            instances_ << instance;
        else if (!instance.name().isEmpty())
            missing_ << instance.exeFilePath();
    }
}

bool SrvManifest::operator==(const SrvManifest &other) const
{
    return defaultExePath_ == other.defaultExePath_ && instances_ == other.instances_
           && resourcesManifest_ == other.resourcesManifest_
           && manifestFileName_ == other.manifestFileName_
           && defaultWorkDir_ == other.defaultWorkDir_ && manifestDir_ == other.manifestDir_;
}

bool SrvManifest::operator!=(const SrvManifest &other) const { return !(*this == other); }

} // namespace brass
