#pragma once

#include "brasscore_global.h"

#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

namespace brass {
namespace swrw {

class SpecWinRegWrapperPrivate;

// A settings store bound to one registry key, named by a path under one of
// the four roots ("HKEY_LOCAL_MACHINE\SOFTWARE\..." or "HKLM\..."). Entries
// are addressed with "/"-separated names and exchanged as QVariant values,
// written in the registry's typed form (see regvalue.h). A path under no
// known root gives an inert store; a root this process can only read gives a
// read-only store whose writes are ignored.
class BRASSCORE_EXPORT SpecWinRegWrapper
{
public:
    enum ChildKind { AllKeys = 0, ChildKeys = 1, ChildGroups = 2 };

    explicit SpecWinRegWrapper(const QString &rootPath);
    ~SpecWinRegWrapper();
    SpecWinRegWrapper(const SpecWinRegWrapper &) = delete;
    SpecWinRegWrapper &operator=(const SpecWinRegWrapper &) = delete;

    void set(const QString &key, const QVariant &value);
    bool get(const QString &key, QVariant &value) const;
    void remove(const QString &key);
    void clear();
    void sync();
    bool isWritable() const;
    QStringList children(const QString &key, ChildKind kind) const;

private:
    std::unique_ptr<SpecWinRegWrapperPrivate> d;
};

// Path helpers of the store, exposed for its tests.
BRASSCORE_EXPORT QString swapSlashes(const QString &path);
BRASSCORE_EXPORT QString parentPathOf(const QString &path);
BRASSCORE_EXPORT QString valueNameOf(const QString &path);

} // namespace swrw
} // namespace brass
