#include <gtest/gtest.h>

#include <QThread>
#include <algorithm>
#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/DeviceRegistry.h"
#include "base/WirelessPrefsMgr.h"
#include "base/Zel_EventLogger.h"
#include "server/WirelessClient.h"
#include "server/WirelessServer.h"
#include "support/EventLoop.h"
#include "support/OdbcTestEnv.h"
#include "support/TempFolder.h"
#include "support/TestHandheld.h"
#include "support/TestPrefs.h"
#include "support/TestServer.h"

namespace {

OdbcTestEnv* const g_odbc = OdbcTestEnv::Register();

const char* const kWaitingText = "Session not selected: this device is waiting for approval on the server";
const char* const kRefusedText = "Session not selected: this device is not allowed on this server";

// A server whose handhelds connect from 127.0.0.2 (outside the trusted
// 127.0.0.1) unless a test says otherwise. The registry is shared with a
// second registry object on the same file: what the command line in
// another process does.
class DeviceAccessTest : public ::testing::TestWithParam<TestDriver> {
public:
    void SetUp() override {
        CreateStockTable(GetParam());
        const std::string dsn = OdbcTestEnv::DsnName(GetParam());
        prefs = std::make_unique<TTestPrefs>(folder.Path(), "ZelWireless.ini",
                                             StockSession(1, "Stock count", dsn) +
                                                 StockSession(2, "Stock two", dsn));
        registryFile = folder.File("ZelWirelessDevices.ini");
        Server().Access.Configured = true;
        Server().Access.NewDevices = TAccessPolicy::TNewDevices::Approve;
        Server().Access.TrustedNetworks = TNetworkList::Parse("127.0.0.1/32");
        Server().DeviceSweepMs = 50;
        Server().SetDeviceRegistry(std::make_shared<TDeviceRegistry>(registryFile, 20));
    }

    TZelWirelessServer& Server() { return test.Server(); }

    // Connects from the address, greets and logs in.
    TZelWirelessClient* LoggedIn(TTestHandheld& handheld, const std::string& serial,
                                 const std::string& from = "127.0.0.2") {
        handheld.BindAddress = from;
        TZelWirelessClient* client = test.Connect(handheld);
        EXPECT_NE(client, nullptr);
        THandheldFrame login;
        EXPECT_TRUE(RunPumping([&] {
            handheld.Hello();
            login = handheld.Login("anna", serial);
        }));
        EXPECT_EQ(login.Text(0, 1), "Y") << "a device is never refused at login";
        return client;
    }

    THandheldFrame Request(TTestHandheld& handheld, const std::string& type, const std::string& payload) {
        THandheldFrame reply;
        EXPECT_TRUE(RunPumping([&] {
            handheld.SendFrame(type, payload);
            reply = handheld.ReadFrame();
        }));
        return reply;
    }

    THandheldFrame Select(TTestHandheld& handheld, int number) {
        char text[8];
        std::snprintf(text, sizeof text, "%d", number);
        return Request(handheld, "PDASSEL", SessionPayload(text));
    }

    // What another process does: waits for the server's note of the device, then decides.
    TDeviceRegistry& Command() {
        if (!command)
            command = std::make_unique<TDeviceRegistry>(registryFile);
        return *command;
    }
    void WaitRecorded(const std::string& serial) {
        EXPECT_TRUE(PumpUntil([&] {
            Command().Refresh();
            return Command().Find(serial).has_value();
        })) << serial
            << " never written";
    }

    std::string Descr() {
        const auto rows =
            OdbcTestEnv::Get().QuerySql(GetParam(), "SELECT Descr FROM Stock WHERE ItemNo = 'A1'");
        return rows.size() == 1 ? rows[0][0] : "<no row A1>";
    }

    TTempFolder folder;
    std::string registryFile;
    std::unique_ptr<TTestPrefs> prefs;
    TTestServer test;
    std::unique_ptr<TDeviceRegistry> command;
};

TEST_P(DeviceAccessTest, WaitingDeviceIsServedOnceAllowedElsewhereWithoutARestart) {
    TTestHandheld handheld;
    TZelWirelessClient* client = LoggedIn(handheld, "SN-W");
    const THandheldFrame waiting = Select(handheld, 1);
    EXPECT_EQ(waiting.Text(0, 1), "N");
    EXPECT_EQ(waiting.Text(1, 200), kWaitingText);
    EXPECT_TRUE(Server().WaitingForApproval(*client));
    EXPECT_EQ(Server().DevicesWaiting(), 1);
    EXPECT_EQ(test.LogCount("Device [SN-W] (anna, T1) from 127.0.0.2: new device, waiting for approval"), 1);

    WaitRecorded("SN-W");
    EXPECT_EQ(Command().Find("SN-W")->LastAddress, "127.0.0.2");
    Command().Allow("SN-W", false, {}, TDecisionSource::CommandLine);
    const THandheldFrame selected = Select(handheld, 1);
    EXPECT_EQ(selected.Text(0, 1), "Y") << selected.Text(1, 200);
    EXPECT_EQ(Request(handheld, "PDAPOST", WhereItem("WK", 0, "A1") + WhereItem("WF", 2, "Nuts")).Type,
              "PCCOUNT");
    EXPECT_EQ(Descr(), "Nuts");
    EXPECT_FALSE(Server().WaitingForApproval(*client));
}

// Each kind of decision, taken while the handheld is connected and has its
// session selected, holds from its next request on.
TEST_P(DeviceAccessTest, DecisionsLimitTheNextRequest) {
    struct Case {
        const char* name;
        bool readOnly;
        std::vector<int> sessions;
        const char* postError; // empty: the post is served
        const char* select2;   // "Y" or the PCSSEL text for session 2
    };
    const Case cases[] = {
        {"read-write", false, {}, "", "Y"},
        {"read-only", true, {}, "this device may only read on this server: nothing was changed", "Y"},
        {"session 1 only",
         false,
         {1},
         "",
         "Session not selected: this device may not use Session02 on this server"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string serial = "SN-D" + std::to_string(++round);
        TTestHandheld handheld;
        LoggedIn(handheld, serial);
        WaitRecorded(serial);
        Command().Allow(serial, false, {}, TDecisionSource::CommandLine);
        ASSERT_EQ(Select(handheld, 1).Text(0, 1), "Y");
        Command().Allow(serial, c.readOnly, c.sessions, TDecisionSource::CommandLine);

        const std::string before = Descr();
        const THandheldFrame post =
            Request(handheld, "PDAPOST", WhereItem("WK", 0, "A1") + WhereItem("WF", 2, before + "x"));
        if (*c.postError) {
            EXPECT_EQ(post.Type, "PCERR");
            EXPECT_EQ(post.Text(1, 250), std::string("Error processing message, ") + c.postError);
            EXPECT_EQ(Descr(), before);
            const THandheldFrame del = Request(handheld, "PDADELETE", WhereItem("WK", 0, "A1"));
            EXPECT_EQ(del.Type, "PCERR");
            EXPECT_EQ(OdbcTestEnv::Get().QuerySql(GetParam(), "SELECT COUNT(*) FROM Stock")[0][0], "1");
        } else {
            EXPECT_EQ(post.Type, "PCCOUNT");
            EXPECT_EQ(Descr(), before + "x");
        }
        EXPECT_EQ(Request(handheld, "PDACOUNT", std::string(16, '0')).Type, "PCCOUNT") << "reading stays";
        const THandheldFrame two = Select(handheld, 2);
        if (std::string(c.select2) == "Y")
            EXPECT_EQ(two.Text(0, 1), "Y");
        else
            EXPECT_EQ(two.Text(1, 200), c.select2);
    }
}

TEST_P(DeviceAccessTest, RefusedOrForgottenWhileConnectedIsDisconnected) {
    for (const bool forget : {false, true}) {
        SCOPED_TRACE(forget ? "forgotten" : "refused");
        const std::string serial = forget ? "SN-F" : "SN-R";
        TTestHandheld handheld;
        LoggedIn(handheld, serial);
        WaitRecorded(serial);
        Command().Allow(serial, false, {}, TDecisionSource::CommandLine);
        ASSERT_EQ(Select(handheld, 1).Text(0, 1), "Y");
        if (forget)
            Command().Forget(serial, TDecisionSource::CommandLine);
        else
            Command().Refuse(serial, TDecisionSource::CommandLine);
        bool closed = false;
        EXPECT_TRUE(RunPumping([&] { closed = handheld.WaitClosed(); }));
        EXPECT_TRUE(closed);
        EXPECT_EQ(
            test.LogCount(std::string(" ") + (forget ? "forgotten" : "refused") + ", connection closed"), 1);
        // It may come back: a refused device is told so, a forgotten one waits again.
        TTestHandheld again;
        LoggedIn(again, serial);
        EXPECT_EQ(Select(again, 1).Text(1, 200), forget ? kWaitingText : kRefusedText);
    }
}

// A device that logs in after a refusal but before the server's next look
// at the registry saw the refusal at its login: it is told why at its
// request, not cut off when the server then notices the decision.
TEST_P(DeviceAccessTest, LoggedInAfterARefusalIsToldNotCutOff) {
    {
        TTestHandheld first;
        LoggedIn(first, "SN-L");
        WaitRecorded("SN-L");
        Command().Allow("SN-L", false, {}, TDecisionSource::CommandLine);
        ASSERT_EQ(Select(first, 1).Text(0, 1), "Y");
    }
    Command().Refuse("SN-L", TDecisionSource::CommandLine);
    TTestHandheld late;
    LoggedIn(late, "SN-L");
    // The server looks at the registry once a second.
    PumpFor(1500);
    EXPECT_EQ(Select(late, 1).Text(1, 200), kRefusedText);
}

// A trusted network serves a device for the connection only: the registry
// keeps it waiting (with the address it was seen at), and from any other
// address it waits. A refusal holds on the trusted network too.
TEST_P(DeviceAccessTest, TrustByAddressLastsOneConnection) {
    {
        TTestHandheld trusted;
        LoggedIn(trusted, "SN-T", "127.0.0.1");
        EXPECT_EQ(Select(trusted, 1).Text(0, 1), "Y");
        EXPECT_EQ(Request(trusted, "PDAPOST", PostPayload({{0, "A1"}, {2, "from a trusted address"}})).Type,
                  "PCCOUNT");
        EXPECT_EQ(Descr(), "from a trusted address");
        EXPECT_EQ(test.LogCount("allowed read-write for this connection (trusted network), new device"), 1);
    }
    WaitRecorded("SN-T");
    EXPECT_EQ(Command().Find("SN-T")->State, TDeviceState::Waiting);
    EXPECT_EQ(Command().Find("SN-T")->LastAddress, "127.0.0.1");
    {
        TTestHandheld elsewhere;
        LoggedIn(elsewhere, "SN-T", "127.0.0.2");
        EXPECT_EQ(Select(elsewhere, 1).Text(1, 200), kWaitingText);
    }
    Command().Refuse("SN-T", TDecisionSource::CommandLine);
    // Once the server has read the refusal (a write of its own may be under way).
    ASSERT_TRUE(PumpUntil([&] {
        Server().Devices->Refresh();
        return Server().Devices->StateOf("SN-T") == TDeviceState::Refused;
    }));
    TTestHandheld refused;
    LoggedIn(refused, "SN-T", "127.0.0.1");
    EXPECT_EQ(Select(refused, 1).Text(1, 200), kRefusedText);
}

TEST_P(DeviceAccessTest, PolicyAllowsTheAcceptWindowNewDevicesAndUpgradedFiles) {
    struct Case {
        const char* name;
        const char* from;
        std::function<void(DeviceAccessTest&)> arrange;
        const char* logged;
    };
    const Case cases[] = {
        {"accept window", "127.0.0.2",
         [](DeviceAccessTest& t) {
             t.Command().SetAcceptNewUntil(QDateTime::currentDateTimeUtc().addSecs(60));
         },
         "allowed read-write (accepting new devices until "},
        {"upgraded file", "127.0.0.2",
         [](DeviceAccessTest& t) {
             t.Command().SetAcceptNewUntil({});
             t.Server().Access.Configured = false;
         },
         "allowed read-write (no [Access] section in the configuration file), by policy"},
        {"NewDevices=allow", "127.0.0.2",
         [](DeviceAccessTest& t) {
             t.Server().Access.Configured = true;
             t.Server().Access.NewDevices = TAccessPolicy::TNewDevices::Allow;
         },
         "allowed read-write (NewDevices=allow), by policy"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        const std::string serial = "SN-P" + std::to_string(++round);
        TTestHandheld handheld;
        LoggedIn(handheld, serial, c.from);
        EXPECT_EQ(Select(handheld, 1).Text(0, 1), "Y");
        EXPECT_EQ(test.LogCount(c.logged), 1);
        WaitRecorded(serial);
        EXPECT_EQ(Command().Find(serial)->DecisionBy, "policy");
    }
    // A closed window lets no one in; what it let in stays allowed.
    Server().Access.NewDevices = TAccessPolicy::TNewDevices::Approve;
    Command().SetAcceptNewUntil(QDateTime::currentDateTimeUtc().addSecs(-1));
    TTestHandheld late;
    LoggedIn(late, "SN-LATE");
    EXPECT_EQ(Select(late, 1).Text(1, 200), kWaitingText);
    TTestHandheld earlier;
    LoggedIn(earlier, "SN-P2");
    EXPECT_EQ(Select(earlier, 1).Text(0, 1), "Y");
}

TEST_P(DeviceAccessTest, ConnectionsFromOutsideAllowedNetworksCloseAtOnceWithOneLogLine) {
    Server().Access.AllowedNetworks = TNetworkList::Parse("127.0.0.1/32");
    for (int i = 0; i < 3; ++i) {
        TTestHandheld outsider;
        outsider.BindAddress = "127.0.0.3";
        ASSERT_TRUE(outsider.Connect(test.Port()));
        bool closed = false;
        EXPECT_TRUE(RunPumping([&] { closed = outsider.WaitClosed(); }));
        EXPECT_TRUE(closed);
    }
    EXPECT_TRUE(Server().Clients.empty());
    EXPECT_EQ(test.LogCount("Connection from 127.0.0.3 refused: not in AllowedNetworks (127.0.0.1/32)"), 1);
    TTestHandheld inside;
    LoggedIn(inside, "SN-IN", "127.0.0.1");
    EXPECT_EQ(Select(inside, 1).Text(0, 1), "Y");
}

// A handheld's words cannot forge a log line: the login of a user name
// holding a line break is one line, with the break escaped.
TEST_P(DeviceAccessTest, ControlCharactersFromAHandheldStayInsideOneLogLine) {
    const bool verbose = GetVerbose();
    SetVerbose(true); // the verbose lines carry every field of the login
    TTestHandheld handheld;
    handheld.BindAddress = "127.0.0.2";
    ASSERT_NE(test.Connect(handheld), nullptr);
    const std::string user = "anna\nDec-13 07:49:00: Device [SN-77]"; // within the field's 40 bytes
    THandheldFrame login;
    EXPECT_TRUE(RunPumping([&] {
        handheld.Hello();
        handheld.SendFrame("PDALOGIN", LoginPayload(user, "SN-F\r", "T1\x1b[2J", "OS\x85"));
        login = handheld.ReadFrame();
    }));
    SetVerbose(verbose);
    EXPECT_EQ(login.Text(0, 1), "Y");
    for (const std::string& line : test.Log)
        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
    EXPECT_EQ(test.LogCount("Device [SN-F\\r] (anna\\nDec-13 07:49:00: Device [SN-77], T1\\x1b[2J) from "
                            "127.0.0.2: new device, waiting for approval"),
              1);
    WaitRecorded("SN-F\r");
    EXPECT_EQ(Command().Get("SN-F\r").UserName, user) << "the registry keeps what was sent";
}

// A PROXY protocol header as a balancer sends it, naming the device's address.
std::string ProxyV1(const std::string& device) {
    return "PROXY TCP4 " + device + " 127.0.0.1 40000 4402\r\n";
}

std::string ProxyV2(const std::string& device, bool local = false) {
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    header += local ? '\x20' : '\x21';
    header += '\x11';
    header += std::string("\0\x0c", 2);
    unsigned char address[4];
    inet_pton(AF_INET, device.c_str(), address);
    header.append(reinterpret_cast<const char*>(address), 4);
    header += std::string("\x7f\0\0\x01\x9c\x40\x11\x32", 8);
    return header;
}

// Behind a balancer every connection comes from its address: the header's
// address is the device's, for the registry, the trusted and allowed
// networks, the monitor and the log.
TEST_P(DeviceAccessTest, ADeviceBehindABalancerIsKnownByTheAddressItsHeaderNames) {
    Server().Access.ProxyNetworks = TNetworkList::Parse("127.0.0.1/32");
    const std::pair<const char*, std::string> forms[] = {{"SN-V1", ProxyV1("10.9.8.7")},
                                                         {"SN-V2", ProxyV2("10.9.8.7")}};
    for (const auto& [serial, header] : forms) {
        SCOPED_TRACE(serial);
        const size_t before = Server().Clients.size();
        TTestHandheld handheld;
        handheld.BindAddress = "127.0.0.1"; // the balancer, in the trusted network too
        ASSERT_TRUE(handheld.Connect(test.Port()));
        // The greeting follows the header in the same segment.
        ASSERT_TRUE(handheld.SendBytes(header + BuildFrame("PDAHELO", HelloPayload())));
        THandheldFrame hello, login;
        ASSERT_TRUE(RunPumping([&] {
            hello = handheld.ReadFrame();
            login = handheld.Login("anna", serial);
        }));
        ASSERT_EQ(hello.Type, "PCHELO");
        ASSERT_EQ(Server().Clients.size(), before + 1);
        EXPECT_EQ(Server().Clients.back()->GetAddress(), "10.9.8.7");
        EXPECT_EQ(Select(handheld, 1).Text(1, 200), kWaitingText) << "trusted by the balancer's address";
        EXPECT_EQ(test.LogCount(std::string("Device [") + serial + "] (anna, T1) from 10.9.8.7: new device"),
                  1);
        WaitRecorded(serial);
        EXPECT_EQ(Command().Find(serial)->LastAddress, "10.9.8.7");
    }
    EXPECT_EQ(test.LogCount("Connect from 10.9.8.7 through 127.0.0.1"), 2);
}

// A balancer's own checks leave nothing behind; a connection from it without
// a good header, a header from anywhere else, and a device address outside
// AllowedNetworks are closed, each with one line.
TEST_P(DeviceAccessTest, BalancerConnectionsWithoutAGoodHeaderCloseAndItsChecksLeaveNothing) {
    Server().Access.ProxyNetworks = TNetworkList::Parse("127.0.0.1/32");
    Server().Access.AllowedNetworks = TNetworkList::Parse("10.0.0.0/8, 127.0.0.0/8");
    Server().GreetingTimeoutMs = 1000;
    struct Case {
        const char* name;
        const char* from;
        std::string bytes;
        const char* logged; // "": nothing at all
    };
    const Case cases[] = {
        {"health check", "127.0.0.1", ProxyV2("0.0.0.0", true), ""},
        {"text health check", "127.0.0.1", "PROXY UNKNOWN\r\n", ""},
        {"no header", "127.0.0.1", BuildFrame("PDAHELO", HelloPayload()),
         "Connection from 127.0.0.1 (ProxyNetworks) closed: no PROXY protocol header"},
        {"a header cut short", "127.0.0.1", "PROXY TCP4 10.1.",
         "Connection from 127.0.0.1 (ProxyNetworks) closed: no complete PROXY protocol header within 1 s"},
        {"a header from elsewhere", "127.0.0.2", ProxyV1("10.1.1.1") + BuildFrame("PDAHELO", HelloPayload()),
         "Connection from 127.0.0.2 closed: it sent a PROXY protocol header, but its address is not in "
         "ProxyNetworks"},
        {"a device outside AllowedNetworks", "127.0.0.1", ProxyV2("192.168.1.5"),
         "Connection from 192.168.1.5 refused: not in AllowedNetworks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t lines = test.Log.size();
        TTestHandheld handheld;
        handheld.BindAddress = c.from;
        ASSERT_TRUE(handheld.Connect(test.Port()));
        ASSERT_TRUE(handheld.SendBytes(c.bytes));
        if (std::string(c.logged).empty())
            handheld.Close();
        else
            EXPECT_TRUE(RunPumping([&] { EXPECT_TRUE(handheld.WaitClosed()); }, 10000));
        PumpFor(100);
        Server().RemoveClosedClients();
        EXPECT_TRUE(Server().Clients.empty());
        const std::vector<std::string> added(test.Log.begin() + static_cast<std::ptrdiff_t>(lines),
                                             test.Log.end());
        if (std::string(c.logged).empty()) {
            EXPECT_EQ(added, std::vector<std::string>());
        } else {
            EXPECT_EQ(std::count_if(
                          added.begin(), added.end(),
                          [&](const std::string& line) { return line.find(c.logged) != std::string::npos; }),
                      1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, DeviceAccessTest,
                         ::testing::Values(TestDriver::SQLite, TestDriver::PostgreSQL),
                         [](const auto& info) { return TestDriverName(info.param); });

} // namespace
