#pragma once

#include "platform/file_types.h"
#include "platform/unique_fd.h"

#include <QByteArray>

#include <functional>

// Files by path, for the places that are given a path rather than a folder's handle: the settings
// files, the case-blind resolution of local paths, the publisher's tools and the patch layer. Anything
// below the installation goes through platform::Folder instead, which never follows a link.
namespace au::platform {

// What stands at path, the entry itself (a link as a link); Missing, with errno set, when nothing does
// or the system cannot say.
[[nodiscard]] EntryInfo entryAtPath(const QByteArray& path);
// What path leads to, links followed; Missing, with errno set, as entryAtPath.
[[nodiscard]] EntryInfo resolvedEntryAtPath(const QByteArray& path);

// Opens the file at path as mode says (never inherited by a program that this process starts);
// permissions for a file it creates, less the process's creation mask. Invalid, with errno set, when
// the system refuses.
[[nodiscard]] UniqueFd openPath(const QByteArray& path, OpenMode mode, FileMode permissions = FileMode(0666));

// Creates the folder at path; false, with errno set, when it cannot (EEXIST: something stands there).
[[nodiscard]] bool makeFolderAtPath(const QByteArray& path, FileMode permissions = FileMode(0777));
// Removes the entry at path, never a folder (a link as a link); false, with errno set, when it cannot.
[[nodiscard]] bool removeFileAtPath(const QByteArray& path);
// Renames from to to, replacing an entry at to as one step; 0, or the errno.
[[nodiscard]] int renamePath(const QByteArray& from, const QByteArray& to);

// Hands each name of the folder at path to visit ("." and ".." too), in the order the system keeps
// them, until visit answers false. False, with errno set, when the folder cannot be read.
bool scanFolderAtPath(const QByteArray& path, const std::function<bool(const char* name)>& visit);

} // namespace au::platform
