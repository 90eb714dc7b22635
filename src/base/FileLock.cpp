#include "base/FileLock.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "base/Exception.h"
#include "base/OwnFile.h"

namespace {

[[noreturn]] void LockFailed(const std::string& fileName, const std::string& why) {
    throw Exception("Cannot lock [" + fileName + "]: " + why);
}

// The process id the holder wrote; the file may hold anything, so only a
// plain number counts.
std::string Holder(int fd) {
    char text[24] = {};
    const char* const last = text + std::max<ssize_t>(::pread(fd, text, sizeof text - 1, 0), 0);
    long pid = 0;
    const auto [end, error] = std::from_chars(text, last, pid);
    if (error != std::errc() || pid <= 0 || (end != last && *end != '\n'))
        return "another process";
    return "process " + std::to_string(pid);
}

// Only the message of one kept waiting is the poorer when this fails.
void WriteHolder(int fd, const std::string& text) {
    if (::ftruncate(fd, 0) != 0 || text.empty())
        return;
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
}

std::string DurationText(int ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

} // namespace

TFileLock::TFileLock(const std::string& fileName, int waitMs) {
    // Made readable by all: a command run as another user (root) must be able
    // to take the lock on a file the service made, and the other way round;
    // flock needs no write access, the holder's process id does.
    m_fd = OpenOwnFile(fileName, O_RDWR | O_CREAT, 0644, "lock file");
    m_writable = m_fd >= 0;
    if (m_fd < 0 && errno == EACCES)
        m_fd = OpenOwnFile(fileName, O_RDONLY, 0, "lock file");
    if (m_fd < 0)
        LockFailed(fileName, std::strerror(errno));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    auto pause = std::chrono::milliseconds(1);
    while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            ::close(m_fd);
            LockFailed(fileName, std::strerror(error));
        }
        if (std::chrono::steady_clock::now() >= end) {
            const std::string holder = Holder(m_fd);
            ::close(m_fd);
            LockFailed(fileName, "held by " + holder + " for more than " + DurationText(waitMs));
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (m_writable)
        WriteHolder(m_fd, std::to_string(::getpid()) + "\n");
}

TFileLock::~TFileLock() {
    // A process id left behind would name a process that no longer holds it.
    if (m_writable)
        WriteHolder(m_fd, {});
    ::close(m_fd);
}
