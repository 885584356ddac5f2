#pragma once

#include "brasscore_global.h"

#include <QString>
#include <QVariantMap>

namespace brass {

// Changes an INI file the programs keep (the locale, the last update, a
// user's own settings). QSettings writes its file through a buffered
// temporary file whose failed flush it never sees: on a full disk it puts
// an empty file in the place of the settings and says it wrote them. Here
// QSettings writes a scratch copy beside the file instead; what it wrote is
// read back in another scratch file and compared, key by key, with what was
// meant, and only then put in place by OwnerFile::writeAtomic (written to
// its flush, synced, renamed; the file's own mode kept, 0600 for a new one).
class BRASSCORE_EXPORT SettingsWriter
{
public:
    // Sets each key ("group/name") to its value in the INI file (UTF-8); an
    // invalid value removes the key. False with the reason (the system's
    // error, such as "No space left on device") when the change is not kept:
    // the file stays as it was.
    static bool setValues(const QString &fileName, const QVariantMap &values, QString *error);

private:
    // `said`: the failure came from the file's writer, which said it.
    static bool change(const QString &fileName, const QVariantMap &values, QString *error, bool &said);
};

} // namespace brass
