#include "data/odbc/OdbcConnectionString.h"

#include "data/odbc/OdbcUserDataSources.h"

#include <odbcinst.h>

namespace {

// The driver's own defaults cost round trips that the server does not need
// (the figures are in the README):
// - Statement-level rollback (Protocol=7.4-2) wraps each statement of a
//   transaction in a savepoint. A post's transaction is undone as a whole on
//   any error, so rolling back the transaction (7.4-1) loses nothing.
struct TDriverOption {
    const char* Key;
    const char* Value;
};
constexpr TDriverOption kPostgresOptions[] = {{"Protocol", "7.4-1"}};

std::string Profile(const std::string& section, const char* key, const char* file) {
    char value[1024] = {0};
    SQLGetPrivateProfileString(section.c_str(), key, "", value, sizeof value, file);
    return value;
}

} // namespace

std::string OdbcConnectionAttribute(const std::string& key, const std::string& value) {
    const bool plain = value.find_first_of(";{}") == std::string::npos &&
                       (value.empty() || (value.front() != ' ' && value.back() != ' '));
    if (plain)
        return key + "=" + value + ";";
    std::string quoted;
    for (char c : value) {
        quoted += c;
        if (c == '}')
            quoted += '}';
    }
    return key + "={" + quoted + "};";
}

std::string PostgresDriverOptions(const std::string& dsn) {
    // The Driver entry names a driver of odbcinst.ini, or is the library's path.
    const std::string driver = Profile(dsn, "Driver", "odbc.ini");
    if (driver.empty())
        return {};
    const std::string library = Profile(driver, "Driver", "odbcinst.ini");
    if (TOdbcUserDataSources::KindOfDriver(driver, library.empty() ? driver : library) !=
        TOdbcDriverKind::PostgreSQL)
        return {};
    std::string options;
    for (const TDriverOption& option : kPostgresOptions)
        if (Profile(dsn, option.Key, "odbc.ini").empty() &&
            Profile(driver, option.Key, "odbcinst.ini").empty())
            options += OdbcConnectionAttribute(option.Key, option.Value);
    return options;
}
