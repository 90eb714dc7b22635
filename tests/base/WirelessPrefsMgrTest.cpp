/*
 * Tests TZel_WirelessPrefsMgr and the path helpers it is built on. The fixture gives each test a
 * temporary folder holding an executable named ZelWireless, points the manager's IniFilename at
 * the config file MakeAppPaths derives and its Server at a shared TServerSettings, and captures
 * message boxes, quit requests and log lines through Platform hooks and the logger callback.
 * ReadSettings fills the server from the file and writes every key back, so tests compare both the
 * values in memory and what Stored reads from disk. The AppPaths tests check where the config, log
 * and diag marker go for a given executable, config option and install place.
 */
#include "base/WirelessPrefsMgr.h"
#include "base/AppPaths.h"
#include "base/Exception.h"
#include "base/Platform.h"
#include "base/Zel_EventLogger.h"

#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "support/Files.h"

namespace {

// A preferences manager for an executable "ZelWireless" in a fresh folder, with
// the message boxes, quit requests and log lines captured.
class PrefsMgrTest : public ::testing::Test {
protected:
    // The hooks go in before any manager is made, so messages raised while building or reading are
    // caught; Verbose is global and is reset here and in TearDown so one test's "Y" cannot leak
    // into the next.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        Platform::SetMessageHook([this](const std::string& text) { messages.push_back(text); });
        Platform::SetQuitHook([this] { ++quitRequests; });
        GetLogger()->OnLogMessage = [this](const std::string& text) { log.push_back(text); };
        SetVerbose(false);
        server.IPAddress = "192.168.1.20"; // what the server picked at its creation
    }
    // The hooks capture this, so they must be cleared before the fixture is destroyed, or a later
    // message or log line would call into a freed object.
    void TearDown() override {
        Platform::SetMessageHook(nullptr);
        Platform::SetQuitHook(nullptr);
        GetLogger()->OnLogMessage = nullptr;
        SetVerbose(false);
    }

    std::string Path(const std::string& name) const {
        return dir.filePath(QString::fromStdString(name)).toStdString();
    }

    // An empty configFile means no config option, so the config file sits beside the executable as
    // ZelWireless.ini. IniFilename is not set by the constructor and must be copied from Paths();
    // OpenWithoutAFileNameRaises shows what happens when it is left empty.
    std::unique_ptr<TZel_WirelessPrefsMgr> MakePrefs(const std::string& configFile = std::string()) {
        auto prefs = std::make_unique<TZel_WirelessPrefsMgr>(MakeAppPaths(Path("ZelWireless"), configFile));
        prefs->IniFilename = prefs->Paths().ConfigFile;
        prefs->Server = &server;
        return prefs;
    }

    // Runs ReadSettings over a file that holds the given "Settings" lines.
    std::unique_ptr<TZel_WirelessPrefsMgr> ReadWith(const std::string& settingsLines) {
        // The first line has the shape of the time stamp a file made by the manager starts with,
        // so the file looks like one the manager wrote itself.
        WriteAll(Path("ZelWireless.ini"), "Mar-07 14:05:09: \r\n[Settings]\r\n" + settingsLines);
        auto prefs = MakePrefs();
        prefs->ReadSettings();
        return prefs;
    }

    // A fresh TIniFile reads what is on disk now; "<missing>" tells an absent key apart from one
    // stored empty.
    std::string Stored(const std::string& key) const {
        return TIniFile(Path("ZelWireless.ini")).ReadString("Settings", key, "<missing>");
    }

    QTemporaryDir dir;
    // Every manager made by MakePrefs points at this object, so it must outlive them all; tests
    // read the parsed values from it.
    TServerSettings server;
    std::vector<std::string> messages;
    std::vector<std::string> log;
    int quitRequests = 0;
};

TEST_F(PrefsMgrTest, FirstStartInAnEmptyFolderWritesEveryKeyInOrder) {
    auto prefs = MakePrefs();
    prefs->ReadSettings();

    const std::string logFile = Path("ZelWirelessLog.txt");
    // The pattern fixes the order of sections and keys as well as their values, so adding or
    // moving a key breaks this test; the first line is a time stamp of month abbreviation, day and
    // time.
    const std::regex expected("[A-Z][a-z]{2}-\\d\\d \\d\\d:\\d\\d:\\d\\d: \r\n"
                              "\\[Access\\]\r\n"
                              "NewDevices=approve\r\n"
                              "TrustedNetworks=127\\.0\\.0\\.0/8\r\n"
                              "AllowedNetworks=\r\n"
                              "ProxyNetworks=\r\n"
                              "\\[Settings\\]\r\n"
                              "Logfilename=" +
                              logFile +
                              "\r\n"
                              "Verbose=N\r\n"
                              "ServerPort=4402\r\n"
                              "ServerName=Zel Wireless Server\r\n"
                              "Server IP Address=192\\.168\\.1\\.20\r\n"
                              "DisabledMessage=Wireless server is not currently enabled\\.\r\n"
                              "MaxClients=1000\r\n"
                              "ConnectionsPerDataSource=0\r\n"
                              "StatementTimeout=30\r\n"
                              "DatabaseConnectionShare=25\r\n"
                              "\\[ApplicationState\\]\r\n"
                              "LastDataViewSessionNumber=0\r\n");
    const std::string content = ReadAll(Path("ZelWireless.ini"));
    EXPECT_TRUE(std::regex_match(content, expected)) << content;
    EXPECT_EQ(prefs->LogFilename, logFile);
    EXPECT_EQ(server.Port, 4402);
    EXPECT_EQ(server.IPAddress, "192.168.1.20");
    EXPECT_EQ(server.MaxClients, 1000);
    // The creation notice is the only log line, as Verbose stays N.
    EXPECT_EQ(log, std::vector<std::string>{"Initializing config file [" + Path("ZelWireless.ini") + "]"});
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(quitRequests, 0);
    struct stat info {};
    ASSERT_EQ(::stat(Path("ZelWireless.ini").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "it will hold data-source passwords";
}

TEST_F(PrefsMgrTest, StoredSettingsReachTheServerAndSurviveARoundTrip) {
    auto prefs =
        ReadWith("Logfilename=/var/log/zel.txt\r\nVerbose=Y\r\nServerPort=5001\r\nServerName=Depot\r\n"
                 "Server IP Address=10.0.0.7\r\nDisabledMessage=Closed for stock-taking\r\nMaxClients=20\r\n"
                 "[ApplicationState]\r\nLastDataViewSessionNumber=7\r\n");
    EXPECT_EQ(prefs->LogFilename, "/var/log/zel.txt");
    EXPECT_TRUE(GetVerbose());
    EXPECT_EQ(server.Port, 5001);
    EXPECT_EQ(server.ServerName, "Depot");
    EXPECT_EQ(server.IPAddress, "10.0.0.7");
    EXPECT_EQ(server.DisabledMessage, "Closed for stock-taking");
    EXPECT_EQ(server.MaxClients, 20);
    EXPECT_EQ(prefs->LastDataViewSessionNumber, 7);
    // The only log line comes from Verbose=Y being read.
    EXPECT_EQ(log, std::vector<std::string>{"Verbose logging enabled"});

    // Changing the server and the verbose flag after reading shows WriteSettings takes its values
    // from them, not from the file, while the ApplicationState value 7 is still written back.
    server.Port = 6000;
    SetVerbose(false);
    prefs->WriteSettings();
    EXPECT_EQ(Stored("ServerPort"), "6000");
    EXPECT_EQ(Stored("Verbose"), "N");
    EXPECT_EQ(
        TIniFile(Path("ZelWireless.ini")).ReadInteger("ApplicationState", "LastDataViewSessionNumber", 0), 7);
}

TEST_F(PrefsMgrTest, VerboseIsTrueOnlyForTheExactTexts) {
    struct Case {
        const char* stored;
        bool verbose;
    };
    // Only the exact texts Y, 1, True and TRUE count as true; each case is also written back as Y
    // or N, so "true" read as false is stored as N.
    const Case cases[] = {{"Y", true},    {"1", true},     {"True", true}, {"TRUE", true},
                          {"yes", false}, {"true", false}, {"y", false},   {"N", false}};
    for (const Case& c : cases) {
        SetVerbose(false);
        ReadWith(std::string("Verbose=") + c.stored + "\r\n");
        EXPECT_EQ(GetVerbose(), c.verbose) << c.stored;
        EXPECT_EQ(Stored("Verbose"), c.verbose ? "Y" : "N") << c.stored;
    }
}

TEST_F(PrefsMgrTest, AServerPortThatIsNoUsablePortReadsAsTheDefault) {
    // 70000 and 65536 are above the largest port, 0 and -1 below 1, and "" and "abc" are no
    // number; each ends as 4402 in the server and in the file.
    for (const char* stored : {"abc", "", "70000", "-1", "0", "65536"}) {
        // Set to 1 before each read, so a 4402 afterwards must come from this read and not from
        // the previous case.
        server.Port = 1;
        ReadWith(std::string("ServerPort=") + stored + "\r\n");
        EXPECT_EQ(server.Port, 4402) << stored;
        EXPECT_EQ(Stored("ServerPort"), "4402") << stored;
    }
    // The bounds 1 and 65535 are kept as written.
    for (const char* stored : {"1", "65535"}) {
        ReadWith(std::string("ServerPort=") + stored + "\r\n");
        EXPECT_EQ(std::to_string(server.Port), stored);
    }
}

TEST_F(PrefsMgrTest, AClientLimitThatWouldRefuseEveryoneReadsAsTheDefault) {
    // Zero, a negative number or text that is no number all turn into 1000; MaxClients starts at 3
    // so a replaced value is visible.
    for (const char* stored : {"0", "-5", "many"}) {
        server.MaxClients = 3;
        ReadWith(std::string("MaxClients=") + stored + "\r\n");
        EXPECT_EQ(server.MaxClients, 1000) << stored;
        EXPECT_EQ(Stored("MaxClients"), "1000") << stored;
    }
}

// Defaults read from a file that is there but cannot be read would hide the
// fault from the operator.
TEST_F(PrefsMgrTest, AnUnreadableFileIsReportedNotReadAsTheDefaults) {
    // Mode 0200 leaves the owner only the right to write, so the file exists but reading it fails
    // with a permission error.
    WriteAll(Path("ZelWireless.ini"), "[Settings]\r\nServerPort=5001\r\n");
    ::chmod(Path("ZelWireless.ini").c_str(), 0200);
    ::chmod(dir.path().toLocal8Bit().constData(), 0755);
    // Runs in a child process through EXPECT_EXIT, because root is not held back by file
    // permission bits; as root the child first switches to group and user 65534 and exits with 3
    // if it cannot.
    const auto child = [&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            _exit(3);
        MakePrefs()->ReadSettings();
        const std::string expected = "Failed reading .ini file [" + Path("ZelWireless.ini") +
                                     "]: Exception: TIniFile: cannot read file [" + Path("ZelWireless.ini") +
                                     "]: Permission denied";
        // The same text must reach both the message hook and the log; the result leaves the child
        // only through its exit code.
        const bool shown = !messages.empty() && messages[0] == expected;
        const bool logged = std::find(log.begin(), log.end(), expected) != log.end();
        _exit(shown && logged ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    ::chmod(Path("ZelWireless.ini").c_str(), 0600);
}

TEST_F(PrefsMgrTest, AnEmptyLogFileNameReadsAsTheDefault) {
    // An empty log name falls back to the default log file beside the config file, both in memory
    // and on disk.
    auto prefs = ReadWith("Logfilename=\r\n");
    EXPECT_EQ(prefs->LogFilename, Path("ZelWirelessLog.txt"));
    EXPECT_EQ(Stored("Logfilename"), Path("ZelWirelessLog.txt"));
}

TEST_F(PrefsMgrTest, AnEmptyServerAddressKeepsTheServersOwnAddress) {
    // An empty stored address is replaced by the one the server already holds.
    ReadWith("Server IP Address=\r\n");
    EXPECT_EQ(server.IPAddress, "192.168.1.20");
    EXPECT_EQ(Stored("Server IP Address"), "192.168.1.20");

    // When the server holds no address either, the key stays empty instead of getting some
    // invented value.
    server.IPAddress.clear(); // a server that found no interface
    ReadWith("Server IP Address=\r\n");
    EXPECT_EQ(Stored("Server IP Address"), "");
}

TEST_F(PrefsMgrTest, AFailedWriteIsLoggedAndShown) {
    auto prefs = ReadWith("");
    // Cleared so only the write failure is compared below.
    log.clear();
    // TIniFile refuses a value with a line break, so the whole write fails and the file keeps the
    // message it had before.
    server.DisabledMessage = "two\nlines";
    prefs->WriteSettings();
    const std::string expected = "Failed writing .ini file [" + Path("ZelWireless.ini") +
                                 "]: Exception: TIniFile: a value cannot hold a line break [DisabledMessage]";
    EXPECT_EQ(log, std::vector<std::string>{expected});
    EXPECT_EQ(messages, std::vector<std::string>{expected});
    EXPECT_EQ(Stored("DisabledMessage"), "Wireless server is not currently enabled.");
}

TEST_F(PrefsMgrTest, WriteSettingsWithoutAFileCreatesNone) {
    // Without ReadSettings no file exists yet, and WriteSettings neither creates one nor shows a
    // message.
    auto prefs = MakePrefs();
    prefs->WriteSettings();
    EXPECT_FALSE(std::filesystem::exists(Path("ZelWireless.ini")));
    EXPECT_TRUE(messages.empty());
}

TEST_F(PrefsMgrTest, SharedObjectIsCreatedOnDemandWithATimeStampedFile) {
    auto prefs = MakePrefs();
    // The first call creates the shared object and writes a time-stamped file that starts with the
    // Access section; later calls return the same pointer.
    TIniFile* shared = prefs->GetIniFile();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(prefs->GetIniFile(), shared);
    EXPECT_TRUE(std::regex_match(ReadAll(Path("ZelWireless.ini")),
                                 std::regex("[A-Z][a-z]{2}-\\d\\d \\d\\d:\\d\\d:\\d\\d: \r\n"
                                            "\\[Access\\]\r\nNewDevices=approve\r\n[\\s\\S]*")));
    // ReadSettings writes through its own short-lived object, so the shared one must not answer
    // from a stale copy in memory.
    prefs->ReadSettings();
    EXPECT_EQ(shared->ReadInteger("Settings", "ServerPort", 0), 4402)
        << "sees the short-lived object's writes";
}

TEST_F(PrefsMgrTest, AFileThatCannotBeCreatedEndsTheApplication) {
    auto prefs = MakePrefs();
    // The folder "missing" does not exist, so the file cannot be created.
    prefs->IniFilename = Path("missing/ZelWireless.ini");
    // GetIniFile returns nullptr instead of throwing, after showing the AppendToFile error, then
    // the cannot-continue message, and asking once to quit.
    EXPECT_EQ(prefs->GetIniFile(), nullptr);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rfind("AppendToFile: Error: " + prefs->IniFilename + ": ", 0), 0u) << messages[0];
    EXPECT_EQ(messages[1], "Cannot continue - could not write to ini file [" + prefs->IniFilename + "]");
    EXPECT_EQ(quitRequests, 1);

    messages.clear();
    // Starts at 1 so the check below shows the defaults are still applied although the file cannot
    // be written and a second quit is requested.
    server.Port = 1;
    prefs->ReadSettings();
    EXPECT_EQ(messages.back(),
              "Cannot continue - could not write to configfile [" + prefs->IniFilename + "]");
    EXPECT_EQ(quitRequests, 2);
    EXPECT_EQ(server.Port, 4402) << "the defaults still apply";
    EXPECT_FALSE(std::filesystem::exists(prefs->IniFilename));
}

TEST_F(PrefsMgrTest, OpenWithoutAFileNameRaises) {
    // IniFilename is never set here, so OpenIniFile raises.
    TZel_WirelessPrefsMgr prefs(MakeAppPaths(Path("ZelWireless")));
    try {
        prefs.OpenIniFile();
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(),
                     "TZel_WirelessPrefsMgr.OpenIniFile: IniFilename not specified, cannot continue");
    }
}

TEST_F(PrefsMgrTest, DiagnosticsComeFromAMarkerPresentAtCreation) {
    // Diagnostics is fixed when the manager is built, from whether the diag marker exists at that
    // moment; with the marker present NetworkEncoding is set as well.
    EXPECT_FALSE(MakePrefs()->Diagnostics);
    auto before = MakePrefs();
    WriteAll(Path("diag.dll"), "");
    EXPECT_FALSE(before->Diagnostics) << "a marker made after creation changes nothing";
    EXPECT_TRUE(MakePrefs()->Diagnostics);
    EXPECT_TRUE(MakePrefs()->NetworkEncoding);
}

TEST_F(PrefsMgrTest, ConfigOptionMovesTheLogDefaultAndTheDiagMarker) {
    // A config option moves the log default and the diag marker next to the config file and names
    // the log after its stem: depot.conf gives depotLog.txt, and nothing is made beside the
    // executable.
    std::filesystem::create_directory(Path("site"));
    WriteAll(Path("site/diag.dll"), "");
    auto prefs = MakePrefs(Path("site/depot.conf"));
    EXPECT_TRUE(prefs->Diagnostics);
    prefs->ReadSettings();
    EXPECT_EQ(prefs->LogFilename, Path("site/depotLog.txt"));
    EXPECT_EQ(TIniFile(Path("site/depot.conf")).ReadString("Settings", "Logfilename", ""),
              Path("site/depotLog.txt"));
    EXPECT_FALSE(std::filesystem::exists(Path("ZelWireless.ini")));
}

TEST(AppPathsTest, NamesBesideTheExecutableOrTheConfigFile) {
    struct Case {
        const char* exe;
        const char* config;
        TAppPaths expected;
    };
    const std::string cwd = std::filesystem::current_path().string();
    // A trailing ".exe" is dropped, a dot in a folder name is not taken for an extension, a config
    // file without extension keeps its whole name as stem, and a relative config is resolved
    // against the current folder with ".." folded away.
    const Case cases[] = {
        {"/opt/zel/ZelWireless",
         "",
         {"/opt/zel/ZelWireless.ini", "/opt/zel/ZelWirelessLog.txt", "/opt/zel/diag.dll"}},
        {"/opt/zel/ZelWireless.exe",
         "",
         {"/opt/zel/ZelWireless.ini", "/opt/zel/ZelWirelessLog.txt", "/opt/zel/diag.dll"}},
        {"/opt/zel.d/Zel", "", {"/opt/zel.d/Zel.ini", "/opt/zel.d/ZelLog.txt", "/opt/zel.d/diag.dll"}},
        {"/opt/zel/ZelWireless",
         "/etc/zel/depot.ini",
         {"/etc/zel/depot.ini", "/etc/zel/depotLog.txt", "/etc/zel/diag.dll"}},
        {"/opt/zel/ZelWireless",
         "/etc/zel/site",
         {"/etc/zel/site", "/etc/zel/siteLog.txt", "/etc/zel/diag.dll"}},
        {"/opt/zel/ZelWireless",
         "conf/../depot.ini",
         {cwd + "/depot.ini", cwd + "/depotLog.txt", cwd + "/diag.dll"}},
    };
    for (const Case& c : cases) {
        const TAppPaths paths = MakeAppPaths(c.exe, c.config);
        EXPECT_EQ(paths.ConfigFile, c.expected.ConfigFile) << c.exe << " " << c.config;
        EXPECT_EQ(paths.DefaultLogFile, c.expected.DefaultLogFile) << c.exe << " " << c.config;
        EXPECT_EQ(paths.DiagMarker, c.expected.DiagMarker) << c.exe << " " << c.config;
    }
}

// A fake prefix: the decision must come from the folder's name alone.
TEST(AppPathsTest, AnInstalledProgramKeepsItsFilesInTheUserFolder) {
    // The install place pairs the folder an installed program lives in with the user folder its
    // files move to.
    const TInstallPlace place{"/opt/zel/bin", "/home/ann/.config/ZelWireless"};
    const TAppPaths inUserFolder{"/home/ann/.config/ZelWireless/ZelWireless.ini",
                                 "/home/ann/.config/ZelWireless/ZelWirelessLog.txt",
                                 "/home/ann/.config/ZelWireless/diag.dll", true};
    struct Case {
        const char* exe;
        const char* config;
        TAppPaths expected;
    };
    // The executable counts as installed when its folder is the install folder or ends with it
    // below some staging root; a subfolder, a folder whose name only ends the same way, or an
    // explicit config file keeps the files where they would otherwise be, and only the installed
    // cases expect CreateConfigFolder to be set.
    const Case cases[] = {
        {"/opt/zel/bin/ZelWireless", "", inUserFolder},
        {"/tmp/root/opt/zel/bin/ZelWireless", "", inUserFolder}, // unpacked below a staging root
        {"/work/build/ZelWireless",
         "",
         {"/work/build/ZelWireless.ini", "/work/build/ZelWirelessLog.txt", "/work/build/diag.dll"}},
        {"/opt/zel/bin/sub/ZelWireless",
         "",
         {"/opt/zel/bin/sub/ZelWireless.ini", "/opt/zel/bin/sub/ZelWirelessLog.txt",
          "/opt/zel/bin/sub/diag.dll"}},
        {"/opt/myzel/bin/ZelWireless",
         "",
         {"/opt/myzel/bin/ZelWireless.ini", "/opt/myzel/bin/ZelWirelessLog.txt", "/opt/myzel/bin/diag.dll"}},
        {"/opt/zel/bin/ZelWireless",
         "/var/lib/zel-wireless/ZelWireless.ini",
         {"/var/lib/zel-wireless/ZelWireless.ini", "/var/lib/zel-wireless/ZelWirelessLog.txt",
          "/var/lib/zel-wireless/diag.dll"}},
    };
    for (const Case& c : cases) {
        const TAppPaths paths = MakeAppPaths(c.exe, c.config, place);
        EXPECT_EQ(paths.ConfigFile, c.expected.ConfigFile) << c.exe << " " << c.config;
        EXPECT_EQ(paths.DefaultLogFile, c.expected.DefaultLogFile) << c.exe << " " << c.config;
        EXPECT_EQ(paths.DiagMarker, c.expected.DiagMarker) << c.exe << " " << c.config;
        EXPECT_EQ(paths.CreateConfigFolder, c.expected.CreateConfigFolder) << c.exe << " " << c.config;
    }
}

TEST(AppPathsTest, TheUserFolderFollowsXdgConfigHome) {
    // Saved and restored at the end so later tests see the environment as it was.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", "/srv/cfg");
    EXPECT_EQ(CurrentInstallPlace().UserFolder, "/srv/cfg/ZelWireless");
    // A relative one is ignored, as it would move with the current folder.
    qputenv("XDG_CONFIG_HOME", "cfg");
    EXPECT_EQ(CurrentInstallPlace().UserFolder, QDir::homePath().toStdString() + "/.config/ZelWireless");
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(CurrentInstallPlace().UserFolder, QDir::homePath().toStdString() + "/.config/ZelWireless");
    if (!saved.isNull())
        qputenv("XDG_CONFIG_HOME", saved);
}

// The first start of an installed program: neither ~/.config nor its folder may exist yet.
TEST_F(PrefsMgrTest, AnInstalledProgramCreatesItsPrivateFolderAtFirstStart) {
    // The user folder lies under the temporary folder and does not exist yet, so ReadSettings must
    // create home, home/.config and the ZelWireless folder, each with mode 0700, and write nothing
    // under root.
    const TInstallPlace place{"/usr/bin", Path("home/.config/ZelWireless")};
    TZel_WirelessPrefsMgr prefs(MakeAppPaths(Path("root/usr/bin/ZelWireless"), "", place));
    prefs.IniFilename = prefs.Paths().ConfigFile;
    prefs.Server = &server;
    prefs.ReadSettings();
    // messages.front() is evaluated only when the expectation fails, that is when there is a
    // message to show.
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_TRUE(std::filesystem::is_regular_file(Path("home/.config/ZelWireless/ZelWireless.ini")));
    EXPECT_EQ(prefs.LogFilename, Path("home/.config/ZelWireless/ZelWirelessLog.txt"));
    for (const char* folder : {"home", "home/.config", "home/.config/ZelWireless"}) {
        struct stat info {};
        ASSERT_EQ(::stat(Path(folder).c_str(), &info), 0) << folder;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
    EXPECT_FALSE(std::filesystem::exists(Path("root"))) << "nothing beside the executable";
}

} // namespace
