/*
 * Builds the zel-load command for the race runs and checks its post log against the table
 * afterwards. RaceCommand adds one --port pair per server, then fixed race settings.
 * ExpectPostLogMatchesTable reads the tab-separated log through ReadPosts and maps each key
 * through canonical. It then compares refusals and acknowledgements with the rows selected from
 * the table.
 */
#include "RaceCheck.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "support/Files.h"
#include "support/OdbcTestEnv.h"

namespace {

// One log line, keeping only the fields the check needs; the attempt and server fields are
// dropped.
struct TPost {
    std::string Key;
    std::string Handheld;
    std::string Value;
    std::string Outcome;
    std::string Detail;
};

// The post log of zel-load: key, handheld, attempt, value, server, outcome, detail.
std::vector<TPost> ReadPosts(const std::string& fileName) {
    std::vector<TPost> posts;
    std::istringstream lines(ReadAll(fileName));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '\t'))
            fields.push_back(field);
        // Pads a short line with empty fields so that indexes 0 to 6 are always valid, and cuts
        // off any fields past the seventh.
        fields.resize(7);
        posts.push_back({fields[0], fields[1], fields[3], fields[5], fields[6]});
    }
    return posts;
}

} // namespace

std::vector<std::string> RaceCommand(const std::vector<int>& ports, int handhelds, int keys,
                                     const std::string& keyPrefix, const std::string& postLog) {
    std::vector<std::string> command = {ZEL_BINARY_DIR "/zel-load"};
    for (int port : ports) {
        command.push_back("--port");
        command.push_back(std::to_string(port));
    }
    for (const std::string& argument :
         {std::string("--session"), std::string("1"), std::string("--handhelds"), std::to_string(handhelds),
          std::string("--race-keys"), std::to_string(keys), std::string("--key-prefix"), keyPrefix,
          std::string("--key-pause"), std::string("0.2"), std::string("--timeout"), std::string("3"),
          std::string("--time-limit"), std::string("20"), std::string("--post-log"), postLog})
        command.push_back(argument);
    return command;
}

void ExpectPostLogMatchesTable(TestDriver driver, const std::string& table, const std::string& postLog,
                               int handhelds, int keys,
                               const std::function<std::string(const std::string&)>& canonical) {
    // Keyed by canonical key, so "007" and "7" share one set. A post that was never acknowledged
    // still counts, since its write may have landed before a timeout.
    std::map<std::string, std::set<std::string>> valuesPosted; // every post: its write may have landed
    std::set<std::string> acknowledged;
    std::set<std::pair<std::string, std::string>> acknowledgedByHandheld;
    std::vector<std::string> refused;
    for (const TPost& post : ReadPosts(postLog)) {
        const std::string key = canonical(post.Key);
        valuesPosted[key].insert(post.Value);
        if (post.Outcome == "acked") {
            acknowledged.insert(key);
            acknowledgedByHandheld.insert({key, post.Handheld});
        } else if (post.Outcome == "refused") {
            // Keeps the key as the handheld spelt it, so the failure message shows the exact post.
            refused.push_back(post.Key + " h" + post.Handheld + ": " + post.Detail);
        }
    }
    EXPECT_EQ(refused, std::vector<std::string>());
    // Each (key, handheld) pair needs at least one ack, however many re-posts it took: with 8
    // handhelds and 10 keys, that is 80 pairs.
    EXPECT_EQ(acknowledgedByHandheld.size(), static_cast<size_t>(handhelds * keys))
        << "posts not acknowledged in the end";
    EXPECT_EQ(acknowledged.size(), static_cast<size_t>(keys));

    // Rows are grouped by k as the database returns it as text, so canonical must produce that
    // same text, such as "7" for an integer key.
    const auto rows = OdbcTestEnv::Get().QuerySql(driver, "SELECT k, v FROM " + table + " ORDER BY k, v");
    std::map<std::string, std::vector<std::string>> rowsByKey;
    for (const auto& row : rows)
        rowsByKey[row.at(0)].push_back(row.at(1));
    for (const auto& [key, values] : rowsByKey) {
        SCOPED_TRACE(key);
        EXPECT_EQ(values.size(), 1u) << "key with more than one row";
        for (const std::string& value : values)
            EXPECT_TRUE(valuesPosted[key].count(value)) << value << " was never posted";
    }
    for (const std::string& key : acknowledged)
        EXPECT_TRUE(rowsByKey.count(key)) << key << " was acknowledged but is not in the table";
    // Every acknowledged key has a row, and no key may have two. Equal counts therefore leave no
    // row for an unacknowledged key.
    EXPECT_EQ(rows.size(), acknowledged.size());
}
