/*
 * Opens and checks files that a command run as root reaches in a folder another user controls.
 * OpenOwnFile opens with O_NOFOLLOW and then checks the opened descriptor through fstat, so the
 * checks apply to the very file that will be used. CheckOwnFile runs the same checks by name
 * through lstat. Both end in Check, which refuses links, anything but a regular file, and files
 * that anyone but the owner may write. EnterFolderAsOwner enters a folder and, as root,
 * permanently becomes the folder's owner.
 */
#include "base/OwnFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/Exception.h"

namespace {

// The owner's name, when the system knows it.
std::string UserName(uid_t uid) {
    // An unknown uid, or a lookup that fails (the buffer too small included), gives an empty name,
    // which IsPrivateGroupOf treats as no private group.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    return found->pw_name;
}

// A user private group: named after the user, with no other member.
bool IsPrivateGroupOf(gid_t gid, uid_t uid) {
    const std::string user = UserName(uid);
    if (user.empty())
        return false;
    std::vector<char> buffer(65536);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        user != found->gr_name)
        return false;
    // Every listed member must be the owner: owner anna with gr_mem {"anna","bob"} counts as
    // shared. An empty member list passes.
    for (char** member = found->gr_mem; member && *member; ++member)
        if (user != *member)
            return false;
    return true;
}

bool WritableByOthers(const struct stat& info) {
    if (info.st_mode & S_IWOTH)
        return true;
    // Group write counts only outside the owner's private group: mode 0664 with group anna, owner
    // anna, passes; mode 0664 with group staff is refused.
    return (info.st_mode & S_IWGRP) && !IsPrivateGroupOf(info.st_gid, info.st_uid);
}

void Check(const struct stat& info, const std::string& fileName, const std::string& what) {
    if (S_ISLNK(info.st_mode))
        throw Exception("The " + what + " [" + fileName + "] is a symbolic link: refusing to follow it");
    if (!S_ISREG(info.st_mode))
        throw Exception("The " + what + " [" + fileName + "] is not a regular file");
    if (WritableByOthers(info))
        throw Exception("The " + what + " [" + fileName +
                        "] may be written by others than its owner: refusing to use it (chmod go-w)");
}

} // namespace

int OpenOwnFile(const std::string& fileName, int flags, mode_t mode, const std::string& what) {
    // O_NONBLOCK: a FIFO put in the file's place must not keep the open waiting.
    const int fd = ::open(fileName.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == ELOOP)
            throw Exception("The " + what + " [" + fileName + "] is a symbolic link: refusing to follow it");
        return -1;
    }
    // The descriptor is checked rather than the name, so a file swapped in after the open cannot
    // pass in its place.
    struct stat info {};
    try {
        if (::fstat(fd, &info) != 0)
            throw Exception("Cannot read the " + what + " [" + fileName + "]: " + std::strerror(errno));
        Check(info, fileName, what);
    } catch (...) {
        ::close(fd);
        // The descriptor is closed before rethrowing, so a refused file leaves nothing open.
        throw;
    }
    return fd;
}

void CheckOwnFile(const std::string& fileName, const std::string& what) {
    struct stat info {};
    // lstat, not stat, so that a link is reported as a link instead of as its target.
    if (::lstat(fileName.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return;
        throw Exception("Cannot read the " + what + " [" + fileName + "]: " + std::strerror(errno));
    }
    Check(info, fileName, what);
}

void EnterFolderAsOwner(const std::string& folder) {
    const std::string name = folder.empty() ? std::string(".") : folder;
    struct stat info {};
    if (::chdir(name.c_str()) != 0 || ::stat(".", &info) != 0)
        throw Exception("Cannot enter the folder [" + name + "]: " + std::strerror(errno));
    if (::geteuid() != 0)
        return;
    if (info.st_uid == 0) {
        if (WritableByOthers(info))
            throw Exception("The folder [" + name +
                            "] may be written by others than root: refusing to work in it as root");
        return;
    }
    // The order matters: groups and gid can only be changed while still root, so uid comes last.
    // The geteuid check confirms that root cannot be regained.
    if (::setgroups(0, nullptr) != 0 || ::setgid(info.st_gid) != 0 || ::setuid(info.st_uid) != 0 ||
        ::geteuid() != info.st_uid)
        throw Exception("Cannot act as the owner (user " + std::to_string(info.st_uid) + ") of the folder [" +
                        name + "]: " + std::strerror(errno));
}
