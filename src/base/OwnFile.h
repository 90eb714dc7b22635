#pragma once

#include <string>
#include <sys/types.h>

// Files that a command run as root opens in a folder another user controls
// (the service's state folder): a symbolic link, or a file that others may
// write, would let that user point the command at any file of the system.
// As with the files of a user's login, such files are refused.

// Opens fileName (open(2) flags and mode) without following a symbolic link
// and checks what was opened: a regular file that no one but its owner may
// write (a group of the owner's alone counts as the owner). Returns the
// descriptor, or -1 with errno set when it could not be opened (ENOENT: it
// does not exist). Raises Exception for a link or a file that fails the
// checks; what names the file in the message ("device registry").
int OpenOwnFile(const std::string& fileName, int flags, mode_t mode, const std::string& what);

// The checks of OpenOwnFile by name, without opening it; nothing when the
// file does not exist.
void CheckOwnFile(const std::string& fileName, const std::string& what);

// Makes folder the current folder, and when run as root on a folder that
// belongs to another user, becomes that user for good (with the folder's
// group and no other), so that what is made or changed there is that user's
// and nothing is reachable that the user could not reach. The folder's files
// are then reached by their names alone: the folders above it may be closed
// to that user (systemd keeps a dynamic user's state in /var/lib/private,
// which only root may enter). Raises Exception when the folder cannot be
// entered, for a folder of root's that others may write (when root), or
// when the change of user fails.
void EnterFolderAsOwner(const std::string& folder);
