/*
 * Manages the current user's ODBC data sources through the unixODBC installer API. It lists the
 * installed drivers and sorts each into SQLite, PostgreSQL or other, and it lists, reads, checks,
 * writes and removes user data sources. Names, Attributes, Write and Remove each hold a
 * TUserConfigMode while they touch odbc.ini, so the installer works on the user file and gets its
 * earlier mode back afterwards. Write first checks the definition with Problem and collects the
 * unmanaged keys of the source being edited. It then recreates the section with only the driver,
 * writes the managed keys and the kept ones, and last removes the old section if the name changed.
 * Installer failures become EDatabaseError with the installer's first error message attached.
 */
#include "data/odbc/OdbcUserDataSources.h"

#include "base/Zel_Lib.h"
#include "data/odbc/DatabaseError.h"
#include "data/odbc/OdbcEnvironment.h"

#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <initializer_list>

namespace {

// The file name the private-profile calls read and write; which copy is used follows the
// installer's config mode set around each call.
const char* const kOdbcIni = "odbc.ini";
// Large enough to hold a whole NUL-separated list of section or key names, which is why it is far
// bigger than the single-value buffer.
constexpr int kListSize = 65536;
constexpr int kValueSize = 4096;

// Section and key names are matched without regard to ASCII case throughout, so "Port" and "port"
// are one key here.
bool SameName(const std::string& a, const std::string& b) {
    return LowerCaseAscii(a) == LowerCaseAscii(b);
}

bool OneOf(const std::string& key, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* name) { return SameName(key, name); });
}

// The installer reads and writes the user's file while this is alive, and
// the mode it had before (normally both files) comes back afterwards.
class TUserConfigMode {
public:
    // If the current mode cannot be read, ODBC_BOTH_DSN is assumed, so the destructor still puts
    // back the usual default.
    TUserConfigMode() {
        if (!SQLGetConfigMode(&m_previous))
            m_previous = ODBC_BOTH_DSN;
        SQLSetConfigMode(ODBC_USER_DSN);
    }
    ~TUserConfigMode() { SQLSetConfigMode(m_previous); }
    // Not copyable, because a copy would put the saved mode back a second time when it is
    // destroyed.
    TUserConfigMode(const TUserConfigMode&) = delete;
    TUserConfigMode& operator=(const TUserConfigMode&) = delete;

private:
    UWORD m_previous = ODBC_BOTH_DSN;
};

// Adds the installer's first queued error message to what, if one can be read and is not empty,
// e.g. "Unable to write Port of the data source Shop: <message>"; otherwise only what is thrown.
[[noreturn]] void RaiseInstallerError(const std::string& what) {
    DWORD code = 0;
    char message[SQL_MAX_MESSAGE_LENGTH] = {0};
    WORD length = 0;
    std::string text = what;
    if (SQL_SUCCEEDED(SQLInstallerError(1, &code, message, sizeof message, &length)) && message[0])
        text += ": " + std::string(message);
    throw EDatabaseError(text);
}

// A NUL-separated list, as the installer returns section and key names.
std::vector<std::string> SplitList(const char* buffer, int length) {
    std::vector<std::string> items;
    // A negative length, which the installer returns on failure, gives an empty list.
    const char* end = buffer + std::max(length, 0);
    // Stops at the end of the buffer or at an empty string, which is the double NUL that ends the
    // list; each step skips one name plus its terminator, so "DSN1\0DSN2\0" with length 10 gives
    // {"DSN1", "DSN2"}.
    for (const char* p = buffer; p < end && *p;) {
        items.emplace_back(p);
        p += items.back().size() + 1;
    }
    return items;
}

std::vector<std::string> ProfileList(const char* section) {
    std::string buffer(kListSize, '\0');
    // A null key asks for the key names of section, and a null section asks for the section names;
    // the returned byte count limits the split.
    const int length = SQLGetPrivateProfileString(section, nullptr, "", buffer.data(), kListSize, kOdbcIni);
    return SplitList(buffer.data(), length);
}

std::string ProfileValue(const std::string& section, const std::string& key) {
    char value[kValueSize] = {0};
    // A missing key gives the empty default string, and the call's result is not checked.
    SQLGetPrivateProfileString(section.c_str(), key.c_str(), "", value, sizeof value, kOdbcIni);
    return value;
}

// Raises at the first key that fails, so a data source can be left partly written.
void WriteValue(const std::string& section, const std::string& key, const std::string& value) {
    if (!SQLWritePrivateProfileString(section.c_str(), key.c_str(), value.c_str(), kOdbcIni))
        RaiseInstallerError("Unable to write " + key + " of the data source " + section);
}

// Keys this program writes for a kind of driver, with the other names the
// drivers accept for them, so that an edit never leaves two of one value.
bool IsManagedKey(TOdbcDriverKind kind, const std::string& key) {
    // These three are managed for every kind; for PostgreSQL, the aliases are listed too (e.g.
    // "UID" and "User" beside "Username"), so an old alias is not carried over next to the newly
    // written key.
    if (OneOf(key, {"Driver", "Description", "Database"}))
        return true;
    return kind == TOdbcDriverKind::PostgreSQL &&
           OneOf(key, {"Servername", "Server", "Port", "Username", "UID", "User", "CommLog", "Debug"});
}

std::string ValueOf(const std::vector<std::pair<std::string, std::string>>& attributes,
                    std::initializer_list<const char*> keys) {
    // The order of keys wins over file order: with Server=a before Servername=b in the file,
    // {"Servername", "Server"} returns b. If none is present, the result is an empty string.
    for (const char* key : keys)
        for (const auto& [name, value] : attributes)
            if (SameName(name, key))
                return value;
    return {};
}

// Each value is written as a single profile line, so a CR or LF inside it would split that line in
// the file.
bool HasLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

} // namespace

std::vector<TOdbcDriverInfo> TOdbcUserDataSources::Drivers() {
    // The environment handle must stay alive for the whole enumeration, because every SQLDrivers
    // call uses it.
    TOdbcEnvironment environment;
    std::vector<TOdbcDriverInfo> drivers;
    SQLCHAR name[512];
    std::string attributes(kValueSize, '\0');
    SQLSMALLINT nameLength = 0;
    SQLSMALLINT attributesLength = 0;
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    // Starts with SQL_FETCH_FIRST and moves on with SQL_FETCH_NEXT until the call no longer
    // succeeds, at the end of the list or on an error.
    while (SQL_SUCCEEDED(SQLDrivers(environment.Handle(), direction, name, sizeof name, &nameLength,
                                    reinterpret_cast<SQLCHAR*>(attributes.data()),
                                    static_cast<SQLSMALLINT>(attributes.size()), &attributesLength))) {
        direction = SQL_FETCH_NEXT;
        TOdbcDriverInfo driver;
        driver.Name = reinterpret_cast<char*>(name);
        // The attribute buffer is reused for each driver, and attributesLength limits the split so
        // that leftover bytes from a longer earlier entry are not read; only the "Driver=" pair is
        // taken, as the library.
        for (const std::string& pair : SplitList(attributes.data(), attributesLength)) {
            const size_t equals = pair.find('=');
            if (equals != std::string::npos && SameName(pair.substr(0, equals), "Driver"))
                driver.Library = pair.substr(equals + 1);
        }
        driver.Kind = KindOfDriver(driver.Name, driver.Library);
        drivers.push_back(driver);
    }
    return drivers;
}

TOdbcDriverKind TOdbcUserDataSources::KindOfDriver(const std::string& name, const std::string& library) {
    // The library file decides first, and the name prefix counts only when there is no library.
    // E.g. ("PostgreSQL Unicode", "/usr/lib/psqlodbcw.so") gives PostgreSQL, ("SQLite3", "") gives
    // SQLite, and ("PostgreSQL", "libother.so") gives Other.
    const std::string file = LowerCaseAscii(library);
    if (file.find("sqlite3odbc") != std::string::npos)
        return TOdbcDriverKind::SQLite;
    if (file.find("psqlodbc") != std::string::npos)
        return TOdbcDriverKind::PostgreSQL;
    if (!file.empty())
        return TOdbcDriverKind::Other;
    const std::string lowerName = LowerCaseAscii(name);
    // rfind with position 0 is a prefix test.
    if (lowerName.rfind("sqlite3", 0) == 0)
        return TOdbcDriverKind::SQLite;
    if (lowerName.rfind("postgresql", 0) == 0)
        return TOdbcDriverKind::PostgreSQL;
    return TOdbcDriverKind::Other;
}

TOdbcDriverKind TOdbcUserDataSources::KindOf(const std::string& driverName) {
    // Enumerates the installed drivers again on each call; a name that is not installed gives
    // Other.
    for (const TOdbcDriverInfo& driver : Drivers())
        if (SameName(driver.Name, driverName))
            return driver.Kind;
    return TOdbcDriverKind::Other;
}

std::vector<std::string> TOdbcUserDataSources::Names() {
    std::vector<std::string> names;
    {
        // The scope closes the user-only mode before filtering and sorting, which need no
        // installer.
        TUserConfigMode mode;
        names = ProfileList(nullptr);
    }
    // The [ODBC] section holds the driver manager's own options.
    std::erase_if(names, [](const std::string& name) { return SameName(name, "ODBC"); });
    // Lowercased copies are compared, so "alpha" sorts before "Beta".
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return LowerCaseAscii(a) < LowerCaseAscii(b);
    });
    return names;
}

bool TOdbcUserDataSources::Exists(const std::string& name) {
    const std::vector<std::string> names = Names();
    // Case-insensitive, so "shop" finds a source named "Shop"; the whole list is read again on
    // each call.
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameName(n, name); });
}

std::vector<std::pair<std::string, std::string>> TOdbcUserDataSources::Attributes(const std::string& name) {
    TUserConfigMode mode;
    std::vector<std::pair<std::string, std::string>> attributes;
    // Lists the section's keys first, then looks up each value separately, keeping file order.
    for (const std::string& key : ProfileList(name.c_str()))
        attributes.emplace_back(key, ProfileValue(name, key));
    return attributes;
}

TOdbcDataSourceDef TOdbcUserDataSources::Read(const std::string& name) {
    if (!Exists(name))
        throw EDatabaseError("There is no user data source named \"" + name + "\"");
    const auto attributes = Attributes(name);
    TOdbcDataSourceDef definition;
    definition.Name = name;
    // Fields the file lacks stay empty.
    definition.Driver = ValueOf(attributes, {"Driver"});
    definition.Description = ValueOf(attributes, {"Description"});
    definition.Database = ValueOf(attributes, {"Database"});
    definition.Server = ValueOf(attributes, {"Servername", "Server"});
    definition.Port = ValueOf(attributes, {"Port"});
    // Username is preferred, then UID, then User, matching the aliases that IsManagedKey treats as
    // one value.
    definition.UserName = ValueOf(attributes, {"Username", "UID", "User"});
    return definition;
}

std::string TOdbcUserDataSources::Problem(const TOdbcDataSourceDef& definition) {
    const std::string& name = definition.Name;
    // The checks run in a fixed order and the first message is returned: the name, line breaks,
    // the driver, then the fields for that driver kind.
    if (name.empty())
        return "Enter a name for the data source.";
    // The message lists the characters that SQLValidDSN is relied on to refuse; the length and
    // line-break tests are made here as well.
    if (name.size() > SQL_MAX_DSN_LENGTH || !SQLValidDSN(name.c_str()) || HasLineBreak(name))
        return "The name \"" + name + "\" cannot be used for a data source: it may have up to " +
               std::to_string(SQL_MAX_DSN_LENGTH) + " characters and none of [ ] { } ( ) , ; ? * = ! @ \\";
    for (const std::string* value : {&definition.Driver, &definition.Description, &definition.Database,
                                     &definition.Server, &definition.Port, &definition.UserName})
        if (HasLineBreak(*value))
            return "The values of a data source cannot contain line breaks.";
    if (definition.Driver.empty())
        return "Choose the driver of the data source.";
    // KindOf enumerates the installed drivers, so a driver name that is not installed ends up as
    // Other.
    switch (KindOf(definition.Driver)) {
    case TOdbcDriverKind::SQLite:
        if (definition.Database.empty())
            return "Enter the database file of the data source.";
        return {};
    case TOdbcDriverKind::PostgreSQL: {
        if (definition.Server.empty())
            return "Enter the host of the PostgreSQL server.";
        int port = 0;
        // An empty port is accepted, and Write then uses 5432; "0" or "70000" is refused.
        if (!definition.Port.empty() && (!TryTextToInt(definition.Port, port) || port < 1 || port > 65535))
            return "The port \"" + definition.Port + "\" is not valid: enter a whole number from 1 to 65535.";
        if (definition.Database.empty())
            return "Enter the name of the PostgreSQL database.";
        return {};
    }
    case TOdbcDriverKind::Other:
        break;
    }
    // Other kinds, including unknown driver names, always end here.
    return "Data sources of the driver \"" + definition.Driver + "\" cannot be defined here.";
}

void TOdbcUserDataSources::Write(const TOdbcDataSourceDef& definition, const std::string& previousName) {
    const std::string problem = Problem(definition);
    if (!problem.empty())
        throw EDatabaseError(problem);
    // The kind decides both which keys are written and which of the earlier keys are kept.
    const TOdbcDriverKind kind = KindOf(definition.Driver);
    const std::string& name = definition.Name;

    // What the operator or another tool added to the one being edited stays.
    std::vector<std::pair<std::string, std::string>> kept;
    // Keys are kept only from an existing source that is being edited, and only when its driver is
    // of the same kind, since another driver's extra keys would not apply.
    if (!previousName.empty() && Exists(previousName)) {
        const auto previous = Attributes(previousName);
        if (KindOf(ValueOf(previous, {"Driver"})) == kind)
            for (const auto& attribute : previous)
                if (!IsManagedKey(kind, attribute.first))
                    kept.push_back(attribute);
    }

    // Set after the reads above, whose own TUserConfigMode scopes have already closed, so this one
    // stays in force for every write below.
    TUserConfigMode mode;
    // Replaces a data source of this name with one that has only the driver.
    if (!SQLWriteDSNToIni(name.c_str(), definition.Driver.c_str()))
        RaiseInstallerError("Unable to write the data source " + name);
    if (!definition.Description.empty())
        WriteValue(name, "Description", definition.Description);
    if (kind == TOdbcDriverKind::PostgreSQL) {
        WriteValue(name, "Servername", definition.Server);
        // A PostgreSQL source always gets a Port; an empty one becomes 5432.
        WriteValue(name, "Port", definition.Port.empty() ? std::string("5432") : definition.Port);
        WriteValue(name, "Database", definition.Database);
        if (!definition.UserName.empty())
            WriteValue(name, "Username", definition.UserName);
        WriteValue(name, "CommLog", "0");
        WriteValue(name, "Debug", "0");
    } else {
        WriteValue(name, "Database", definition.Database);
    }
    // Written last, in the edited source's file order; they never overlap the managed keys because
    // IsManagedKey filtered those out.
    for (const auto& [key, value] : kept)
        WriteValue(name, key, value);
    // Removal comes only after the new section is complete, so a failure earlier leaves the old
    // source in place; a change of case alone is not treated as a rename.
    if (!previousName.empty() && !SameName(previousName, name) && !SQLRemoveDSNFromIni(previousName.c_str()))
        RaiseInstallerError("Unable to remove the data source " + previousName);
}

void TOdbcUserDataSources::Remove(const std::string& name) {
    // Checked first, so a missing name gives this message rather than the installer's.
    if (!Exists(name))
        throw EDatabaseError("There is no user data source named \"" + name + "\"");
    TUserConfigMode mode;
    if (!SQLRemoveDSNFromIni(name.c_str()))
        RaiseInstallerError("Unable to remove the data source " + name);
}
