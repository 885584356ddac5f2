#include "confighelper/settingswriter.h"

#include "confighelper/ownerfile.h"
#include "sys/fileproblem.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QTemporaryFile>

#include <sys/stat.h>

namespace brass {

namespace {

// A value as the INI file gives it back: its text, a list's texts joined.
QString canonical(const QVariant &value)
{
    if (value.type() == QVariant::StringList || value.type() == QVariant::List)
        return value.toStringList().join(QChar(0));
    return value.toString();
}

QMap<QString, QString> contentOf(QSettings &settings)
{
    QMap<QString, QString> content;
    for (const QString &key : settings.allKeys())
        content.insert(key, canonical(settings.value(key)));
    return content;
}

// A scratch file beside `fileName` holding `bytes`, checked to its flush;
// its name, or empty with the reason.
QString scratch(QTemporaryFile &file, const QString &fileName, const QByteArray &bytes, QString *error)
{
    OwnerFile::removeLeftoversOnce(fileName);
    file.setFileTemplate(QFile::decodeName(OwnerFile::temporaryTemplate(QFile::encodeName(fileName))));
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush()) {
        *error = file.errorString();
        return QString();
    }
    file.close();
    return file.fileName();
}

} // namespace

bool SettingsWriter::setValues(const QString &fileName, const QVariantMap &values, QString *error)
{
    bool said = false;
    if (change(fileName, values, error, said))
        return true;
    // What the system shows, once per change, as the writer of the file
    // itself says it (the scratch files are no file of anyone's).
    if (!said && reportFileProblem(fileName).isEmpty())
        reportWriteFailure(fileName, 0, *error);
    return false;
}

bool SettingsWriter::change(const QString &fileName, const QVariantMap &values, QString *error, bool &said)
{
    const QByteArray native = QFile::encodeName(fileName);
    struct stat st;
    int mode = 0600;
    QByteArray before;
    if (::lstat(native.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            *error = QStringLiteral("refused: not a regular file");
            return false;
        }
        mode = int(st.st_mode & 0777);
        QFile file(fileName);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = file.errorString();
            return false;
        }
        before = file.readAll();
    }

    // QSettings writes the change into a copy of the file.
    QTemporaryFile written;
    const QString writtenName = scratch(written, fileName, before, error);
    if (writtenName.isEmpty())
        return false;
    QMap<QString, QString> meant;
    {
        QSettings settings(writtenName, QSettings::IniFormat);
        settings.setIniCodec("UTF-8");
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            if (it.value().isValid())
                settings.setValue(it.key(), it.value());
            else
                settings.remove(it.key());
        }
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            *error = QStringLiteral("the settings cannot be written");
            return false;
        }
        meant = contentOf(settings);
    }
    QFile copy(writtenName);
    if (!copy.open(QIODevice::ReadOnly)) {
        *error = copy.errorString();
        return false;
    }
    const QByteArray after = copy.readAll();
    copy.close();

    // Read back from a file of another name (QSettings keeps what it wrote
    // for the name it wrote it to): a write cut short lacks keys or values.
    QTemporaryFile check;
    const QString checkName = scratch(check, fileName, after, error);
    if (checkName.isEmpty())
        return false;
    {
        QSettings settings(checkName, QSettings::IniFormat);
        settings.setIniCodec("UTF-8");
        if (settings.status() != QSettings::NoError || contentOf(settings) != meant) {
            *error = QStringLiteral("the settings written could not be read back whole (a full disk?)");
            return false;
        }
    }
    said = true;
    return OwnerFile::writeAtomic(fileName, after, error, mode);
}

} // namespace brass
