#pragma once

#include <functional>
#include <string>
#include <vector>

enum class TestDriver;

// zel-load's race mode as the end-to-end tests run it: handhelds post the
// same new keys at the same moment (one key after the other) to the servers
// on ports, in turn, and post again elsewhere on a timeout.
std::vector<std::string> RaceCommand(const std::vector<int>& ports, int handhelds, int keys,
                                     const std::string& keyPrefix, const std::string& postLog);

// Checks the post log against the table (columns k and v): no post refused,
// every handheld had every key acknowledged in the end, and the table holds
// one row per acknowledged key and no other, each with a value one of that
// key's posts sent. canonical gives a key as the database compares it.
void ExpectPostLogMatchesTable(
    TestDriver driver, const std::string& table, const std::string& postLog, int handhelds, int keys,
    const std::function<std::string(const std::string&)>& canonical = [](const std::string& key) {
        return key;
    });
