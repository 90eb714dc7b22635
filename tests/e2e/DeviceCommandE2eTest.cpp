// The --devices command of the real program, without a server: its command
// line, and the files it touches when root runs it on a folder that belongs
// to the service's user.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "E2eProcess.h"
#include "base/FileLock.h"
#include "support/Files.h"

namespace {

namespace fs = std::filesystem;

struct TOwner {
    uid_t Uid = 0;
    gid_t Gid = 0;
};

TOwner OwnerOf(const std::string& fileName) {
    struct stat info {};
    if (::lstat(fileName.c_str(), &info) != 0)
        return {uid_t(-1), gid_t(-1)};
    return {info.st_uid, info.st_gid};
}

std::vector<std::string> Command(const std::string& config, const std::vector<std::string>& args) {
    std::vector<std::string> command = {ServerProgram(), "--config", config, "--devices"};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Registries and lock files anywhere below folder.
std::vector<std::string> RegistryFilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().find("Devices.ini") != std::string::npos)
            names.push_back(entry.path().string());
    return names;
}

// Mistakes on the command line exit 2 and leave the folder as it was.
TEST(DeviceCommandE2eTest, MistakesExitTwoAndCreateNothing) {
    TTempFolder folder;
    const std::string site = folder.File("site");
    fs::create_directory(site);
    const std::string config = site + "/ZelWireless.ini";
    WriteAll(config, "[Settings]\n");
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {Command(site + "/Typo.ini", {"list"}), "no configuration file ["},
        {Command(site + "/Typo.ini", {"accept-new", "5"}), "no configuration file ["},
        {Command(site, {"list"}), "no configuration file ["},
        {{ServerProgram(), "--config", config, "--devices"}, "Missing value after '--devices'"},
        {Command(config, {"allow", "SN-1", "--sessions", "0"}), "--sessions: Invalid session list [0]"},
        {Command(config, {"allow", "SN-1", "--sessions", "1", "--all-sessions"}),
         "--sessions and --all-sessions"},
        {Command(config, {"refuse", "SN-1", "--all-sessions"}), "go with --devices allow"},
        {{ServerProgram(), "--config", config, "--all-sessions"}, "go with --devices allow"},
    };
    for (const Case& c : cases) {
        const TProgramRun run = RunProgram(c.args, folder);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(run.ExitCode, 2) << run.Err;
        EXPECT_NE(run.Err.find(c.error), std::string::npos) << run.Err;
        EXPECT_EQ(run.Out, "");
        EXPECT_EQ(RegistryFilesIn(folder.Path()), std::vector<std::string>());
    }
}

// Root changing the registry of a service whose folder belongs to the
// service's user: what it makes is that user's, and no link or file of that
// user's leads it to a file outside the folder.
class DeviceCommandAsRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        const passwd* nobody = ::getpwnam("nobody");
        m_user = nobody ? TOwner{nobody->pw_uid, nobody->pw_gid} : TOwner{65534, 65534};
        // As systemd keeps a dynamic user's state: behind a folder only root
        // may enter, reached through a link.
        fs::create_directory(m_folder.File("private"));
        fs::permissions(m_folder.File("private"), fs::perms::owner_all);
        fs::create_directory(m_folder.File("private/state"));
        fs::create_directory_symlink("private/state", m_state);
        fs::create_directory(m_outside);
        Chown(m_folder.File("private/state"), 0750);
    }
    void Chown(const std::string& fileName, mode_t mode) {
        ASSERT_EQ(::lchown(fileName.c_str(), m_user.Uid, m_user.Gid), 0) << fileName;
        ASSERT_EQ(::chmod(fileName.c_str(), mode), 0) << fileName;
    }
    // The service's configuration file and log, as the service made them.
    void Service(const std::string& logFile) {
        WriteAll(Config(), "[Settings]\nLogfilename=" + logFile + "\n");
        Chown(Config(), 0600);
        if (!fs::is_symlink(Log()) && !fs::exists(Log())) {
            WriteAll(Log(), "");
            Chown(Log(), 0644);
        }
    }
    std::string Config() const { return m_state + "/ZelWireless.ini"; }
    std::string Registry() const { return m_state + "/ZelWirelessDevices.ini"; }
    std::string Lock() const { return m_state + "/.ZelWirelessDevices.ini.lock"; }
    std::string Log() const { return m_state + "/ZelWirelessLog.txt"; }
    TProgramRun Devices(const std::vector<std::string>& args) {
        return RunProgram(Command(Config(), args), m_folder);
    }

    TTempFolder m_folder;
    const std::string m_state = m_folder.File("state");
    const std::string m_outside = m_folder.File("outside");
    TOwner m_user;
};

TEST_F(DeviceCommandAsRootTest, FilesItMakesBelongToTheFoldersOwner) {
    Service(Log());
    const TProgramRun run = Devices({"accept-new", "5"});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    for (const std::string& file : {Registry(), Lock()}) {
        EXPECT_EQ(OwnerOf(file).Uid, m_user.Uid) << file;
        EXPECT_EQ(OwnerOf(file).Gid, m_user.Gid) << file;
    }
    struct stat info {};
    ASSERT_EQ(::stat(Registry().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_NE(ReadAll(Log()).find("New devices are accepted until"), std::string::npos);
    EXPECT_EQ(Devices({"list"}).ExitCode, 0);
}

TEST_F(DeviceCommandAsRootTest, LinksAndFilesOthersMayWriteAreRefused) {
    // A file of the service user's outside its folder, and one of root's.
    const std::string theirs = m_outside + "/theirs.txt";
    const std::string roots = m_outside + "/roots.txt";
    const std::string absent = m_outside + "/absent.txt";
    const std::string content = "[Device KEEP]\nState=allowed\n";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string logFile;
        const char* error;
    };
    const Case cases[] = {
        {"registry linked", [&] { fs::create_symlink(theirs, Registry()); }, Log(), "is a symbolic link"},
        {"lock linked", [&] { fs::create_symlink(absent, Lock()); }, Log(), "is a symbolic link"},
        {"log linked", [&] { fs::create_symlink(theirs, Log()); }, Log(), "is a symbolic link"},
        {"log elsewhere", [] {}, roots, "Permission denied"},
        {"registry writable by all",
         [&] {
             WriteAll(Registry(), content);
             Chown(Registry(), 0666);
         },
         Log(), "may be written by others"},
        {"lock writable by all",
         [&] {
             WriteAll(Lock(), "");
             Chown(Lock(), 0666);
         },
         Log(), "may be written by others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& file : {Registry(), Lock(), Log(), absent})
            fs::remove(file);
        WriteAll(theirs, content);
        Chown(theirs, 0600);
        WriteAll(roots, content);
        c.plant();
        Service(c.logFile);

        const TProgramRun run = Devices({"accept-new", "5"});
        EXPECT_EQ(run.ExitCode, 1) << run.Out;
        EXPECT_NE(run.Err.find(c.error), std::string::npos) << run.Err;
        EXPECT_EQ(ReadAll(theirs), content);
        EXPECT_EQ(ReadAll(roots), content);
        EXPECT_FALSE(fs::exists(absent));
    }
}

// Root stays root in a folder of its own, unless others may write to it.
TEST_F(DeviceCommandAsRootTest, RootsFolderThatOthersMayWriteIsRefused) {
    ASSERT_EQ(::chown(m_state.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(m_state.c_str(), 0777), 0);
    WriteAll(Config(), "[Settings]\n");
    const TProgramRun run = Devices({"accept-new", "5"});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_NE(run.Err.find("may be written by others than root"), std::string::npos) << run.Err;
    EXPECT_FALSE(fs::exists(Registry()));
}

} // namespace

// A lock another process holds keeps the command waiting 10 s at most, and
// the message names the holder.
TEST(DeviceCommandE2eTest, AHeldLockIsWaitedForTenSecondsAtMost) {
    TTempFolder folder;
    const std::string config = folder.File("ZelWireless.ini");
    WriteAll(config, "[Settings]\n");
    const TFileLock held(folder.File(".ZelWirelessDevices.ini.lock"), 0);
    const TProgramRun run = RunProgram(Command(config, {"accept-new", "5"}), folder, 60000);
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_NE(run.Err.find("held by process " + std::to_string(::getpid()) + " for more than 10 s"),
              std::string::npos)
        << run.Err;
    EXPECT_FALSE(fs::exists(folder.File("ZelWirelessDevices.ini")));
}
