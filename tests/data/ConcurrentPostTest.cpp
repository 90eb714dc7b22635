#include "DataTestFixture.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Posts of the same new key from several connections at the same moment: the
// database's own locks must order them, as two servers on one database have
// no lock in common but the database's. Each thread has a session with a
// connection of its own.

namespace {

constexpr int kThreads = 4;
constexpr int kKeys = 10;

struct TPostCase {
    const char* Name;
    const char* Table; // created by the case; Stock is the fixture's
    const char* Create;
    const char* KeyColumn;
    std::vector<std::string> Fields; // Field01.. ; Field01 takes the poster's number
};

class ConcurrentPostTest : public DataTest {
protected:
    // Every thread posts every key, all starting each key together; returns
    // the failures, which should be none.
    std::vector<std::string> PostTogether(const TPostCase& postCase, const std::string& keyPrefix) {
        std::vector<std::unique_ptr<TZel_ODBCSession>> sessions;
        for (int t = 0; t < kThreads; ++t)
            sessions.push_back(OpenSession(3));
        std::barrier start(kThreads);
        std::vector<std::vector<std::string>> failures(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int k = 0; k < kKeys; ++k) {
                    TZel_Query query;
                    AddWhere(query, 0, keyPrefix + std::to_string(k));
                    AddWhere(query, 1, std::to_string(t));
                    start.arrive_and_wait();
                    try {
                        sessions[static_cast<size_t>(t)]->QueryPost(query);
                    } catch (const std::exception& e) {
                        failures[static_cast<size_t>(t)].push_back(e.what());
                    }
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        std::vector<std::string> all;
        for (const auto& list : failures)
            all.insert(all.end(), list.begin(), list.end());
        (void)postCase;
        return all;
    }

    // key -> the values of column 1 of its rows
    std::map<std::string, std::vector<std::string>> RowsByKey(const TPostCase& postCase,
                                                              const std::string& keyPrefix) {
        std::map<std::string, std::vector<std::string>> rows;
        for (const auto& row :
             Query(std::string("SELECT ") + postCase.KeyColumn + ", " + postCase.Fields[0] + " FROM " +
                   postCase.Table + " WHERE " + postCase.KeyColumn + " LIKE '" + keyPrefix + "%'"))
            rows[row[0]].push_back(row[1]);
        return rows;
    }

    void Prepare(const TPostCase& postCase) {
        if (postCase.Create[0])
            Exec({std::string("DROP TABLE IF EXISTS ") + postCase.Table, postCase.Create});
        WriteSession(3, postCase.KeyColumn, postCase.Fields, postCase.Table);
    }
};

const std::vector<TPostCase> kCases = {
    {"primary key", "Stock", "", "ItemNo", {"Qty"}},
    {"key without a unique constraint",
     "Tally",
     "CREATE TABLE Tally (Code varchar(20), Who integer)",
     "Code",
     {"Who"}},
};

TEST_P(ConcurrentPostTest, PostsOfOneNewKeyAtOnceInsertItOnceAndUpdateIt) {
    for (const TPostCase& postCase : kCases) {
        SCOPED_TRACE(postCase.Name);
        Prepare(postCase);
        const std::vector<std::string> failures = PostTogether(postCase, "N");
        EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
        const auto rows = RowsByKey(postCase, "N");
        EXPECT_EQ(rows.size(), static_cast<size_t>(kKeys));
        for (const auto& [key, values] : rows) {
            ASSERT_EQ(values.size(), 1u) << key << " has " << values.size() << " rows";
            const int who = std::stoi(values[0]);
            EXPECT_TRUE(who >= 0 && who < kThreads) << key << ": " << values[0];
        }
    }
}

// A pattern may match any row of the table: it waits for the posts of every
// key, and they for it, so no key ends with two rows and no post meets a
// half-done one.
TEST_P(ConcurrentPostTest, PatternPostBesideKeyPostsLeavesOneRowPerKey) {
    const TPostCase& postCase = kCases[1];
    Prepare(postCase);
    auto patternSession = OpenSession(3);
    std::atomic<bool> done{false};
    int patternPosts = 0;
    std::vector<std::string> patternFailures;
    std::thread pattern([&] {
        while (!done) {
            TZel_Query query;
            AddWhere(query, 0, "Q%");
            AddWhere(query, 1, "99");
            try {
                patternSession->QueryPost(query);
            } catch (const std::exception& e) {
                // Matching several rows is the post's own answer, not a fault.
                if (std::string(e.what()).find("matches more than one row") == std::string::npos)
                    patternFailures.push_back(e.what());
            }
            ++patternPosts;
        }
    });
    const std::vector<std::string> failures = PostTogether(postCase, "Q");
    done = true;
    pattern.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    EXPECT_TRUE(patternFailures.empty()) << patternFailures.front();
    EXPECT_GT(patternPosts, 0);
    for (const auto& [key, values] : RowsByKey(postCase, "Q"))
        EXPECT_EQ(values.size(), 1u) << key;
}

// One key spelled in ways the database takes for one value (a number with a
// leading zero, a fixed-length text with trailing blanks, a decimal with
// more places), through two sessions that spell the key column in two
// cases: the posts must still wait for each other. Another connection holds
// the table's writes up until every post has counted the key's rows, so
// that posts which do not wait for each other would each insert.
struct TSpellingCase {
    const char* Name;
    std::vector<std::string> Create; // the table Spelt, with a key column Item and a column Who
    std::string First;
    std::string Second;
    bool OnSqlite; // whether SQLite takes the two spellings for one value
};

const std::vector<TSpellingCase> kSpellings = {
    {"leading zero in an integer key", {"CREATE TABLE Spelt (Item integer, Who integer)"}, "7", "07", true},
    {"the same spelling, the column named in two cases",
     {"CREATE TABLE Spelt (Item integer, Who integer)"},
     "21",
     "21",
     true},
    {"trailing blanks in a fixed-length text",
     {"CREATE TABLE Spelt (Item char(8), Who integer)"},
     "A",
     "A  ",
     false},
    {"more decimal places", {"CREATE TABLE Spelt (Item numeric, Who integer)"}, "7", "7.00", false},
    {"leading zero in an integer primary key",
     {"CREATE TABLE Spelt (Item integer PRIMARY KEY, Who integer)"},
     "8",
     "008",
     true},
    {"letter case in a text of a collation that ignores it",
     {"CREATE COLLATION IF NOT EXISTS ignoring_case (provider = icu, locale = 'und-u-ks-level2', "
      "deterministic = false)",
      "CREATE TABLE Spelt (Item text COLLATE ignoring_case, Who integer)"},
     "Bolt",
     "BOLT",
     false},
};

TEST_P(ConcurrentPostTest, PostsOfOneKeySpelledInSeveralWaysLeaveOneRow) {
    for (const TSpellingCase& spelling : kSpellings) {
        if (Driver() == TestDriver::SQLite && !spelling.OnSqlite)
            continue;
        SCOPED_TRACE(spelling.Name);
        Exec({"DROP TABLE IF EXISTS Spelt"});
        Exec(spelling.Create);
        WriteSession(3, "Item", {"Who"}, "Spelt");
        WriteSession(4, "ITEM", {"WHO"}, "SPELT");
        std::vector<std::unique_ptr<TZel_ODBCSession>> sessions;
        for (int t = 0; t < kThreads; ++t)
            sessions.push_back(OpenSession(t % 2 == 0 ? 3 : 4));

        OdbcTestConnection holder(Dsn());
        holder.SetAutocommit(false);
        holder.Exec(Driver() == TestDriver::PostgreSQL ? "LOCK TABLE Spelt IN EXCLUSIVE MODE"
                                                       : "INSERT INTO Spelt (Item, Who) VALUES (-1, -1)");
        std::vector<std::string> failures(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                TZel_Query query;
                AddWhere(query, 0, t < kThreads / 2 ? spelling.First : spelling.Second);
                AddWhere(query, 1, std::to_string(t));
                try {
                    sessions[static_cast<size_t>(t)]->QueryPost(query);
                } catch (const std::exception& e) {
                    failures[static_cast<size_t>(t)] = e.what();
                }
            });
        // Long enough for every post to reach the held lock; less than the
        // lock wait of the data sources.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        holder.Rollback();
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(failures, std::vector<std::string>(kThreads));
        EXPECT_EQ(Query("SELECT COUNT(*) FROM Spelt")[0][0], "1");
    }
}

// Another program deadlocks with a delete of several rows: the database ends
// the delete's transaction (the one that waited first), which did nothing
// wrong, so it is run again and deletes what it was asked to.
TEST_P(ConcurrentPostTest, ADeleteTheDatabaseEndsToBreakADeadlockIsRunAgain) {
    if (Driver() != TestDriver::PostgreSQL)
        GTEST_SKIP() << "SQLite runs one writer at a time";
    Exec({"DROP TABLE IF EXISTS Pair", "CREATE TABLE Pair (Item integer, Grp integer)",
          "INSERT INTO Pair VALUES (1, 1), (2, 1)",
          // The server's connection looks for the deadlock; the other program's never does.
          "ALTER ROLE CURRENT_USER SET deadlock_timeout = '2s'",
          "ALTER ROLE CURRENT_USER SET lock_timeout = '20s'"});
    WriteSession(3, "Item", {"Grp"}, "Pair");
    auto session = OpenSession(3);
    Exec({"ALTER ROLE CURRENT_USER RESET deadlock_timeout", "ALTER ROLE CURRENT_USER RESET lock_timeout"});

    OdbcTestConnection other(Dsn());
    other.SetAutocommit(false);
    other.Exec("SET LOCAL deadlock_timeout = '60s'");
    other.Exec("SET LOCAL lock_timeout = '60s'");
    other.Exec("SELECT * FROM Pair WHERE Item = 2 FOR UPDATE");
    std::string failure;
    TZel_Query query;
    AddWhere(query, 1, "1");
    std::thread deleting([&] {
        try {
            session->QueryDelete(query);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    // Once the delete holds row 1 and waits for row 2, the other program
    // asks for row 1.
    OdbcTestConnection watcher(Dsn());
    for (int i = 0; i < 2000 && watcher.Scalar("SELECT COUNT(*) FROM pg_locks WHERE NOT granted") == "0"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    other.Exec("UPDATE Pair SET Grp = 1 WHERE Item = 1");
    other.Commit();
    deleting.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(query.Result.EndRow, 2);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM Pair")[0][0], "0");
}

INSTANTIATE_TEST_SUITE_P(Drivers, ConcurrentPostTest,
                         ::testing::Values(TestDriver::SQLite, TestDriver::PostgreSQL),
                         [](const auto& info) { return TestDriverName(info.param); });

} // namespace
