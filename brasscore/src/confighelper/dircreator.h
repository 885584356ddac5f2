#pragma once

#include "brasscore_global.h"

#include <QFileDevice>
#include <QString>

namespace brass {

// Creates folders and adjusts permissions.
//
// The permission constants keep their historical values, but on this
// platform nothing is ever made writable by group or others: a request for
// group or world write access (as the *_ALL and *_GROUP constants make) is
// narrowed to the owner. Folders get group access only when it is asked for
// read-only (LOGS_DIR, 0750); files keep their read bits.
class BRASSCORE_EXPORT DirCreator
{
public:
    static const QFileDevice::Permissions DEFAULT_ALL;        // 0x7777
    static const QFileDevice::Permissions DEFAULT_GROUP;      // 0x7770
    static const QFileDevice::Permissions DEFAULT_OWNER;      // 0x7700
    static const QFileDevice::Permissions FILE_DEFAULT_ALL;   // 0x6066
    static const QFileDevice::Permissions FILE_DEFAULT_GROUP; // 0x6060
    static const QFileDevice::Permissions FILE_DEFAULT_OWNER; // 0x6000
    // Folder readable by the group (logs and version files that other
    // programs of the installation read): 0750.
    static const QFileDevice::Permissions LOGS_DIR;
    // Work root: the group may pass through to the readable folders but not list it: 0710.
    static const QFileDevice::Permissions WORK_ROOT_DIR;

    // Creates the folder with every missing parent when the path does not
    // exist. Every level created gets the (narrowed) permissions. Returns
    // whether the path exists afterwards; an existing path is left untouched.
    static bool checkAndCreate(const QString &path, const QFlags<QFileDevice::Permission> &permissions);

    // While held, checkAndCreate() creates nothing and only says whether the
    // folder exists: a service's command-line verbs (-help, -version, -pause
    // ...) read the configuration for the run folder's path and must leave
    // no folder behind, least of all one owned by whoever ran them.
    static void setCreationHeld(bool held);

    // Sets the (narrowed) permissions on an existing file; returns whether it exists.
    static bool changeFilePermissions(const QString &path, const QFlags<QFileDevice::Permission> &permissions);
    // The same for a folder and, when recursive, for every folder and file
    // beneath it (symbolic links are not followed). Returns whether it exists.
    static bool changeDirPermissions(const QString &path, bool recursive,
                                     const QFlags<QFileDevice::Permission> &permissions);
    static bool changeFilePermissionsP(const QString &path, const QFlags<QFileDevice::Permission> &permissions);
    static bool changeDirPermissionsP(const QString &path, bool recursive,
                                      const QFlags<QFileDevice::Permission> &permissions);

    // The permissions actually applied to a folder / a file for a request.
    static QFileDevice::Permissions effectiveDirPermissions(QFileDevice::Permissions requested);
    static QFileDevice::Permissions effectiveFilePermissions(QFileDevice::Permissions requested);
};

} // namespace brass
