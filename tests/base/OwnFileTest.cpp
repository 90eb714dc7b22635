/*
 * Checks that CheckOwnFile and OpenOwnFile agree on which files pass: each case makes root the
 * owner, sets the group and mode, then expects both calls to accept or both to throw. A missing
 * file passes the check, and OpenOwnFile then returns -1 instead of throwing.
 */
#include "base/OwnFile.h"
#include "base/Exception.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/Files.h"
#include "support/TempFolder.h"

namespace {

// Who besides the owner may write the file decides: a group of the owner's
// alone (root's "root") counts as the owner, any other group does not.
TEST(OwnFileTest, OnlyTheOwnerMayWrite) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file's group away";
    TTempFolder folder;
    const std::string file = folder.File("own");
    // Group write counts only with group 0, the owner's own: 0664 passes with group 0 but not with
    // 65534, while 0644 with 65534 passes because that group cannot write.
    const struct {
        mode_t mode;
        gid_t group;
        bool accepted;
    } cases[] = {
        {0600, 0, true},     {0644, 0, true},  {0664, 0, true},  {0664, 65534, false},
        {0644, 65534, true}, {0666, 0, false}, {0602, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << " group " << std::dec << c.group);
        WriteAll(file, "x");
        ASSERT_EQ(::chown(file.c_str(), 0, c.group), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        if (c.accepted) {
            EXPECT_NO_THROW(CheckOwnFile(file, "test file"));
            const int fd = OpenOwnFile(file, O_RDONLY, 0, "test file");
            EXPECT_GE(fd, 0);
            ::close(fd);
        } else {
            EXPECT_THROW(CheckOwnFile(file, "test file"), Exception);
            EXPECT_THROW(OpenOwnFile(file, O_RDONLY, 0, "test file"), Exception);
        }
    }
    EXPECT_NO_THROW(CheckOwnFile(folder.File("absent"), "test file"));
    // Cleared first, so the ENOENT checked below can only come from the open attempt.
    errno = 0;
    EXPECT_EQ(OpenOwnFile(folder.File("absent"), O_RDONLY, 0, "test file"), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
