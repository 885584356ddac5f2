#pragma once

#include "brasscore_global.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace brass {
namespace swrw {

// Result codes of the registry calls, numbered as the registry numbers them.
enum RegError : long {
    RegOk = 0,
    RegFileNotFound = 2,
    RegAccessDenied = 5,
    RegInvalidHandle = 6,
    RegInvalidParameter = 87,
    RegNoMoreItems = 259,
    RegBadDb = 1009,
    RegCantWrite = 1013,
    RegKeyDeleted = 1018,
    RegKeyHasChildren = 1020,
};

// Access rights, as the registry composes them.
enum RegAccess : quint32 {
    RegQueryValueRight = 0x0001,
    RegSetValueRight = 0x0002,
    RegCreateSubKeyRight = 0x0004,
    RegWow64View64 = 0x0100,
    RegKeyRead = 0x20019,
    RegKeyAllAccess = 0xF003F,
    RegFullAccess64 = 0xF013F, // all access in the 64-bit view
    RegRead64 = 0x20119,       // read in the 64-bit view
};

enum class RegRoot { ClassesRoot, CurrentUser, LocalMachine, Users };

// An open key: its root, its path below the root and the rights it was opened with.
struct RegKey
{
    RegRoot root = RegRoot::LocalMachine;
    QStringList path;
    quint32 rights = 0;
    bool predefined = false;
};
using RegHandle = RegKey *;

// The registry calls the settings store needs, behind one interface, so the
// store works the same on every system. Keys are addressed through handles
// like the registry's own: a predefined root handle, or one returned by
// openKey / createKey and released with closeKey. Sub-paths are
// "\"-separated; names compare without letter case and keep the case they
// were created with. The 64-bit view flag is accepted and has no meaning here.
class BRASSCORE_EXPORT RegistryBackend
{
public:
    virtual ~RegistryBackend();

    // The backend of this process: a file-backed one unless a test set another.
    static RegistryBackend *instance();
    // Replaces the backend (not owned); nullptr restores the file backend.
    static void setInstance(RegistryBackend *backend);

    // One of the four predefined roots; never closed.
    static RegHandle predefined(RegRoot root);

    virtual long openKey(RegHandle parent, const QString &subPath, quint32 rights, RegHandle *out) = 0;
    // Opens the key, creating it and every missing key above it.
    virtual long createKey(RegHandle parent, const QString &subPath, quint32 rights, RegHandle *out) = 0;
    virtual void closeKey(RegHandle key) = 0;
    virtual long queryValue(RegHandle key, const QString &name, quint32 *type, QByteArray *data) = 0;
    virtual long setValue(RegHandle key, const QString &name, quint32 type, const QByteArray &data) = 0;
    virtual long deleteValue(RegHandle key, const QString &name) = 0;
    // Deletes the named subkey (the key itself for an empty name); fails
    // while the key has subkeys.
    virtual long deleteKey(RegHandle key, const QString &subPath) = 0;
    // The name at index, in creation order; RegNoMoreItems past the end.
    virtual long enumValue(RegHandle key, int index, QString *name) = 0;
    virtual long enumKey(RegHandle key, int index, QString *name) = 0;
    // Counts and longest names (in characters) of subkeys and values.
    virtual long queryInfo(RegHandle key, int *subKeys, int *maxSubKeyLen, int *values, int *maxValueLen) = 0;
    virtual long flush(RegHandle key) = 0;

    // Text of a result code.
    static QString errorText(long code);
};

// The registry kept in files: one JSON file per root. HKEY_CURRENT_USER lives
// in "$XDG_CONFIG_HOME/nalvex/registry/" (~/.config when unset), the other
// roots in "<all users folder>/nalvex/registry/". Each value keeps its type
// number and exact bytes, and keys and values keep their creation order.
//
// The folders are created owner-only and the files are written owner-only;
// links are never followed. Every change takes an exclusive lock, reads the
// file again, and replaces it atomically, so several processes share a root
// safely. A root whose file is corrupt stays inert (every call fails, with a
// warning); a root this process cannot write opens for reading only.
class BRASSCORE_EXPORT FileRegistryBackend : public RegistryBackend
{
public:
    long openKey(RegHandle parent, const QString &subPath, quint32 rights, RegHandle *out) override;
    long createKey(RegHandle parent, const QString &subPath, quint32 rights, RegHandle *out) override;
    void closeKey(RegHandle key) override;
    long queryValue(RegHandle key, const QString &name, quint32 *type, QByteArray *data) override;
    long setValue(RegHandle key, const QString &name, quint32 type, const QByteArray &data) override;
    long deleteValue(RegHandle key, const QString &name) override;
    long deleteKey(RegHandle key, const QString &subPath) override;
    long enumValue(RegHandle key, int index, QString *name) override;
    long enumKey(RegHandle key, int index, QString *name) override;
    long queryInfo(RegHandle key, int *subKeys, int *maxSubKeyLen, int *values, int *maxValueLen) override;
    long flush(RegHandle key) override;

    // The folder and the file of a root.
    static QString rootFolder(RegRoot root);
    static QString rootFile(RegRoot root);
};

} // namespace swrw
} // namespace brass
