/*
 * Tests, on the test PostgreSQL cluster, the driver options a PostgreSQL data source gets: which
 * sources receive the protocol option from PostgresDriverOptions, whether a transaction then runs
 * with savepoints around its statements, and whether a password full of connection-string
 * separators and braces reaches the server unchanged. The helpers write data sources and driver
 * sections into the test's user odbc.ini and odbcinst.ini through the ODBC installer API. The
 * fixture prepares PostgreSQL and reads the installed driver's library path, so a source can name
 * its driver by path. Each Open builds a connection on a fresh environment.
 */
#include "data/odbc/DatabaseError.h"
#include "data/odbc/OdbcConnection.h"
#include "data/odbc/OdbcConnectionString.h"
#include "data/odbc/OdbcEnvironment.h"
#include "data/odbc/OdbcStatement.h"
#include "support/Files.h"
#include "support/OdbcTestEnv.h"

#include <gtest/gtest.h>

#include <odbcinst.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

namespace {

OdbcTestEnv* const g_odbc = OdbcTestEnv::Register();

// Writes key=value into a section of the test's odbc.ini or odbcinst.ini.
void WriteEntry(const std::string& section, const std::string& key, const std::string& value,
                const char* file = "odbc.ini") {
    // The installer's config mode is process-wide: it is read, switched to user DSN so the entry
    // lands in the user file, and restored before the assertion, so a failed write does not leave
    // the mode changed.
    UWORD mode = ODBC_BOTH_DSN;
    SQLGetConfigMode(&mode);
    SQLSetConfigMode(ODBC_USER_DSN);
    const bool written = SQLWritePrivateProfileString(section.c_str(), key.c_str(), value.c_str(), file);
    SQLSetConfigMode(mode);
    ASSERT_TRUE(written) << section << " " << key;
}

// A data source on the test cluster with the driver given and extra entries.
void WritePostgresSource(const std::string& name, const std::string& driver,
                         const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    const auto& env = OdbcTestEnv::Get();
    WriteEntry(name, "Driver", driver);
    WriteEntry(name, "Servername", "127.0.0.1");
    WriteEntry(name, "Port", std::to_string(env.PostgresPort()));
    WriteEntry(name, "Database", "postgres");
    WriteEntry(name, "Username", "zel");
    for (const auto& [key, value] : extra)
        WriteEntry(name, key, value);
}

class DriverOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        OdbcTestEnv::Get().Prepare(TestDriver::PostgreSQL);
        // The library of the installed PostgreSQL driver, for a source that names it by path.
        char library[1024] = {0};
        // An empty default leaves m_library empty when no such driver is installed, which fails
        // the setup below.
        SQLGetPrivateProfileString("PostgreSQL Unicode", "Driver", "", library, sizeof library,
                                   "odbcinst.ini");
        m_library = library;
        ASSERT_FALSE(m_library.empty());
    }

    std::unique_ptr<TOdbcConnection> Open(const std::string& dsn, const std::string& user = "",
                                          const std::string& password = "") {
        auto connection = std::make_unique<TOdbcConnection>(std::make_shared<TOdbcEnvironment>());
        connection->Open(dsn, user, password);
        return connection;
    }

    std::string m_library;
};

TEST_F(DriverOptionsTest, OnlyPostgresSourcesThatDoNotSetThemGetTheOptions) {
    // A driver section of its own, so that setting an option there touches
    // no other test's driver.
    WriteEntry("Zel PG Protocol", "Driver", m_library, "odbcinst.ini");
    WriteEntry("Zel PG Protocol", "Protocol", "7.4-2", "odbcinst.ini");
    WritePostgresSource("ZelPGByPath", m_library);
    WritePostgresSource("ZelPGOwnProtocol", "PostgreSQL Unicode", {{"Protocol", "7.4-2"}});
    WritePostgresSource("ZelPGDriverProtocol", "Zel PG Protocol");
    WritePostgresSource("ZelPGAnsi", "PostgreSQL ANSI");
    struct Case {
        const char* dsn;
        // Sources that use a PostgreSQL driver, whether by name, by path or the ANSI one, and set
        // no Protocol get "Protocol=7.4-1;". A source that sets Protocol itself, or whose driver
        // section sets it, gets nothing, as do the SQLite source and an unknown one.
        bool options;
    } cases[] = {
        {"ZelTestPG", true},         {"ZelPGByPath", true},          {"ZelPGAnsi", true},
        {"ZelPGOwnProtocol", false}, {"ZelPGDriverProtocol", false}, {"ZelTestSQLite", false},
        {"ZelNoSuchSource", false},
    };
    for (const Case& c : cases) {
        const std::string options = PostgresDriverOptions(c.dsn);
        EXPECT_EQ(options, c.options ? "Protocol=7.4-1;" : "") << c.dsn;
    }
}

// The savepoints the driver would put around each statement of a
// transaction, as the server logs them.
int SavepointsOfATransaction(TOdbcConnection& connection) {
    const std::string log = OdbcTestEnv::Get().PostgresLogFile();
    {
        TOdbcStatement set(connection);
        set.ExecDirect("SET log_statement = 'all'");
    }
    // Only log text written after this offset is searched, so earlier tests' statements are not
    // counted.
    const size_t from = ReadAll(log).size();
    connection.BeginTransaction();
    for (const char* sql : {"SELECT 1", "SELECT 2", "SELECT 3"}) {
        TOdbcStatement statement(connection);
        statement.ExecDirect(sql);
    }
    connection.Commit();
    // This statement runs after the commit and marks the end of the transaction's log lines. The
    // loop below waits up to 100 × 20 ms for it to appear.
    TOdbcStatement marker(connection);
    marker.ExecDirect("SELECT 'savepoints counted'");
    // The server writes its log as it runs the statements; wait for the last.
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text = ReadAll(log).substr(from);
        if (text.find("savepoints counted") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(text.find("savepoints counted"), std::string::npos) << text;
    int count = 0;
    // Every occurrence counts, so a SAVEPOINT and its RELEASE SAVEPOINT add two.
    for (size_t at = text.find("SAVEPOINT"); at != std::string::npos; at = text.find("SAVEPOINT", at + 1))
        ++count;
    return count;
}

TEST_F(DriverOptionsTest, TransactionsRunWithoutSavepointsUnlessTheSourceAsksForThem) {
    WritePostgresSource("ZelPGSavepoints", "PostgreSQL Unicode", {{"Protocol", "7.4-2"}});
    // ZelTestPG gets Protocol 7.4-1, so none are expected. The source whose own Protocol is 7.4-2
    // keeps that value and gets savepoints.
    EXPECT_EQ(SavepointsOfATransaction(*Open("ZelTestPG")), 0);
    EXPECT_GE(SavepointsOfATransaction(*Open("ZelPGSavepoints")), 2);
}

// With password authentication for one role, a password holding the
// connection string's separators reaches the server unchanged.
TEST_F(DriverOptionsTest, PasswordWithSeparatorsAndBracesConnects) {
    auto& env = OdbcTestEnv::Get();
    const std::string password = "a;b}c{d=e}";
    env.ExecSql(TestDriver::PostgreSQL,
                {"DROP ROLE IF EXISTS zel_clerk", "CREATE ROLE zel_clerk LOGIN PASSWORD '" + password + "'"});
    const std::string hba = env.Folder() + "/pg/data/pg_hba.conf";
    const std::string rules = ReadAll(hba);
    // The new rule goes before the existing ones because pg_hba.conf applies the first rule that
    // matches.
    std::ofstream(hba) << "host all zel_clerk 127.0.0.1/32 scram-sha-256\n" << rules;
    env.ExecSql(TestDriver::PostgreSQL, {"SELECT pg_reload_conf()"});

    // The rule applies once a wrong password is refused.
    std::string refusal;
    // The reload takes effect some time after pg_reload_conf returns. Until then a wrong password
    // still connects, so the loop retries until one is refused.
    for (int i = 0; i < 100 && refusal.empty(); ++i) {
        try {
            Open("ZelTestPG", "zel_clerk", "a");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } catch (const EDatabaseError& e) {
            refusal = e.what();
        }
    }
    EXPECT_NE(refusal.find("password authentication failed for user \"zel_clerk\""), std::string::npos)
        << refusal;

    auto connection = Open("ZelTestPG", "zel_clerk", password);
    TOdbcStatement who(*connection);
    who.ExecDirect("SELECT current_user");
    ASSERT_TRUE(who.Fetch());
    EXPECT_EQ(who.GetText(1), "zel_clerk");
}

} // namespace
