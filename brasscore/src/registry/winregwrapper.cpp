/*
 * Keeps settings under one registry key, turning "/"-separated names into key paths and value
 * names and handing the work to RegistryBackend. The constructor picks the root from the path's
 * prefix but opens nothing; the first read or write opens the root handle, which is then kept
 * until the destructor. Writers go through writeHandle(), which gives null for an inert or
 * read-only store, while readers take whatever handle opens. clear() empties the root key and
 * marks it for deletion on exit, a mark that a later successful set() takes back.
 */
#include "registry/winregwrapper.h"

#include "registry/registrybackend.h"
#include "registry/regvalue.h"

#include <QDebug>
#include <QSet>
#include <QVector>

#include <algorithm>

namespace brass {
namespace swrw {

namespace {

RegistryBackend *backend()
{
    return RegistryBackend::instance();
}

RegHandle openRegKey(RegHandle parent, quint32 rights, const QString &subPath)
{
    RegHandle key = nullptr;
    if (backend()->openKey(parent, subPath, rights, &key) != RegOk)
        return nullptr;
    return key;
}

RegHandle createOrOpenRegKey(RegHandle parent, quint32 rights, const QString &subPath)
{
    if (RegHandle key = openRegKey(parent, rights, subPath))
        return key;
    RegHandle key = nullptr;
    if (backend()->createKey(parent, subPath, rights, &key) != RegOk)
        return nullptr;
    return key;
}

void closeRegKey(RegHandle key)
{
    if (key)
        backend()->closeKey(key);
}

QByteArray latin1(const QString &text)
{
    return text.toLatin1();
}

// Lists the value names or the direct subkey names of key. A failed query gives an empty list, and
// a failed entry is skipped with a warning, so a short list does not prove that the key holds no
// more.
QStringList childKeysOrGroups(RegHandle key, SpecWinRegWrapper::ChildKind kind)
{
    QStringList result;
    int subKeys = 0, maxSubKeyLen = 0, values = 0, maxValueLen = 0;
    const long rc = backend()->queryInfo(key, &subKeys, &maxSubKeyLen, &values, &maxValueLen);
    if (rc != RegOk) {
        qWarning("QSettings: RegQueryInfoKey() failed: %s", latin1(RegistryBackend::errorText(rc)).constData());
        return result;
    }
    const bool wantValues = kind == SpecWinRegWrapper::ChildKeys;
    const int count = wantValues ? values : subKeys;
    for (int i = 0; i < count; ++i) {
        QString name;
        const long erc = wantValues ? backend()->enumValue(key, i, &name) : backend()->enumKey(key, i, &name);
        if (erc != RegOk) {
            qWarning("QSettings: RegEnumValue failed: %s", latin1(RegistryBackend::errorText(erc)).constData());
            continue;
        }
        // The key's default value has an empty name; it is listed as "." and valueNameOf() turns
        // "." back into the empty name.
        if (name.isEmpty())
            name = QStringLiteral(".");
        result.append(name);
    }
    return result;
}

// Empties the tree below parent depth first: a subkey loses its own children before it is deleted,
// because a plain registry delete refuses a key that still has subkeys. A subkey that cannot be
// opened is left in place.
void deleteChildGroups(RegHandle parent)
{
    // The names are taken before the first delete, since deleting while enumerating by index would
    // shift the entries and skip some.
    const QStringList groups = childKeysOrGroups(parent, SpecWinRegWrapper::ChildGroups);
    for (const QString &group : groups) {
        RegHandle child = openRegKey(parent, RegFullAccess64, group);
        if (!child)
            continue;
        deleteChildGroups(child);
        closeRegKey(child);
        const long rc = backend()->deleteKey(parent, group);
        if (rc != RegOk) {
            qWarning("QSettings: RegDeleteKey failed on subkey \"%s\": %s", latin1(group).constData(),
                     latin1(RegistryBackend::errorText(rc)).constData());
            return;
        }
    }
}

// Adds the path of each readable value below parent to names, relative to parent. With sub "a\b"
// and a value "c" it adds "a\b\c". A level is opened from parent by its full relative path and
// closed before the recursion, so the walk holds one handle at a time.
void collectAllKeys(RegHandle parent, const QString &sub, QSet<QString> *names)
{
    RegHandle key = openRegKey(parent, RegRead64, sub);
    if (!key)
        return;
    const QStringList keys = childKeysOrGroups(key, SpecWinRegWrapper::ChildKeys);
    const QStringList groups = childKeysOrGroups(key, SpecWinRegWrapper::ChildGroups);
    closeRegKey(key);
    for (const QString &k : keys)
        names->insert(sub.isEmpty() ? k : sub + QLatin1Char('\\') + k);
    for (const QString &g : groups)
        collectAllKeys(parent, sub.isEmpty() ? g : sub + QLatin1Char('\\') + g, names);
}

// One root key with a handle that is opened late and cached. It has no destructor: QVector copies
// it, and a copy that closed the handle would leave the others with a dead one. The owner calls
// close() instead.
struct RegRootKey
{
    RegHandle parent = nullptr;
    RegHandle openHandle = nullptr;
    QString subPath;
    bool readOnly = false;

    // Tries full access first and falls back to read access, which sets readOnly. When both fail
    // nothing is cached, so the next call tries again.
    RegHandle handle()
    {
        if (openHandle)
            return openHandle;
        if (readOnly) {
            openHandle = openRegKey(parent, RegRead64, subPath);
        } else {
            openHandle = createOrOpenRegKey(parent, RegFullAccess64, subPath);
            if (!openHandle) {
                openHandle = createOrOpenRegKey(parent, RegRead64, subPath);
                if (openHandle)
                    readOnly = true;
            }
        }
        return openHandle;
    }

    void close()
    {
        closeRegKey(openHandle);
        openHandle = nullptr;
    }
};

} // namespace

// Exchanges both characters rather than replacing one, so a backslash inside a name survives as
// "/" in the registry: "a/b\c" becomes "a\b/c", and a second call gives the first text back.
QString swapSlashes(const QString &path)
{
    QString result = path;
    for (QChar &c : result) {
        if (c == QLatin1Char('/'))
            c = QLatin1Char('\\');
        else if (c == QLatin1Char('\\'))
            c = QLatin1Char('/');
    }
    return result;
}

// Keeps the trailing backslash: "a\b\c" gives "a\b\", and a path without a backslash gives an
// empty string, which stands for the root key itself.
QString parentPathOf(const QString &path)
{
    const int last = path.lastIndexOf(QLatin1Char('\\'));
    return last < 0 ? QString() : path.left(last + 1);
}

// Takes the last part of the path, where "Default" and "." both mean the key's unnamed value. The
// comparison is case-sensitive, so "default" stays an ordinary name.
QString valueNameOf(const QString &path)
{
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('\\')) + 1);
    if (name == QLatin1String("Default") || name == QLatin1String("."))
        return QString();
    return name;
}

class SpecWinRegWrapperPrivate
{
public:
    SpecWinRegWrapper *q = nullptr;
    // Mutable: the root handle is opened on first use, by reads too.
    mutable QVector<RegRootKey> rootKeys;
    bool deleteRootOnExit = false;

    RegHandle writeHandle() const
    {
        if (rootKeys.isEmpty())
            return nullptr;
        // handle() must run before readOnly is read, because the fallback that sets readOnly
        // happens inside it.
        RegHandle h = rootKeys.first().handle();
        if (!h || rootKeys.first().readOnly)
            return nullptr;
        return h;
    }

    static bool readKey(RegHandle parent, const QString &path, QVariant *value)
    {
        RegHandle h = openRegKey(parent, RegKeyRead, parentPathOf(path));
        if (!h)
            return false;
        quint32 type = 0;
        QByteArray data;
        const long rc = backend()->queryValue(h, valueNameOf(path), &type, &data);
        closeRegKey(h);
        if (rc != RegOk)
            return false;
        *value = fromRegData(type, data);
        return true;
    }
};

SpecWinRegWrapper::SpecWinRegWrapper(const QString &rootPath)
    : d(new SpecWinRegWrapperPrivate)
{
    d->q = this;
    QString path = rootPath;
    if (path.startsWith(QLatin1Char('\\')))
        path.remove(0, 1);
    static const struct
    {
        const char *prefix;
        RegRoot root;
    } prefixes[] = {
        {"HKEY_CURRENT_USER", RegRoot::CurrentUser},  {"HKCU", RegRoot::CurrentUser},
        {"HKEY_LOCAL_MACHINE", RegRoot::LocalMachine}, {"HKLM", RegRoot::LocalMachine},
        {"HKEY_CLASSES_ROOT", RegRoot::ClassesRoot},   {"HKCR", RegRoot::ClassesRoot},
        {"HKEY_USERS", RegRoot::Users},                {"HKU", RegRoot::Users},
    };
    // The first matching prefix ends the search. It counts only when the path stops there or goes
    // on with a backslash: "HKCU\Soft" gives the subpath "Soft", while "HKCUX" adds no root and
    // leaves the store inert.
    for (const auto &p : prefixes) {
        const QLatin1String prefix(p.prefix);
        if (!path.startsWith(prefix))
            continue;
        RegRootKey key;
        key.parent = RegistryBackend::predefined(p.root);
        if (path.size() == prefix.size()) {
            d->rootKeys.append(key);
        } else if (path.at(prefix.size()) == QLatin1Char('\\')) {
            key.subPath = path.mid(prefix.size() + 1);
            d->rootKeys.append(key);
        }
        break;
    }
}

SpecWinRegWrapper::~SpecWinRegWrapper()
{
    // Deletes the root key emptied by clear(), through its own handle and an empty subpath. This
    // has to come before the handles are closed below.
    if (d->deleteRootOnExit && !d->rootKeys.isEmpty()) {
        if (RegHandle h = d->writeHandle()) {
            const long rc = backend()->deleteKey(h, QString());
            if (rc != RegOk)
                qWarning("QSettings: Failed to delete key \"%s\": %s", latin1(d->rootKeys.first().subPath).constData(),
                         latin1(RegistryBackend::errorText(rc)).constData());
        }
    }
    for (RegRootKey &key : d->rootKeys)
        key.close();
}

void SpecWinRegWrapper::set(const QString &key, const QVariant &value)
{
    RegHandle root = d->writeHandle();
    if (!root)
        return;
    const QString path = swapSlashes(key);
    RegHandle h = createOrOpenRegKey(root, RegFullAccess64, parentPathOf(path));
    if (!h)
        return;
    const RegData data = toRegData(value);
    const long rc = backend()->setValue(h, valueNameOf(path), data.type, data.bytes);
    if (rc == RegOk)
        d->deleteRootOnExit = false;
    else
        qWarning("QSettings: failed to set subkey \"%s\": %s", latin1(path).constData(),
                 latin1(RegistryBackend::errorText(rc)).constData());
    closeRegKey(h);
}

// Leaves value untouched when nothing is found, so a caller may preset a default.
bool SpecWinRegWrapper::get(const QString &key, QVariant &value) const
{
    const QString path = swapSlashes(key);
    for (RegRootKey &root : d->rootKeys) {
        RegHandle h = root.handle();
        if (!h)
            continue;
        if (SpecWinRegWrapperPrivate::readKey(h, path, &value))
            return true;
    }
    return false;
}

// A name may stand for a value, a group, or both, and both are removed. For "a/b" the value "b" in
// key "a" goes first, then the key "a\b" with its subtree. An empty name empties the root key but
// does not delete it.
void SpecWinRegWrapper::remove(const QString &key)
{
    RegHandle root = d->writeHandle();
    if (!root)
        return;
    const QString path = swapSlashes(key);
    if (RegHandle h = openRegKey(root, RegFullAccess64, parentPathOf(path))) {
        backend()->deleteValue(h, valueNameOf(path));
        closeRegKey(h);
    }
    if (RegHandle g = openRegKey(root, RegFullAccess64, path)) {
        deleteChildGroups(g);
        if (path.isEmpty()) {
            const QStringList names = childKeysOrGroups(g, ChildKeys);
            for (const QString &name : names) {
                const QString valueName = name == QLatin1String(".") ? QString() : name;
                const long rc = backend()->deleteValue(g, valueName);
                if (rc != RegOk)
                    qWarning("QSettings: RegDeleteValue failed on subkey \"%s\": %s", latin1(name).constData(),
                             latin1(RegistryBackend::errorText(rc)).constData());
            }
        } else {
            const long rc = backend()->deleteKey(root, path);
            if (rc != RegOk)
                qWarning("QSettings: RegDeleteKey failed on key \"%s\": %s", latin1(path).constData(),
                         latin1(RegistryBackend::errorText(rc)).constData());
        }
        closeRegKey(g);
    }
}

void SpecWinRegWrapper::clear()
{
    remove(QString());
    d->deleteRootOnExit = true;
}

void SpecWinRegWrapper::sync()
{
    backend()->flush(d->writeHandle());
}

bool SpecWinRegWrapper::isWritable() const
{
    return d->writeHandle() != nullptr;
}

// Names are relative to key and have their slashes swapped back. A group that is absent or
// unreadable adds nothing.
QStringList SpecWinRegWrapper::children(const QString &key, ChildKind kind) const
{
    const QString path = swapSlashes(key);
    QSet<QString> names;
    for (RegRootKey &root : d->rootKeys) {
        RegHandle h = root.handle();
        if (!h)
            continue;
        RegHandle g = openRegKey(h, RegRead64, path);
        if (!g)
            continue;
        if (kind == AllKeys) {
            QSet<QString> all;
            collectAllKeys(g, QString(), &all);
            for (const QString &name : qAsConst(all))
                names.insert(swapSlashes(name));
        } else {
            const QStringList list = childKeysOrGroups(g, kind);
            for (const QString &name : list)
                names.insert(swapSlashes(name));
        }
        closeRegKey(g);
    }
    QStringList result(names.begin(), names.end());
    std::sort(result.begin(), result.end());
    return result;
}

} // namespace swrw
} // namespace brass
