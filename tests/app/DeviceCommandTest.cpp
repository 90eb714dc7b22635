/*
 * Drives RunDeviceCommand against a registry file in a temporary folder and checks what it prints
 * and what it decides. RunCommand fills a TDeviceCommand, gives it two temporary files as output
 * and error streams, and reads both back through Contents. The test seeds the registry directly
 * with TDeviceRegistry, then runs list, allow and refuse as commands, and finally opens the
 * registry again to see the stored states.
 */
#include "app/DeviceCommand.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "base/DeviceRegistry.h"
#include "support/TempFolder.h"

namespace {

// What the command printed on out and err, and its exit code.
struct TRun {
    int Code = -1;
    std::string Out;
    std::string Err;
};

// Rewinds first because the command leaves the position at the end of what it wrote. It closes the
// file, so each FILE* can be read only once.
std::string Contents(FILE* file) {
    std::rewind(file);
    std::string text;
    char chunk[4096];
    // Appends only the count each fread returns, and stops at the first zero.
    for (size_t count; (count = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        text.append(chunk, count);
    std::fclose(file);
    return text;
}

TRun RunCommand(const std::string& config, const std::string& action,
                const std::vector<std::string>& arguments) {
    TDeviceCommand command;
    command.ConfigFile = config;
    command.Action = action;
    command.Arguments = arguments;
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    TRun run;
    run.Code = RunDeviceCommand(command, out, err);
    run.Out = Contents(out);
    run.Err = Contents(err);
    return run;
}

// A device's words reach the terminal escaped, and the escaped serial that
// list shows names the device in a decision.
TEST(DeviceCommandTest, ListEscapesWhatTheHandheldSentAndDecisionsTakeTheEscapedSerial) {
    TTempFolder folder;
    const std::string config = folder.File("ZelWireless.ini");
    const std::string serial = "SN-\xff\n";
    {
        // The registry lives only in this block, so its notes are in the file by the time the
        // command opens it.
        TDeviceRegistry registry(TDeviceRegistry::FileNameFor(config));
        TDeviceRecord seen;
        seen.Key = seen.Serial = serial;
        seen.UserName = "anna\nDec-13 07:49:00: forged";
        seen.Model = "MC\x1b[2J";
        seen.LastSeen = seen.FirstSeen = QDateTime::currentDateTimeUtc();
        registry.NoteLogin(seen, std::nullopt);
        seen.Key = seen.Serial = "SN-\\xff\\n"; // the escaped text, sent as it is
        registry.NoteLogin(seen, std::nullopt);
    }
    const TRun list = RunCommand(config, "list", {});
    ASSERT_EQ(list.Code, 0) << list.Err;
    EXPECT_EQ(list.Out.find('\x1b'), std::string::npos);
    EXPECT_NE(list.Out.find("SN-\\xff\\n "), std::string::npos) << list.Out;
    EXPECT_NE(list.Out.find("SN-\\\\xff\\\\n "), std::string::npos) << list.Out;
    EXPECT_NE(list.Out.find("anna\\nDec-13 07:49:00: forged"), std::string::npos) << list.Out;
    EXPECT_EQ(list.Out.find("\nDec-13"), std::string::npos) << list.Out;

    // The escaped text that list printed names the raw-byte device. Its user name and model are
    // escaped again in the confirmation line.
    const TRun allow = RunCommand(config, "allow", {"SN-\\xff\\n"});
    ASSERT_EQ(allow.Code, 0) << allow.Err;
    EXPECT_EQ(
        allow.Out.rfind("Device [SN-\\xff\\n] (anna\\nDec-13 07:49:00: forged, MC\\x1b[2J): allowed", 0), 0u)
        << allow.Out;
    // The key itself, as a script may pass it, still names the device.
    ASSERT_EQ(RunCommand(config, "refuse", {serial}).Code, 0);
    TDeviceRegistry after(TDeviceRegistry::FileNameFor(config));
    EXPECT_EQ(after.Get(serial).State, TDeviceState::Refused);
    // The look-alike was never decided, so it is still waiting while the raw device is refused.
    EXPECT_EQ(after.Get("SN-\\xff\\n").State, TDeviceState::Waiting)
        << "the escaped look-alike is another device";
}

} // namespace
