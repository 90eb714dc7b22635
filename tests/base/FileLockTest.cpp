#include "base/FileLock.h"
#include "base/Exception.h"

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/Files.h"
#include "support/TempFolder.h"

namespace {

std::string LockError(const std::string& fileName, int waitMs) {
    try {
        const TFileLock lock(fileName, waitMs);
    } catch (const Exception& e) {
        return e.what();
    }
    return "taken";
}

// A holder that gives up in time names the holder; one that waits gets the
// lock once it is let go.
TEST(FileLockTest, WaitIsBoundedAndNamesTheHolder) {
    TTempFolder folder;
    const std::string file = folder.File(".lock");
    {
        const TFileLock held(file, 0);
        EXPECT_EQ(LockError(file, 100), "Cannot lock [" + file + "]: held by process " +
                                            std::to_string(::getpid()) + " for more than 100 ms");
    }
    EXPECT_EQ(ReadAll(file), "") << "a released lock names no one";

    std::atomic<bool> taken = false;
    std::thread holder;
    {
        auto held = std::make_unique<TFileLock>(file, 0);
        holder = std::thread([&] {
            const TFileLock waiting(file, 10000);
            taken = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(taken);
    }
    holder.join();
    EXPECT_TRUE(taken);
}

// A holder that could not write its process id (a lock file of another
// user's) leaves whatever the file holds; only a plain number is a holder.
TEST(FileLockTest, DamagedHolderTextNamesNoOne) {
    TTempFolder folder;
    const std::string file = folder.File(".lock");
    const struct {
        const char* content;
        const char* holder;
    } cases[] = {
        {"4242\n", "process 4242"},           {"", "another process"},
        {"4242 and more", "another process"}, {"-7\n", "another process"},
        {"0\n", "another process"},           {"99999999999999999999999999\n", "another process"},
        {"\n\x01\xff", "another process"},
    };
    for (const auto& c : cases) {
        WriteAll(file, c.content);
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        EXPECT_NE(LockError(file, 0).find(std::string("held by ") + c.holder + " for"), std::string::npos)
            << c.content;
        ::close(fd);
    }
}

// Someone who may write the folder could put a link, a FIFO or a file of
// their own in the lock file's place: each is refused, and the link's target
// is neither made nor changed.
TEST(FileLockTest, LinksAndFilesOthersMayWriteAreRefused) {
    TTempFolder folder;
    const std::string file = folder.File(".lock");
    const std::string target = folder.File("target");
    const struct {
        const char* name;
        std::function<void()> plant;
        const char* error;
    } cases[] = {
        {"dangling link", [&] { std::filesystem::create_symlink(target, file); }, "is a symbolic link"},
        {"link to a file",
         [&] {
             WriteAll(target, "kept");
             std::filesystem::create_symlink(target, file);
         },
         "is a symbolic link"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "is not a regular file"},
        {"writable by all",
         [&] {
             WriteAll(file, "");
             ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
         },
         "may be written by others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        std::filesystem::remove(target);
        c.plant();
        EXPECT_NE(LockError(file, 0).find(c.error), std::string::npos) << LockError(file, 0);
        EXPECT_TRUE(!std::filesystem::exists(target) || ReadAll(target) == "kept");
    }
}

} // namespace
