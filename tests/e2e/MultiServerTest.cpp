// Two real servers on one database, driven by handhelds that post the same new
// keys at the same moment and post again on a timeout; one server is killed
// midway, and the table is checked against every post made.
#include <gtest/gtest.h>

#include <iostream>
#include <tuple>

#include "E2eServer.h"
#include "RaceCheck.h"
#include "support/Files.h"
#include "support/OdbcTestEnv.h"
#include "support/TestHandheld.h"

namespace {

constexpr int kHandhelds = 8;
constexpr int kKeys = 10;

// The key column: the primary key; a text without a unique constraint (the
// harsher case: nothing in the database refuses a second row); a number
// without one, which the handhelds spell in three ways (7, 07, 007) and the
// two servers' sessions name in two cases.
enum class TRaceKey { PrimaryKey, WithoutConstraint, SpeltNumber };

// The key as the database compares it: a spelt number without its zeros.
std::string CanonicalKey(TRaceKey kind, const std::string& key) {
    return kind == TRaceKey::SpeltNumber ? std::to_string(std::stoll(key)) : key;
}

std::string RaceKeyName(TRaceKey kind) {
    switch (kind) {
    case TRaceKey::PrimaryKey:
        return "KeyIsPrimaryKey";
    case TRaceKey::WithoutConstraint:
        return "KeyWithoutConstraint";
    case TRaceKey::SpeltNumber:
        break;
    }
    return "KeySpeltInThreeWays";
}

class E2eMultiServerTest : public ::testing::TestWithParam<std::tuple<TestDriver, TRaceKey>> {};

TEST_P(E2eMultiServerTest, PostsOfTheSameNewKeysThroughTwoServersLeaveOneRowPerKey) {
    const auto [driver, keyKind] = GetParam();
    const bool spelt = keyKind == TRaceKey::SpeltNumber;
    OdbcTestEnv::Get().Prepare(driver);
    OdbcTestEnv::Get().ExecSql(
        driver, {"DROP TABLE IF EXISTS race",
                 std::string("CREATE TABLE race (k ") + (spelt ? "integer" : "varchar(40)") +
                     (keyKind == TRaceKey::PrimaryKey ? " PRIMARY KEY" : "") + ", v varchar(40))"});

    TTempFolder folder;
    std::vector<int> ports;
    std::vector<std::unique_ptr<TServerProcess>> servers;
    for (int i = 0; i < 2; ++i) {
        ports.push_back(FreeLoopbackPort());
        const std::string config = folder.File("Server" + std::to_string(i) + ".ini");
        WriteAll(config, SettingsSection(ports.back(), "Server " + std::to_string(i)) +
                             SessionSection({1,
                                             "Race",
                                             OdbcTestEnv::DsnName(driver),
                                             i == 0 ? "race" : "RACE",
                                             i == 0 || !spelt ? "k" : "K",
                                             {i == 0 || !spelt ? "v" : "V"}}));
        servers.push_back(std::make_unique<TServerProcess>(folder));
        ASSERT_TRUE(servers.back()->Start(config)) << servers.back()->Output();
    }

    // Handhelds 1, 3, 5, 7 start on the first server, 2, 4, 6, 8 on the second.
    const std::string postLog = folder.File("posts.log");
    const std::string prefix = spelt ? "5" : "R" + TestDriverName(driver);
    std::vector<std::string> command = RaceCommand(ports, kHandhelds, kKeys, prefix, postLog);
    if (spelt)
        command.push_back("--spellings");
    TChildProcess load;
    ASSERT_TRUE(
        load.Start(command, folder.PrivateEnvironment(), folder.File("load.out"), folder.File("load.err")));

    // Killed while the posts of a key are being answered: after three keys' worth and two more.
    const bool midway = WaitForText(postLog, "\tacked\t", 60000, &load, 3 * kHandhelds + 2);
    servers[0]->Child().Kill();
    const std::optional<int> exitCode = load.Wait(120000);
    load.Kill();
    EXPECT_TRUE(midway) << ReadAll(postLog);

    ExpectPostLogMatchesTable(
        driver, "race", postLog, kHandhelds, kKeys,
        [keyKind = keyKind](const std::string& key) { return CanonicalKey(keyKind, key); });

    // The run's figures (posts, re-posts, time) in the test's output.
    std::cout << ReadAll(folder.File("load.out"));
    ASSERT_TRUE(exitCode.has_value()) << "zel-load did not end";
    EXPECT_EQ(*exitCode, 0) << ReadAll(folder.File("load.out")) << ReadAll(folder.File("load.err"));
    EXPECT_TRUE(servers[1]->Child().Running()) << servers[1]->Output();
    servers[1]->Stop();
}

INSTANTIATE_TEST_SUITE_P(Drivers, E2eMultiServerTest,
                         ::testing::Combine(::testing::Values(TestDriver::SQLite, TestDriver::PostgreSQL),
                                            ::testing::Values(TRaceKey::PrimaryKey,
                                                              TRaceKey::WithoutConstraint,
                                                              TRaceKey::SpeltNumber)),
                         [](const ::testing::TestParamInfo<E2eMultiServerTest::ParamType>& info) {
                             return TestDriverName(std::get<0>(info.param)) +
                                    RaceKeyName(std::get<1>(info.param));
                         });

} // namespace
