/*
 * Keeps registry trees in JSON files, one per root, and answers calls from the file on disk rather
 * than from a tree held in memory. A read loads the root's whole tree, walks down the handle's
 * path and hands the node found to a callback. A change does the same under an exclusive file lock
 * and writes the tree back when its callback sets the changed flag. A handle carries a root, a
 * path and rights but no pointer into a tree, so it can outlive the key it names. Results travel
 * back as RegError codes.
 */
#include "registry/registrybackend.h"

#include "confighelper/initconfig.h"
#include "confighelper/ownerfile.h"

#include <QAtomicPointer>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVector>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace brass {
namespace swrw {

namespace {

// One stored value. The data are raw bytes in memory and become base64 only in the JSON file.
struct Value
{
    QString name;
    quint32 type = 0;
    QByteArray data;
};

// One key with its values and subkeys, nested by value. The vector order is the order that
// enumValue and enumKey report, so new entries go at the end. Appending to or removing from a
// vector invalidates pointers into it.
struct Node
{
    QString name;
    QVector<Value> values;
    QVector<Node> keys;
};

// The single rule for matching key and value names: "Color" and "COLOR" name the same entry. A
// lookup that bypassed it could add a second entry differing only in case.
bool sameName(const QString &a, const QString &b)
{
    return QString::compare(a, b, Qt::CaseInsensitive) == 0;
}

// Drops empty parts, so "\A\\B\" gives A and B. An empty sub-path gives an empty list, which find
// takes as the starting node itself.
QStringList splitPath(const QString &subPath)
{
    return subPath.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
}

// These strings name the JSON file and the lock file on disk, so a changed string would leave the
// stored root unread.
QString rootName(RegRoot root)
{
    switch (root) {
    case RegRoot::ClassesRoot: return QStringLiteral("HKEY_CLASSES_ROOT");
    case RegRoot::CurrentUser: return QStringLiteral("HKEY_CURRENT_USER");
    case RegRoot::LocalMachine: return QStringLiteral("HKEY_LOCAL_MACHINE");
    case RegRoot::Users: return QStringLiteral("HKEY_USERS");
    }
    return QString();
}

// The pointer returned points into node->keys and holds only until that vector changes.
Node *childOf(Node *node, const QString &name)
{
    for (Node &child : node->keys)
        if (sameName(child.name, name))
            return &child;
    return nullptr;
}

// Walks one level per path part and gives up at the first missing one. An empty path returns root
// itself.
Node *find(Node *root, const QStringList &path)
{
    Node *node = root;
    for (const QString &part : path) {
        node = childOf(node, part);
        if (!node)
            return nullptr;
    }
    return node;
}

// Returns null for a missing value. An empty name is looked up like any other, since a value,
// unlike a key, may have one.
Value *valueOf(Node *node, const QString &name)
{
    for (Value &v : node->values)
        if (sameName(v.name, name))
            return &v;
    return nullptr;
}

// Recurses through the subkeys. The root gets no "name" field, because its name is already given
// by the file it is stored in.
QJsonObject toJson(const Node &node, bool isRoot)
{
    QJsonObject obj;
    if (!isRoot)
        obj.insert(QStringLiteral("name"), node.name);
    QJsonArray values;
    for (const Value &v : node.values) {
        QJsonObject jv;
        jv.insert(QStringLiteral("name"), v.name);
        // JSON numbers are doubles here; a double holds each 32-bit number exactly, so the type
        // loses nothing.
        jv.insert(QStringLiteral("type"), double(v.type));
        // Base64 lets bytes that are not valid text, zero bytes included, pass through a JSON
        // string unchanged.
        jv.insert(QStringLiteral("data"), QString::fromLatin1(v.data.toBase64()));
        values.append(jv);
    }
    QJsonArray keys;
    for (const Node &k : node.keys)
        keys.append(toJson(k, false));
    obj.insert(QStringLiteral("values"), values);
    obj.insert(QStringLiteral("keys"), keys);
    return obj;
}

// Strict inverse of toJson: the first malformed entry fails the whole tree. The node may then be
// partly filled, so the caller must discard it, as loadRoot does.
bool fromJson(const QJsonObject &obj, Node *node, bool isRoot)
{
    if (!isRoot) {
        if (!obj.value(QStringLiteral("name")).isString())
            return false;
        node->name = obj.value(QStringLiteral("name")).toString();
        // splitPath can produce neither an empty part nor one with a backslash, so a key with such
        // a name could not be reached through a path.
        if (node->name.isEmpty() || node->name.contains(QLatin1Char('\\')))
            return false;
    }
    const QJsonValue values = obj.value(QStringLiteral("values"));
    const QJsonValue keys = obj.value(QStringLiteral("keys"));
    // A missing array counts as empty; one that is present but of another kind is an error.
    if ((!values.isArray() && !values.isUndefined()) || (!keys.isArray() && !keys.isUndefined()))
        return false;
    for (const QJsonValue &jv : values.toArray()) {
        const QJsonObject o = jv.toObject();
        const QJsonValue type = o.value(QStringLiteral("type"));
        if (!jv.isObject() || !o.value(QStringLiteral("name")).isString() || !type.isDouble()
            || !o.value(QStringLiteral("data")).isString())
            return false;
        const double t = type.toDouble();
        // The range tests come first because converting an out-of-range double to quint32 is
        // undefined. The last test rejects fractions: 1.5 converts to 1, which no longer equals
        // 1.5.
        if (t < 0 || t > 0xFFFFFFFFu || t != double(quint32(t)))
            return false;
        Value v;
        v.name = o.value(QStringLiteral("name")).toString();
        v.type = quint32(t);
        // By default the decoder skips invalid characters, which would turn damaged text into
        // different bytes. Aborting makes the damage show as an error.
        const auto decoded = QByteArray::fromBase64Encoding(o.value(QStringLiteral("data")).toString().toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return false;
        v.data = *decoded;
        node->values.append(v);
    }
    for (const QJsonValue &jk : keys.toArray()) {
        if (!jk.isObject())
            return false;
        Node child;
        if (!fromJson(jk.toObject(), &child, false))
            return false;
        node->keys.append(child);
    }
    return true;
}

// Missing is kept apart from Refused because a reader treats the first as an empty root and the
// second as an error.
enum class FolderState { Missing, Present, Refused };

FolderState folderState(const QString &folder)
{
    struct stat st;
    // lstat looks at the entry itself, so a link that leads to a folder is still refused below.
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0)
        return FolderState::Missing;
    if (!S_ISDIR(st.st_mode)) {
        qWarning() << "registry: not a plain folder, refused:" << folder;
        return FolderState::Refused;
    }
    return FolderState::Present;
}

// Refuses a folder that is a link or not a folder; creates a missing one
// (with its parents) owner-only.
bool ensureFolder(const QString &folder)
{
    const FolderState state = folderState(folder);
    if (state != FolderState::Missing)
        return state == FolderState::Present;
    const QByteArray path = QFile::encodeName(folder);
    struct stat st;
    // mkdir makes one level only, so the parents must exist before it runs.
    if (!QDir().mkpath(QFileInfo(folder).absolutePath()))
        return false;
    // EEXIST is accepted because another process may create the folder after the check above.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    ::chmod(path.constData(), 0700);
    // Looks again, since what now stands at the path may have been put there by another process
    // and need not be a folder.
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads a root's tree. A missing file is an empty root.
long loadRoot(RegRoot root, Node *tree)
{
    *tree = Node();
    const FolderState state = folderState(FileRegistryBackend::rootFolder(root));
    if (state == FolderState::Refused)
        return RegAccessDenied;
    if (state == FolderState::Missing)
        return RegOk; // nothing stored yet
    const QByteArray path = QFile::encodeName(FileRegistryBackend::rootFile(root));
    // O_NOFOLLOW makes the open fail when the last part of the path is a link.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return RegOk;
        qWarning() << "registry: cannot read" << FileRegistryBackend::rootFile(root) << ::strerror(errno);
        return errno == EACCES ? RegAccessDenied : RegBadDb;
    }
    QFile file;
    QByteArray content;
    // On success QFile owns the descriptor and closes it when destroyed; when the open fails, it
    // stays ours to close.
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        content = file.readAll();
    else
        ::close(fd);
    if (content.isEmpty())
        return RegOk;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(content, &error);
    // The error code makes changeRoot skip its callback and its write, so a file that does not
    // parse is not overwritten by a nearly empty tree. The tree is cleared because fromJson may
    // have filled part of it.
    if (error.error != QJsonParseError::NoError || !doc.isObject() || !fromJson(doc.object(), tree, true)) {
        qWarning() << "registry: the file" << FileRegistryBackend::rootFile(root)
                   << "is corrupt; its root stays unusable until it is repaired";
        *tree = Node();
        return RegBadDb;
    }
    return RegOk;
}

// Tells beforehand whether a change could be stored, without creating anything. openKey uses it to
// refuse write rights early, and changeRoot to stop before it touches the disk.
bool rootWritable(RegRoot root)
{
    const QString folder = FileRegistryBackend::rootFolder(root);
    const QByteArray dir = QFile::encodeName(folder);
    struct stat st;
    if (::lstat(dir.constData(), &st) == 0) {
        // Replacing a file by rename needs write and search permission on its folder.
        if (!S_ISDIR(st.st_mode) || ::access(dir.constData(), W_OK | X_OK) != 0)
            return false;
        const QByteArray file = QFile::encodeName(FileRegistryBackend::rootFile(root));
        // The file must be writable too, though a rename alone would not need that. Marking just
        // the file read-only therefore makes its root read-only.
        if (::lstat(file.constData(), &st) == 0)
            return S_ISREG(st.st_mode) && ::access(file.constData(), W_OK) == 0;
        return true;
    }
    // Not there yet: writable when it can be created.
    QString parent = QFileInfo(folder).absolutePath();
    // Climbs to the nearest existing ancestor, where the missing folders would be made. With only
    // /home/u present, /home/u/.config/nalvex/registry starts at /home/u/.config/nalvex and ends
    // at /home/u. The test for "/" ends the climb at the top.
    while (!QFileInfo::exists(parent) && parent != QLatin1String("/"))
        parent = QFileInfo(parent).absolutePath();
    return ::access(QFile::encodeName(parent).constData(), W_OK | X_OK) == 0;
}

// Replaced whole through the one writer (checked to its flush, synced,
// renamed, the folder synced; a failure said in the log once per change).
bool writeRoot(RegRoot root, const Node &tree)
{
    const QString target = FileRegistryBackend::rootFile(root);
    // The tree is written in full each time, so the cost of a change grows with the size of the
    // root, not of the change.
    const QByteArray content = QJsonDocument(toJson(tree, true)).toJson(QJsonDocument::Indented);
    QString error;
    return OwnerFile::writeAtomic(target, content, &error);
}

// Runs one change of a root under its exclusive lock: read again, change,
// replace the file when the change says so.
long changeRoot(RegRoot root, const std::function<long(Node *, bool *)> &change)
{
    if (!rootWritable(root))
        return RegAccessDenied;
    const QString folder = FileRegistryBackend::rootFolder(root);
    if (!ensureFolder(folder))
        return RegCantWrite;
    // The lock sits in a file of its own because the JSON file is replaced by rename. A lock on
    // the old JSON file would not hold back a process that opens the new one.
    const QByteArray lockPath = QFile::encodeName(folder + QLatin1Char('/') + rootName(root) + QStringLiteral(".lock"));
    const int lock = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0)
        return RegAccessDenied;
    // A signal can break off the wait with EINTR; the call is then repeated.
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    Node tree;
    // Must come after the lock. A tree read earlier could lack another process's change, and
    // writing it back would undo that change.
    long rc = loadRoot(root, &tree);
    if (rc == RegOk) {
        bool changed = false;
        rc = change(&tree, &changed);
        // A callback that changed nothing costs no write, as when createKey finds the whole path
        // present. A failed write replaces the callback's own result.
        if (changed && !writeRoot(root, tree)) {
            qWarning() << "registry: cannot write" << FileRegistryBackend::rootFile(root);
            rc = RegCantWrite;
        }
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return rc;
}

// Tests for null only, so a handle must not be used after closeKey has deleted it.
bool validHandle(RegHandle key)
{
    return key != nullptr;
}

// Reads the tree of the key's root and finds the key in it.
long withKey(RegHandle key, const std::function<long(Node *)> &use)
{
    if (!validHandle(key))
        return RegInvalidHandle;
    Node tree;
    // Takes no lock: the file is replaced whole, so a reader gets either the old content or the
    // new, not a mixture.
    const long rc = loadRoot(key->root, &tree);
    if (rc != RegOk)
        return rc;
    // The node lives in the local tree and is gone on return, so callbacks copy out what they
    // need.
    Node *node = find(&tree, key->path);
    // A handle stays usable as an object after its key was deleted, here or by another process;
    // its path then leads nowhere.
    if (!node)
        return RegKeyDeleted;
    return use(node);
}

// Finds the handle's key inside changeRoot, so the lookup runs on the tree read under the lock.
// The callback sets changed when the tree must be written.
long changeKey(RegHandle key, const std::function<long(Node *, bool *)> &change)
{
    if (!validHandle(key))
        return RegInvalidHandle;
    // Either write right is enough here; setValue makes its narrower test first. The two bits form
    // 0x6: RegKeyRead (0x20019) shares none of them and is refused, RegKeyAllAccess (0xF003F) has
    // both.
    if (!(key->rights & (RegSetValueRight | RegCreateSubKeyRight)))
        return RegAccessDenied;
    return changeRoot(key->root, [&](Node *tree, bool *changed) -> long {
        Node *node = find(tree, key->path);
        if (!node)
            return RegKeyDeleted;
        return change(node, changed);
    });
}

// Stores the full path from the root, so the new handle does not depend on its parent, which may
// be closed first. The caller owns the result and releases it with closeKey.
RegHandle newHandle(RegHandle parent, const QStringList &sub, quint32 rights)
{
    auto *key = new RegKey;
    key->root = parent->root;
    key->path = parent->path + sub;
    key->rights = rights;
    return key;
}

// The order must match RegRoot, because predefined() uses the enum value as index. The final true
// keeps closeKey from deleting these static objects.
RegKey s_predefined[4] = {
    {RegRoot::ClassesRoot, {}, RegKeyAllAccess, true},
    {RegRoot::CurrentUser, {}, RegKeyAllAccess, true},
    {RegRoot::LocalMachine, {}, RegKeyAllAccess, true},
    {RegRoot::Users, {}, RegKeyAllAccess, true},
};

// Null means that the file backend is in use.
QAtomicPointer<RegistryBackend> s_backend;

} // namespace

RegistryBackend::~RegistryBackend() = default;

// The file backend is built on the first call and lives until the process ends.
RegistryBackend *RegistryBackend::instance()
{
    static FileRegistryBackend fileBackend;
    RegistryBackend *backend = s_backend.loadAcquire();
    return backend ? backend : &fileBackend;
}

// The release store pairs with the acquire load in instance(): a thread that sees the new pointer
// also sees the object as it was set up before this call.
void RegistryBackend::setInstance(RegistryBackend *backend)
{
    s_backend.storeRelease(backend);
}

// Each call for a root returns the same shared object, so a change to its fields would reach all
// its users.
RegHandle RegistryBackend::predefined(RegRoot root)
{
    return &s_predefined[int(root)];
}

// A code without a text of its own is shown by number: 1234 gives "Error 1234".
QString RegistryBackend::errorText(long code)
{
    switch (code) {
    case RegOk: return QStringLiteral("The operation completed successfully.");
    case RegFileNotFound: return QStringLiteral("The system cannot find the file specified.");
    case RegAccessDenied: return QStringLiteral("Access is denied.");
    case RegInvalidHandle: return QStringLiteral("The handle is invalid.");
    case RegInvalidParameter: return QStringLiteral("The parameter is incorrect.");
    case RegNoMoreItems: return QStringLiteral("No more data is available.");
    case RegBadDb: return QStringLiteral("The configuration registry database is corrupt.");
    case RegCantWrite: return QStringLiteral("The configuration registry key could not be written.");
    case RegKeyDeleted: return QStringLiteral("Illegal operation attempted on a registry key that has been marked for deletion.");
    case RegKeyHasChildren: return QStringLiteral("Cannot create a symbolic link in a registry key that already has subkeys or values.");
    default: return QStringLiteral("Error %1").arg(code);
    }
}

// The environment is read on each call. A relative XDG_CONFIG_HOME is ignored like an unset one,
// since it would make the place depend on the working directory. The other three roots share one
// folder and differ by file name.
QString FileRegistryBackend::rootFolder(RegRoot root)
{
    if (root == RegRoot::CurrentUser) {
        QString config = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
        if (config.isEmpty() || !QDir::isAbsolutePath(config))
            config = QDir::homePath() + QStringLiteral("/.config");
        return config + QStringLiteral("/nalvex/registry");
    }
    return InitConfig::allUsersDir() + QStringLiteral("/nalvex/registry");
}

QString FileRegistryBackend::rootFile(RegRoot root)
{
    return rootFolder(root) + QLatin1Char('/') + rootName(root) + QStringLiteral(".json");
}

// Only opens what exists: a missing sub-path gives RegFileNotFound, a vanished parent
// RegKeyDeleted. On failure *out stays null.
long FileRegistryBackend::openKey(RegHandle parent, const QString &subPath, quint32 rights, RegHandle *out)
{
    *out = nullptr;
    if (!validHandle(parent))
        return RegInvalidHandle;
    // Refusing write rights at opening lets a caller fall back to read rights at once, instead of
    // failing at its first change.
    if ((rights & (RegSetValueRight | RegCreateSubKeyRight)) && !rootWritable(parent->root))
        return RegAccessDenied;
    const QStringList sub = splitPath(subPath);
    const long rc = withKey(parent, [&](Node *node) -> long {
        return find(node, sub) ? RegOk : RegFileNotFound;
    });
    if (rc == RegOk)
        *out = newHandle(parent, sub, rights);
    return rc;
}

// Needs a writable root even when the key already exists, because changeRoot tests that first.
long FileRegistryBackend::createKey(RegHandle parent, const QString &subPath, quint32 rights, RegHandle *out)
{
    *out = nullptr;
    if (!validHandle(parent))
        return RegInvalidHandle;
    const QStringList sub = splitPath(subPath);
    const long rc = changeRoot(parent->root, [&](Node *tree, bool *changed) -> long {
        Node *node = find(tree, parent->path);
        if (!node)
            return RegKeyDeleted;
        // For "A\B" with A present, only B is appended, and the file is written once after the
        // whole walk.
        for (const QString &part : sub) {
            Node *child = childOf(node, part);
            if (!child) {
                Node created;
                created.name = part;
                node->keys.append(created);
                // Taken from the vector after the append, since the append copies the new node and
                // may move the others.
                child = &node->keys.last();
                *changed = true;
            }
            node = child;
        }
        return RegOk;
    });
    // The handle is made only once the new keys have been written.
    if (rc == RegOk)
        *out = newHandle(parent, sub, rights);
    return rc;
}

// Null and predefined handles are ignored, so callers may pass either.
void FileRegistryBackend::closeKey(RegHandle key)
{
    if (key && !key->predefined)
        delete key;
}

// Type and data may each be null, so a call with both null tests only whether the value exists.
long FileRegistryBackend::queryValue(RegHandle key, const QString &name, quint32 *type, QByteArray *data)
{
    return withKey(key, [&](Node *node) -> long {
        const Value *v = valueOf(node, name);
        if (!v)
            return RegFileNotFound;
        if (type)
            *type = v->type;
        if (data)
            *data = v->data;
        return RegOk;
    });
}

long FileRegistryBackend::setValue(RegHandle key, const QString &name, quint32 type, const QByteArray &data)
{
    if (!validHandle(key))
        return RegInvalidHandle;
    if (!(key->rights & RegSetValueRight))
        return RegAccessDenied;
    return changeKey(key, [&](Node *node, bool *changed) -> long {
        Value *v = valueOf(node, name);
        // An overwritten value keeps its position and the letter case of its first name. The file
        // is written even when the new data equal the old.
        if (!v) {
            node->values.append(Value{name, type, data});
        } else {
            v->type = type;
            v->data = data;
        }
        *changed = true;
        return RegOk;
    });
}

// Later values move down one index: after the first is removed, the former index 1 answers to 0. A
// missing value leaves the file untouched.
long FileRegistryBackend::deleteValue(RegHandle key, const QString &name)
{
    return changeKey(key, [&](Node *node, bool *changed) -> long {
        for (int i = 0; i < node->values.size(); ++i) {
            if (sameName(node->values[i].name, name)) {
                node->values.remove(i);
                *changed = true;
                return RegOk;
            }
        }
        return RegFileNotFound;
    });
}

long FileRegistryBackend::deleteKey(RegHandle key, const QString &subPath)
{
    if (!validHandle(key))
        return RegInvalidHandle;
    const QStringList sub = splitPath(subPath);
    const QStringList full = key->path + sub;
    // An empty full path arises only from a predefined root with no sub-path.
    if (full.isEmpty())
        return RegAccessDenied; // a predefined root is never deleted
    return changeRoot(key->root, [&](Node *tree, bool *changed) -> long {
        // Removal works on the parent's list: for A, B, C it finds A\B and looks for C there.
        Node *parent = find(tree, full.mid(0, full.size() - 1));
        if (!parent)
            return RegFileNotFound;
        for (int i = 0; i < parent->keys.size(); ++i) {
            if (sameName(parent->keys[i].name, full.last())) {
                // Subkeys block the deletion, but values do not; they go with the key.
                if (!parent->keys[i].keys.isEmpty())
                    return RegAccessDenied;
                parent->keys.remove(i);
                *changed = true;
                return RegOk;
            }
        }
        return RegFileNotFound;
    });
}

// Each call reads the file anew, so an index refers to the state at that moment and may shift
// between calls.
long FileRegistryBackend::enumValue(RegHandle key, int index, QString *name)
{
    return withKey(key, [&](Node *node) -> long {
        if (index < 0 || index >= node->values.size())
            return RegNoMoreItems;
        *name = node->values[index].name;
        return RegOk;
    });
}

// Gives the names of direct subkeys, not paths and not deeper levels.
long FileRegistryBackend::enumKey(RegHandle key, int index, QString *name)
{
    return withKey(key, [&](Node *node) -> long {
        if (index < 0 || index >= node->keys.size())
            return RegNoMoreItems;
        *name = node->keys[index].name;
        return RegOk;
    });
}

// Null output pointers are skipped. Subkeys "a" and "abc" report a count of 2 and a longest name
// of 3; an empty key reports zeros.
long FileRegistryBackend::queryInfo(RegHandle key, int *subKeys, int *maxSubKeyLen, int *values, int *maxValueLen)
{
    return withKey(key, [&](Node *node) -> long {
        int maxKey = 0;
        int maxValue = 0;
        for (const Node &k : node->keys)
            maxKey = qMax(maxKey, k.name.size());
        for (const Value &v : node->values)
            maxValue = qMax(maxValue, v.name.size());
        if (subKeys)
            *subKeys = node->keys.size();
        if (maxSubKeyLen)
            *maxSubKeyLen = maxKey;
        if (values)
            *values = node->values.size();
        if (maxValueLen)
            *maxValueLen = maxValue;
        return RegOk;
    });
}

// Checks the handle only and loads no tree, so it gives RegOk even for a key deleted meanwhile.
long FileRegistryBackend::flush(RegHandle key)
{
    // Every change is already on disk when its call returns.
    return validHandle(key) ? RegOk : RegInvalidHandle;
}

} // namespace swrw
} // namespace brass
