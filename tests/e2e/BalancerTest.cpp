// Two real servers behind a real balancer (HAProxy, started by the test with
// a configuration of its own), which sends each connection's PROXY protocol
// header and checks the servers with its own connections: the servers know
// every handheld by its own address, the access rules apply to that address,
// the checks leave no trace, and a server killed midway loses nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "E2eServer.h"
#include "RaceCheck.h"
#include "base/DeviceRegistry.h"
#include "support/ChildProcess.h"
#include "support/EventLoop.h"
#include "support/Files.h"
#include "support/OdbcTestEnv.h"
#include "support/TestHandheld.h"

namespace {

const char* const kHaproxy = "/usr/sbin/haproxy";

std::string HaproxyConfig(int front, const std::vector<int>& servers) {
    std::string config = "global\n  maxconn 256\n"
                         "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 60s\n"
                         "  timeout server 60s\n  retries 3\n  option redispatch\n"
                         "frontend handhelds\n  bind 127.0.0.1:" +
                         std::to_string(front) +
                         "\n  default_backend servers\n"
                         "backend servers\n  balance roundrobin\n";
    for (size_t i = 0; i < servers.size(); ++i)
        config += "  server s" + std::to_string(i) + " 127.0.0.1:" + std::to_string(servers[i]) +
                  " check send-proxy-v2 inter 200 fall 2 rise 1\n";
    return config;
}

class E2eBalancerTest : public ::testing::TestWithParam<TestDriver> {};

TEST_P(E2eBalancerTest, HandheldsBehindTheBalancerAreKnownByTheirOwnAddressesAndItsChecksLeaveNoTrace) {
    if (!std::filesystem::exists(kHaproxy))
        GTEST_SKIP() << "no " << kHaproxy << " (scripts/setup.sh installs it)";
    const TestDriver driver = GetParam();
    OdbcTestEnv::Get().Prepare(driver);
    OdbcTestEnv::Get().ExecSql(
        driver, {"DROP TABLE IF EXISTS stock", "CREATE TABLE stock (k varchar(40), v varchar(40))"});
    TTempFolder folder;
    std::vector<int> ports;
    std::vector<std::string> configs;
    std::vector<std::unique_ptr<TServerProcess>> servers;
    for (int i = 0; i < 2; ++i) {
        ports.push_back(FreeLoopbackPort());
        configs.push_back(folder.File("Server" + std::to_string(i) + ".ini"));
        // The balancer's address is trusted too: only the header's address may count.
        WriteAll(configs.back(),
                 SettingsSection(ports.back(), "Server " + std::to_string(i)) +
                     SessionSection({1, "Stock", OdbcTestEnv::DsnName(driver), "stock", "k", {"v"}}) +
                     "[Access]\r\nNewDevices=approve\r\nTrustedNetworks=127.0.0.1/32\r\n"
                     "AllowedNetworks=127.0.0.0/30\r\nProxyNetworks=127.0.0.1/32\r\n");
        servers.push_back(std::make_unique<TServerProcess>(folder));
        ASSERT_TRUE(servers.back()->Start(configs.back())) << servers.back()->Output();
    }
    const int front = FreeLoopbackPort();
    WriteAll(folder.File("haproxy.cfg"), HaproxyConfig(front, ports));
    TChildProcess balancer;
    ASSERT_TRUE(balancer.Start({kHaproxy, "-db", "-f", folder.File("haproxy.cfg")},
                               folder.PrivateEnvironment(), folder.File("haproxy.out"),
                               folder.File("haproxy.err")));
    // Both servers up in the balancer's eyes before the handhelds come.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));

    // Two devices from their own addresses: each waits for approval (its
    // address is not trusted, the balancer's is), and is recorded by it.
    const std::pair<const char*, const char*> devices[] = {{"127.0.0.2", "SN-BAL-2"},
                                                           {"127.0.0.3", "SN-BAL-3"}};
    for (const auto& [address, serial] : devices) {
        SCOPED_TRACE(serial);
        TTestHandheld handheld;
        handheld.BindAddress = address;
        ASSERT_TRUE(handheld.Connect(front));
        ASSERT_EQ(handheld.Hello().Type, "PCHELO");
        ASSERT_EQ(handheld.Login("anna", serial).Text(0, 1), "Y");
        const THandheldFrame selected = handheld.SelectSession(1);
        EXPECT_EQ(selected.Text(1, 200),
                  "Session not selected: this device is waiting for approval on the server");
        handheld.Close();
        std::optional<TDeviceRecord> record;
        for (int attempt = 0; attempt < 100 && !record; ++attempt) {
            for (const std::string& config : configs) {
                TDeviceRegistry registry(TDeviceRegistry::FileNameFor(config));
                if (!record)
                    record = registry.Find(serial);
            }
            if (!record)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(record.has_value()) << "never recorded";
        EXPECT_EQ(record->LastAddress, address);
        EXPECT_EQ(record->State, TDeviceState::Waiting);
    }
    std::string outputs;
    const auto allOutput = [&] {
        outputs = servers[0]->Output() + servers[1]->Output();
        return outputs;
    };
    EXPECT_NE(allOutput().find("Connect from 127.0.0.2 through 127.0.0.1"), std::string::npos) << outputs;

    // An address outside AllowedNetworks behind the balancer is refused.
    {
        TTestHandheld outsider;
        outsider.BindAddress = "127.0.0.5";
        ASSERT_TRUE(outsider.Connect(front));
        EXPECT_TRUE(outsider.WaitClosed());
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (allOutput().find("Connection from 127.0.0.5 refused: not in AllowedNetworks") !=
            std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(outputs.find("Connection from 127.0.0.5 refused: not in AllowedNetworks"), std::string::npos)
        << outputs;

    // Some dozens of checks by now: no device, no line of theirs.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    allOutput();
    EXPECT_EQ(outputs.find("Connect from 127.0.0.1"), std::string::npos) << outputs;
    EXPECT_EQ(outputs.find("(ProxyNetworks) closed"), std::string::npos) << outputs;
    for (const std::string& config : configs)
        for (const TDeviceRecord& record : TDeviceRegistry(TDeviceRegistry::FileNameFor(config)).List())
            EXPECT_NE(record.LastAddress, "127.0.0.1") << record.Key;

    // Approved devices post the same new keys through the balancer while one
    // server is killed: their reconnections reach the other, and nothing is lost.
    for (const std::string& config : configs) {
        TChildProcess command;
        ASSERT_TRUE(command.Start({ServerProgram(), "--config", config, "--devices", "accept-new", "5"},
                                  folder.PrivateEnvironment(), folder.File("command.out"),
                                  folder.File("command.err")));
        EXPECT_EQ(command.Wait(30000), std::optional<int>(0)) << ReadAll(folder.File("command.err"));
    }
    constexpr int kHandhelds = 6;
    constexpr int kKeys = 8;
    const std::string postLog = folder.File("posts.log");
    std::vector<std::string> race =
        RaceCommand({front}, kHandhelds, kKeys, "B" + TestDriverName(driver), postLog);
    race.insert(race.end(), {"--bind", "127.0.0.2"});
    TChildProcess load;
    ASSERT_TRUE(
        load.Start(race, folder.PrivateEnvironment(), folder.File("load.out"), folder.File("load.err")));
    const bool midway = WaitForText(postLog, "\tacked\t", 60000, &load, 3 * kHandhelds + 2);
    servers[0]->Child().Kill();
    const std::optional<int> exitCode = load.Wait(120000);
    load.Kill();
    EXPECT_TRUE(midway) << ReadAll(postLog);
    ExpectPostLogMatchesTable(driver, "stock", postLog, kHandhelds, kKeys);
    EXPECT_EQ(exitCode, std::optional<int>(0))
        << ReadAll(folder.File("load.out")) << ReadAll(folder.File("load.err"));

    balancer.Kill();
    EXPECT_EQ(servers[1]->Stop(), 0) << servers[1]->Output();
}

INSTANTIATE_TEST_SUITE_P(Drivers, E2eBalancerTest,
                         ::testing::Values(TestDriver::SQLite, TestDriver::PostgreSQL),
                         [](const auto& info) { return TestDriverName(info.param); });

} // namespace
