/*
 * Tests a data source definition by connecting to it once, without a stored DSN. The definition is
 * checked first, then a driver connection string is built by the driver's kind, and a throwaway
 * environment and connection handle connect without prompting. On success the DBMS name and
 * version come back as one text; any failure raises EDatabaseError. TProbeHandle ties the
 * connection handle to the scope, so every exit after allocation disconnects it when connected and
 * frees it.
 */
#include "data/odbc/OdbcConnectionProbe.h"

#include "data/odbc/DatabaseError.h"
#include "data/odbc/OdbcConnectionString.h"
#include "data/odbc/OdbcEnvironment.h"
#include "data/odbc/OdbcError.h"

#include <sql.h>
#include <sqlext.h>

#include <filesystem>

namespace {

// A connection handle that is always disconnected and freed.
class TProbeHandle {
public:
    explicit TProbeHandle(SQLHENV environment) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, environment, &m_dbc)))
            throw OdbcErrorFrom(SQL_HANDLE_ENV, environment, "SQLAllocHandle");
    }
    // Disconnects only after SetConnected, since SQLDisconnect on a handle that never connected
    // would only report an error; the free runs either way.
    ~TProbeHandle() {
        if (m_connected)
            SQLDisconnect(m_dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
    }
    TProbeHandle(const TProbeHandle&) = delete;
    TProbeHandle& operator=(const TProbeHandle&) = delete;

    SQLHDBC Handle() const { return m_dbc; }
    void SetConnected() { m_connected = true; }

    // Returns empty text when SQLGetInfo fails; the zeroed buffer keeps the result terminated, and
    // a longer value comes back cut to 255 bytes.
    std::string Info(SQLUSMALLINT type) const {
        char buffer[256] = {0};
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetInfo(m_dbc, type, buffer, sizeof buffer, &length)))
            return {};
        return buffer;
    }

private:
    SQLHDBC m_dbc = SQL_NULL_HDBC;
    bool m_connected = false;
};

} // namespace

std::string TOdbcConnectionProbe::ConnectionString(const TOdbcDataSourceDef& definition,
                                                   const std::string& password) {
    // The driver name goes in braces; an Other driver gets nothing more, so everything else must
    // come from the driver's own defaults.
    std::string text = "Driver={" + definition.Driver + "};";
    switch (TOdbcUserDataSources::KindOf(definition.Driver)) {
    case TOdbcDriverKind::SQLite:
        // A test must not leave a new empty database behind.
        text += OdbcConnectionAttribute("Database", definition.Database) + "NoCreat=1;";
        break;
    case TOdbcDriverKind::PostgreSQL:
        // An empty port falls back to 5432, PostgreSQL's default; the driver's communication and
        // debug logs are switched off.
        text +=
            OdbcConnectionAttribute("Servername", definition.Server) +
            OdbcConnectionAttribute("Port", definition.Port.empty() ? std::string("5432") : definition.Port) +
            OdbcConnectionAttribute("Database", definition.Database) +
            OdbcConnectionAttribute("Username", definition.UserName) +
            OdbcConnectionAttribute("Password", password) + "CommLog=0;Debug=0;";
        break;
    case TOdbcDriverKind::Other:
        break;
    }
    return text;
}

std::string TOdbcConnectionProbe::Test(const TOdbcDataSourceDef& definition, const std::string& password,
                                       int loginTimeoutSeconds) {
    // Problem is given a copy with a placeholder name, so an unnamed definition is judged only on
    // the values that connecting uses.
    TOdbcDataSourceDef named = definition;
    if (named.Name.empty())
        named.Name = "Test"; // a name is not needed to try the values
    const std::string problem = TOdbcUserDataSources::Problem(named);
    if (!problem.empty())
        throw EDatabaseError(problem);
    // The driver would only say "connect failed".
    std::error_code error;
    if (TOdbcUserDataSources::KindOf(definition.Driver) == TOdbcDriverKind::SQLite &&
        !std::filesystem::exists(definition.Database, error))
        throw EDatabaseError("The database file \"" + definition.Database + "\" does not exist.");

    TOdbcEnvironment environment;
    TProbeHandle connection(environment.Handle());
    // Set before connecting because it bounds SQLDriverConnect; its result is not checked, so a
    // driver that rejects it still connects.
    SQLSetConnectAttr(connection.Handle(), SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(loginTimeoutSeconds)), 0);
    std::string text = ConnectionString(definition, password);
    SQLCHAR completed[1024];
    SQLSMALLINT completedLength = 0;
    const SQLRETURN rc =
        SQLDriverConnect(connection.Handle(), nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                         completed, sizeof completed, &completedLength, SQL_DRIVER_NOPROMPT);
    // The diagnostic is read from the connection handle, where SQLDriverConnect records it; the
    // handle is then freed without a disconnect.
    if (!SQL_SUCCEEDED(rc))
        throw OdbcErrorFrom(SQL_HANDLE_DBC, connection.Handle(), "SQLDriverConnect");
    connection.SetConnected();
    const std::string name = connection.Info(SQL_DBMS_NAME);
    const std::string version = connection.Info(SQL_DBMS_VER);
    // A name N and a version V give "N V"; an unavailable version leaves the name alone.
    return version.empty() ? name : name + " " + version;
}
