#pragma once

// Tests only: a small tmpfs mounted over a folder, to be filled up or made
// read-only, in a private mount namespace of the test process (never seen
// outside it). Root only: privateMounts() says whether the process may.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

class SmallFileSystem
{
public:
    // Moves the process into a mount namespace of its own, once, before it
    // starts threads; false where that cannot be done (not root).
    static bool privateMounts()
    {
        static const bool made = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0
                                 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        return made;
    }

    // A tmpfs of `size` (e.g. "64k") over the folder, which must exist.
    SmallFileSystem(const QString &folder, const QByteArray &size)
        : m_folder(QFile::encodeName(folder)), m_options("size=" + size + ",mode=0700")
    {
        m_mounted = ::mount("tmpfs", m_folder.constData(), "tmpfs", 0, m_options.constData()) == 0;
    }
    ~SmallFileSystem()
    {
        if (m_mounted)
            ::umount2(m_folder.constData(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    bool mounted() const { return m_mounted; }
    QString fillerName() const { return QFile::decodeName(m_folder) + QStringLiteral("/filler"); }

    // "full": a file takes its last byte; "read-only": remounted so.
    bool fault(const QString &kind)
    {
        if (kind == QLatin1String("read-only"))
            return remount(MS_RDONLY);
        QFile out(fillerName());
        if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        QByteArray block(4096, 'f');
        while (block.size() > 0) {
            if (out.write(block) != block.size())
                block.resize(block.size() / 2);
        }
        return true;
    }
    // The fault over: the filler removed, or writable again.
    bool mend(const QString &kind)
    {
        return kind == QLatin1String("read-only") ? remount(0) : QFile::remove(fillerName());
    }

private:
    bool remount(unsigned long flags)
    {
        return ::mount(nullptr, m_folder.constData(), nullptr, MS_REMOUNT | flags, m_options.constData()) == 0;
    }

    QByteArray m_folder;
    QByteArray m_options;
    bool m_mounted = false;
};
