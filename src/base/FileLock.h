#pragma once

#include <string>

// An exclusive lock through a lock file that several processes share. flock
// is released by the kernel when the holder dies, even by kill -9. The
// holder writes its process id into the file (when it may write it), so that
// one that gives up waiting can name it.
class TFileLock {
public:
    // Takes the lock, waiting at most waitMs for another holder; raises
    // Exception naming the holder when it is still held then, and for a lock
    // file that is a symbolic link or that others may write.
    TFileLock(const std::string& fileName, int waitMs);
    ~TFileLock();
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;

private:
    int m_fd = -1;
    bool m_writable = false;
};
