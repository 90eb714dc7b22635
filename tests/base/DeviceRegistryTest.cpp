/*
 * Tests TDeviceRegistry, the file-backed store of device records and operator decisions, only
 * through its public calls. Seen builds a login record. NoteLogin records it, and Flush or the end
 * of a registry's scope puts it in the file. Allow, Refuse and Forget write decisions, and a new
 * registry on the same file reads them back. Forked child processes check that concurrent writers
 * and killed writers leave a whole, consistent file. An unchanged inode stands for "no write
 * happened", because the file is replaced as a whole when it is written.
 */
#include "base/DeviceRegistry.h"
#include "base/Exception.h"
#include "base/IniFile.h"

#include <QThread>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/Files.h"
#include "support/TempFolder.h"

namespace {

TDeviceRecord Seen(const std::string& serial, const std::string& address = "10.0.0.5",
                   const std::string& user = "alice", const std::string& model = "MC3300") {
    TDeviceRecord record;
    record.Key = DeviceKey(serial, user, model);
    record.BySerial = !serial.empty();
    record.Serial = serial;
    record.UserName = user;
    record.Model = model;
    record.OperatingSystem = "Android 11";
    record.FirstSeen = record.LastSeen = QDateTime::currentDateTimeUtc();
    record.LastAddress = address;
    return record;
}

// Masks to the permission and special bits. A failed stat gives 0, so a missing file fails any
// mode check.
mode_t ModeOf(const std::string& fileName) {
    struct stat info {};
    return ::stat(fileName.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Polls for up to two seconds: the registry's writer runs on its own thread.
template <typename Pred> bool Eventually(Pred pred) {
    // Checks every 10 ms and returns true as soon as pred holds, or false once two seconds have
    // passed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QThread::msleep(10);
    }
    return true;
}

TEST(DeviceRegistryTest, RecordsRoundTripWithAnyBytesInTheirFields) {
    TTempFolder folder;
    const std::string file = folder.File("ZelDevices.ini");
    // Brackets, percent signs, CR LF, '=', ';' and the empty serial all carry meaning in the
    // file's sections and values, so each must survive being written and read back.
    const std::vector<std::string> serials = {"SN-1", " [odd]%serial\r\n= ", ";comment-like", ""};
    {
        TDeviceRegistry registry(file);
        for (const std::string& serial : serials)
            registry.NoteLogin(Seen(serial, "10.0.0.9", "bob ", "TC 21]"), std::nullopt);
        // Flush puts the four noted logins in the file before the decision is written.
        registry.Flush();
        registry.Allow(DeviceKey(serials[1], "bob ", "TC 21]"), true, {3, 1}, TDecisionSource::CommandLine);
    }
    EXPECT_EQ(ModeOf(file), 0600u);
    TDeviceRegistry reread(file);
    ASSERT_EQ(reread.List().size(), serials.size());
    const auto odd = reread.Find(DeviceKey(serials[1], "bob ", "TC 21]"));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->Serial, serials[1]);
    EXPECT_EQ(odd->UserName, "bob ");
    EXPECT_EQ(odd->State, TDeviceState::Allowed);
    EXPECT_TRUE(odd->ReadOnly);
    // Sessions given as {3, 1} come back in ascending order.
    EXPECT_EQ(odd->Sessions, (std::vector<int>{1, 3}));
    EXPECT_EQ(odd->AccessText(), "allowed read-only, sessions 1,3");
    EXPECT_EQ(odd->DecisionBy, "command line");
    EXPECT_EQ(odd->DecisionAddress, "10.0.0.9");
    EXPECT_TRUE(odd->DecisionTime.isValid());
    const auto noSerial = reread.Find("(no serial) bob  / TC 21]");
    ASSERT_TRUE(noSerial);
    EXPECT_FALSE(noSerial->BySerial);
    EXPECT_EQ(noSerial->State, TDeviceState::Waiting);
    // Four devices were noted and one was allowed, which leaves three waiting.
    EXPECT_EQ(reread.WaitingCount(), 3);
}

// Serials are exact: every key comes back from the file as it went in,
// whatever its case, blanks or bytes, across repeated writes and loads.
TEST(DeviceRegistryTest, KeysRoundTripExactlyThroughTheFile) {
    TTempFolder folder;
    const std::string file = folder.File("ZelDevices.ini");
    // The serials differ only by case, blanks, percent-like text or non-ASCII bytes. Some look
    // like keys built from user and model, or like names with a "(2)" suffix. Every one must keep
    // its own record.
    const std::vector<std::string> serials = {
        "sn-abc",      "SN-ABC", "Sn-Abc",     " sn-abc",  "sn-abc ",  "\tsn-abc",
        "100%",        "%41",    "SN-ABC (2)", "[x]",      "a=b",      ";c",
        "line\nbreak", "\r",     "\xff\xfe",   "\xC3\xA9", "\xC3\x89", "(no serial) anna / MC3300",
        "Device X",    "x]y[z",  "sn-abc (2)"};
    {
        TDeviceRegistry registry(file);
        for (const std::string& serial : serials)
            registry.NoteLogin(Seen(serial), std::nullopt);
    }
    // Opens a fresh registry on each call, so the result reflects only what is in the file.
    const auto records = [&] {
        std::map<std::string, std::pair<std::string, TDeviceState>> byKey;
        for (const TDeviceRecord& record : TDeviceRegistry(file).List())
            byKey[record.Key] = {record.Serial, record.State};
        return byKey;
    };
    const auto first = records();
    ASSERT_EQ(first.size(), serials.size());
    for (const std::string& serial : serials)
        EXPECT_EQ(first.count(serial), 1u) << serial;
    // Each device decided in turn: every write rereads what the last one wrote.
    for (size_t i = 0; i < serials.size(); ++i)
        TDeviceRegistry(file).Allow(serials[i], i % 2 == 0, {}, TDecisionSource::CommandLine);
    TDeviceRegistry reread(file);
    ASSERT_EQ(reread.List().size(), serials.size());
    for (size_t i = 0; i < serials.size(); ++i) {
        const auto record = reread.Find(serials[i]);
        ASSERT_TRUE(record) << serials[i];
        EXPECT_EQ(record->Serial, serials[i]);
        EXPECT_EQ(record->State, TDeviceState::Allowed) << serials[i];
        // Allow's second argument sets ReadOnly, so even indices come back read-only.
        EXPECT_EQ(record->ReadOnly, i % 2 == 0) << serials[i];
    }
}

// A new device whose serial differs only by case from an approved one must
// not take the approved device's place.
TEST(DeviceRegistryTest, ASerialDifferingOnlyByCaseKeepsItsOwnRecord) {
    TTempFolder folder;
    const std::string file = folder.File("ZelDevices.ini");
    TDeviceRegistry server(file, 60000);
    server.NoteLogin(Seen("sn-abc", "10.0.0.1"), std::nullopt);
    server.Flush();
    server.Allow("sn-abc", true, {}, TDecisionSource::OperatorWindow);
    server.NoteLogin(Seen("SN-ABC", "10.0.0.2"), std::nullopt);
    server.Flush();
    server.Refuse("SN-ABC", TDecisionSource::OperatorWindow);
    TDeviceRegistry reread(file);
    ASSERT_EQ(reread.List().size(), 2u);
    EXPECT_EQ(reread.Get("sn-abc").AccessText(), "allowed read-only");
    EXPECT_EQ(reread.Get("sn-abc").LastAddress, "10.0.0.1");
    EXPECT_EQ(reread.Get("SN-ABC").State, TDeviceState::Refused);
    EXPECT_EQ(reread.Get("SN-ABC").LastAddress, "10.0.0.2");
}

// A registry written before keys were kept in their own value still reads as it did.
TEST(DeviceRegistryTest, EarlierFilesLoadTheSame) {
    TTempFolder folder;
    const std::string file = folder.File("ZelDevices.ini");
    WriteAll(file, "[Device SN-1]\r\nIdentifiedBy=serial\r\nSerial=SN-1\r\nState=allowed\r\n"
                   "Access=read-only\r\n"
                   "[Device %20odd%5B%25%5D%0A]\r\nIdentifiedBy=serial\r\nSerial=%20odd[%25]%0A\r\n"
                   "State=refused\r\nAccess=read-write\r\n"
                   "[Device (no serial) bob / TC21]\r\nIdentifiedBy=user name and model\r\n"
                   "UserName=bob\r\nModel=TC21\r\nState=waiting\r\nAccess=read-write\r\n");
    TDeviceRegistry registry(file);
    ASSERT_EQ(registry.List().size(), 3u);
    EXPECT_EQ(registry.Get("SN-1").AccessText(), "allowed read-only");
    EXPECT_EQ(registry.Get(" odd[%]\n").State, TDeviceState::Refused);
    EXPECT_FALSE(registry.Get("(no serial) bob / TC21").BySerial);
}

// Only the exact word grants write: damage reads as the narrower access.
TEST(DeviceRegistryTest, DamagedAccessValuesLoadAsReadOnly) {
    TTempFolder folder;
    const std::string file = folder.File("ZelDevices.ini");
    // Each pair is an Access value and the ReadOnly it must load as. Only the exact lowercase
    // "read-write" grants write; a different case, extra characters, an empty value or a missing
    // key all load as read-only.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"read-write", false}, {"read-only", true},  {"Read-Only", true},
        {"readonly", true},    {"READ-WRITE", true}, {"read-write%20", true},
        {"rw", true},          {"", true},           {std::nullopt, true}};
    std::string text;
    for (size_t i = 0; i < cases.size(); ++i) {
        // These sections have no Key or Serial value, so each device is named by its section
        // alone.
        text += "[Device SN-" + std::to_string(i) + "]\r\nState=allowed\r\n";
        if (cases[i].first)
            text += "Access=" + *cases[i].first + "\r\n";
    }
    WriteAll(file, text);
    TDeviceRegistry registry(file);
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(registry.Get("SN-" + std::to_string(i)).ReadOnly, cases[i].second)
            << (cases[i].first ? "Access=" + *cases[i].first : "no Access key");
}

// The server's notes are written by the registry's own thread, a burst of
// logins as one write; a new device is written at once, so that an operator
// can decide about a device as soon as it has been told that it waits.
TEST(DeviceRegistryTest, LoginsAreWrittenOffTheCallersThreadANewDeviceAtOnce) {
    TTempFolder folder;
    const std::string file = folder.File("ZelDevices.ini");
    {
        // Fills the file first, so the second registry sees all 200 devices as known.
        TDeviceRegistry fleet(file);
        for (int i = 0; i < 200; ++i)
            fleet.NoteLogin(Seen("SN-" + std::to_string(i)), std::nullopt);
    }
    struct stat before {};
    ::stat(file.c_str(), &before);
    // Every login noted below is for a known device.
    TDeviceRegistry registry(file, 60000);
    for (int i = 0; i < 200; ++i)
        registry.NoteLogin(Seen("SN-" + std::to_string(i), "10.0.0.6"), std::nullopt);
    EXPECT_EQ(registry.Find("SN-199")->LastAddress, "10.0.0.6") << "visible at once";
    struct stat after {};
    ::stat(file.c_str(), &after);
    // The same inode shows the file was not replaced while the burst was noted.
    EXPECT_EQ(before.st_ino, after.st_ino) << "written on the caller's thread";

    // A device the file has never seen must reach the file soon, without a Flush. Eventually polls
    // fresh registries until it does.
    registry.NoteLogin(Seen("SN-NEW", "10.0.0.6"), std::nullopt);
    ASSERT_TRUE(Eventually([&] { return TDeviceRegistry(file).Find("SN-NEW").has_value(); }))
        << "a new device waited for the next batch";
    EXPECT_EQ(TDeviceRegistry(file).Find("SN-199")->LastAddress, "10.0.0.6") << "the burst went with it";
}

// Another process's decisions win over the server's notes, and a device
// forgotten meanwhile is not brought back by a note of its earlier login.
TEST(DeviceRegistryTest, DecisionsOfAnotherWriterSurviveTheServersNotes) {
    TTempFolder folder;
    const std::string file = folder.File("ZelDevices.ini");
    TDeviceRegistry server(file, 60000);
    server.NoteLogin(Seen("KEEP"), std::nullopt);
    server.NoteLogin(Seen("GONE"), std::nullopt);
    server.Flush();
    {
        // A separate registry on the same file stands in for another process deciding meanwhile.
        TDeviceRegistry command(file);
        command.Refuse("KEEP", TDecisionSource::CommandLine);
        command.Forget("GONE", TDecisionSource::CommandLine);
    }
    // Logins noted before the server has re-read the file.
    server.NoteLogin(Seen("KEEP", "10.0.0.7"), TDeviceRegistry::TPolicyDecision{TDeviceState::Allowed, "x"});
    server.NoteLogin(Seen("GONE", "10.0.0.7"), std::nullopt);
    // On writing, KEEP keeps the other writer's refusal over the Allowed policy decision passed
    // with its login, but still takes the new address. GONE is not written back.
    server.Flush();
    TDeviceRegistry after(file);
    const auto kept = after.Find("KEEP");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->State, TDeviceState::Refused);
    EXPECT_EQ(kept->LastAddress, "10.0.0.7");
    EXPECT_FALSE(after.Find("GONE"));
    // Refresh leaves Generation unchanged when the file holds the server's own last write.
    const uint64_t generation = server.Generation();
    server.Refresh();
    EXPECT_EQ(server.Generation(), generation) << "re-read its own write";
    EXPECT_EQ(server.Find("KEEP")->State, TDeviceState::Refused);
}

TEST(DeviceRegistryTest, RefreshSeesAnotherWritersChange) {
    TTempFolder folder;
    const std::string file = folder.File("ZelDevices.ini");
    TDeviceRegistry server(file);
    server.NoteLogin(Seen("SN-1"), std::nullopt);
    server.Flush();
    // Another writer allows SN-1 read-write for session 2 only. The server sees this only after
    // Refresh.
    TDeviceRegistry(file).Allow("SN-1", false, {2}, TDecisionSource::CommandLine);
    server.Refresh();
    EXPECT_TRUE(server.Find("SN-1")->MayUseSession(2));
    EXPECT_FALSE(server.Find("SN-1")->MayUseSession(1));
}

TEST(DeviceRegistryTest, UnknownDeviceRaisesAndWritesNothing) {
    TTempFolder folder;
    const std::string file = folder.File("ZelDevices.ini");
    TDeviceRegistry registry(file);
    registry.NoteLogin(Seen("SN-1"), std::nullopt);
    registry.Flush();
    struct stat before {};
    ::stat(file.c_str(), &before);
    EXPECT_THROW(registry.Allow("SN-2", false, {}, TDecisionSource::CommandLine), Exception);
    // "sn-1" differs from "SN-1" only by case, so it is unknown.
    EXPECT_THROW(registry.Forget("sn-1", TDecisionSource::CommandLine), Exception) << "serials are exact";
    struct stat after {};
    ::stat(file.c_str(), &after);
    // The inode is unchanged, so neither failed decision replaced the file.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(DeviceRegistryTest, WritesKeepTheFilesMode) {
    TTempFolder folder;
    const std::string file = folder.File("ZelDevices.ini");
    TDeviceRegistry registry(file);
    registry.NoteLogin(Seen("SN-1"), std::nullopt);
    registry.Flush();
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    registry.Refuse("SN-1", TDecisionSource::OperatorWindow);
    EXPECT_EQ(ModeOf(file), 0640u);
}

TEST(DeviceRegistryTest, SessionListsParseOrFailClearly) {
    // Blanks after commas are accepted, and "3, 1,3" becomes the sorted, duplicate-free {1, 3}.
    EXPECT_EQ(ParseSessionList("3, 1,3"), (std::vector<int>{1, 3}));
    // Each string must throw an Exception whose message contains "Invalid session list". The cases
    // cover empty input, a trailing comma, letters, another separator, negative numbers, zero, a
    // fraction and a large number.
    for (const char* bad : {"", "1,", "a", "1;3", "-1", "0", "0,1", "100000", "1.5"}) {
        try {
            ParseSessionList(bad);
            ADD_FAILURE() << bad;
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("Invalid session list"), std::string::npos) << bad;
        }
    }
}

// Two processes deciding at the same moment: the lock file makes them take
// turns, so neither loses the other's decisions.
TEST(DeviceRegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
    TTempFolder folder;
    const std::string file = folder.File("ZelDevices.ini");
    constexpr int kDevices = 40;
    {
        TDeviceRegistry registry(file);
        for (int i = 0; i < 2 * kDevices; ++i)
            registry.NoteLogin(Seen("SN-" + std::to_string(i)), std::nullopt);
    }
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        if (children[c] == 0) {
            int failures = 0;
            {
                TDeviceRegistry registry(file);
                for (int i = c; i < 2 * kDevices; i += 2) {
                    try {
                        registry.Allow("SN-" + std::to_string(i), c == 1, {}, TDecisionSource::CommandLine);
                    } catch (...) {
                        ++failures;
                    }
                }
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
    }
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    TDeviceRegistry after(file);
    for (int i = 0; i < 2 * kDevices; ++i) {
        const auto record = after.Find("SN-" + std::to_string(i));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->State, TDeviceState::Allowed) << i;
        EXPECT_EQ(record->ReadOnly, i % 2 == 1) << i;
    }
}

// A writer killed at any moment leaves the old file or the new one, never part of one.
TEST(DeviceRegistryTest, WriterKilledMidWriteLeavesAWholeFile) {
    TTempFolder folder;
    const std::string file = folder.File("ZelDevices.ini");
    // Two thousand devices make each write large enough that a kill can land in the middle of one.
    constexpr int kDevices = 2000;
    {
        TDeviceRegistry registry(file);
        for (int i = 0; i < kDevices; ++i)
            registry.NoteLogin(Seen("SN-" + std::to_string(i)), std::nullopt);
    }
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        if (child == 0) {
            TDeviceRegistry registry(file);
            // The child decides forever and only ends when it is killed.
            for (int i = 0;; ++i)
                registry.Allow("SN-" + std::to_string(i % kDevices), i % 2 == 0, {},
                               TDecisionSource::CommandLine);
        }
        // The wait grows by 37 ms per round (150, 187, 224, 261, 298), so the kill lands at a
        // different point of a write each time.
        QThread::msleep(150 + 37 * round);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        TDeviceRegistry after(file);
        // A full count of 2000 records shows a whole file was left, either old or new.
        ASSERT_EQ(after.List().size(), size_t(kDevices)) << "round " << round;
        // The lock died with the writer: the next one is not kept waiting.
        after.Refuse("SN-0", TDecisionSource::CommandLine);
    }
}

TEST(DeviceRegistryTest, FileNameSitsBesideTheConfigurationFile) {
    // The name drops the configuration file's extension, appends "Devices.ini", and keeps its
    // directory: "site.conf" becomes "siteDevices.ini".
    EXPECT_EQ(TDeviceRegistry::FileNameFor("/etc/zel/ZelWireless.ini"), "/etc/zel/ZelWirelessDevices.ini");
    EXPECT_EQ(TDeviceRegistry::FileNameFor("site.conf"), "siteDevices.ini");
}

TEST(DeviceRegistryTest, AcceptNewWindowIsKeptInTheFile) {
    TTempFolder folder;
    const std::string file = folder.File("ZelDevices.ini");
    const QDateTime until = QDateTime::currentDateTimeUtc().addSecs(600);
    // The window is set 600 seconds ahead. A fresh registry reports accepting new devices now, but
    // not one second after the window ends.
    TDeviceRegistry(file).SetAcceptNewUntil(until);
    TDeviceRegistry reread(file);
    EXPECT_TRUE(reread.AcceptingNew(QDateTime::currentDateTimeUtc()));
    EXPECT_FALSE(reread.AcceptingNew(until.addSecs(1)));
}

} // namespace
