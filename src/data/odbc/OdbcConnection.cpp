/*
 * Wraps one ODBC connection handle. It opens by data source name, or by connection string when
 * PostgreSQL driver options apply, reads driver facts, and keeps a cache of prepared statements
 * that leases hand out and take back. A transaction either turns autocommit off or, on SQLite,
 * issues BEGIN IMMEDIATE; Commit and Rollback end whichever kind was begun. Failures are noted, so
 * a lost connection is marked, and statements on tables whose shape changed are dropped from the
 * cache. Live statement handles sit behind their own lock so that another thread can cancel them.
 */
#include "data/odbc/OdbcConnection.h"

#include "base/Zel_EventLogger.h"
#include "base/Zel_Lib.h"
#include "data/odbc/OdbcConnectionString.h"
#include "data/odbc/OdbcEnvironment.h"
#include "data/odbc/OdbcError.h"

#include <odbcinst.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

namespace {

// When more statements than this are returned, Return drops the least recently returned one.
constexpr size_t kStatementCacheSize = 32;

// ODBC's narrow API takes a non-const SQLCHAR*; these arguments are input strings.
SQLCHAR* Chars(const std::string& text) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

// The SQLite driver describes DECIMAL(p,s) columns as VARCHAR; they hold
// fixed-point numbers, so describe them as such, with their precision and scale.
void FixFixedPointType(TOdbcColumn& column) {
    // Only character types are reclassified; a column the driver already described as numeric
    // keeps its description.
    if (column.SqlType != SQL_VARCHAR && column.SqlType != SQL_CHAR && column.SqlType != SQL_WVARCHAR)
        return;
    std::string name = LowerCaseAscii(column.TypeName);
    // rfind at position 0 is a prefix test, so "decimal(10,2)" and "numeric" both match.
    if (name.rfind("decimal", 0) != 0 && name.rfind("numeric", 0) != 0)
        return;
    column.SqlType = SQL_DECIMAL;
    int precision = 0;
    int scale = 0;
    size_t open = name.find('(');
    // "decimal(10,2)" gives precision 10 and scale 2. "decimal(8)" reads only 8, and the scale
    // stays 0. With no parenthesis, or no number read, the defaults are 15 and 0.
    if (open != std::string::npos && std::sscanf(name.c_str() + open, "(%d,%d", &precision, &scale) >= 1) {
        column.Size = static_cast<SQLULEN>(precision);
        column.DecimalDigits = static_cast<SQLSMALLINT>(scale);
    } else {
        column.Size = 15;
        column.DecimalDigits = 0;
    }
}

} // namespace

TOdbcStatementLease::TOdbcStatementLease(TOdbcConnection& connection,
                                         std::unique_ptr<TOdbcStatement> statement)
    : m_connection(connection), m_statement(std::move(statement)) {}

// Only a lease that holds a statement gives it back to the connection's cache.
TOdbcStatementLease::~TOdbcStatementLease() {
    if (m_statement)
        m_connection.Return(std::move(m_statement));
}

TOdbcConnection::TOdbcConnection(std::shared_ptr<TOdbcEnvironment> environment)
    : m_environment(std::move(environment)) {}

TOdbcConnection::~TOdbcConnection() {
    Close();
}

// The failure is noted before it is thrown, so a lost connection or a stale cache is recorded even
// if the caller catches the error.
void TOdbcConnection::Fail(SQLRETURN, const char* what) {
    EDatabaseError error = OdbcErrorFrom(SQL_HANDLE_DBC, m_dbc, what);
    NoteFailure(error);
    throw error;
}

void TOdbcConnection::Open(const std::string& dsn, const std::string& user, const std::string& password) {
    // Reopening closes any previous handle first, which rolls back an open transaction.
    Close();
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, m_environment->Handle(), &m_dbc);
    if (!SQL_SUCCEEDED(rc))
        throw OdbcErrorFrom(SQL_HANDLE_ENV, m_environment->Handle(), "SQLAllocHandle");
    // A server that takes the connection and never answers must not hold the
    // one thread that serves every handheld.
    SQLSetConnectAttr(m_dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(5)), 0);
    const char* connect = "SQLConnect";
    if (const std::string options = PostgresDriverOptions(dsn); !options.empty()) {
        // The same connection with settings of our own added; the data
        // source's entries supply everything else, and no dialog is shown.
        std::string text = OdbcConnectionAttribute("DSN", dsn);
        if (!user.empty())
            text += OdbcConnectionAttribute("UID", user);
        if (!password.empty())
            text += OdbcConnectionAttribute("PWD", password);
        text += options;
        connect = "SQLDriverConnect";
        rc = SQLDriverConnect(m_dbc, nullptr, Chars(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    } else {
        // SQLConnect never shows a dialog: what the definition holds is all that is sent.
        rc = SQLConnect(m_dbc, Chars(dsn), SQL_NTS, user.empty() ? nullptr : Chars(user), SQL_NTS,
                        password.empty() ? nullptr : Chars(password), SQL_NTS);
    }
    // The diagnostics are read before the handle that carries them is freed.
    if (!SQL_SUCCEEDED(rc)) {
        EDatabaseError error = OdbcErrorFrom(SQL_HANDLE_DBC, m_dbc, connect);
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
        m_dbc = SQL_NULL_HDBC;
        throw error;
    }
    m_open = true;
    m_lost = false;
    m_dsn = dsn;
    // -1 means not yet known, so NullsSortLow probes again on the new connection.
    m_nullsSortLow = -1;
    try {
        ReadInfo();
        ApplyLockWaitDefault();
    } catch (...) {
        Close();
        throw;
    }
}

void TOdbcConnection::Close() {
    // The cached statements are freed before the connection handle they were allocated on.
    m_cache.clear();
    if (m_dbc != SQL_NULL_HDBC) {
        if (m_open) {
            if (m_inTransaction)
                SQLEndTran(SQL_HANDLE_DBC, m_dbc, SQL_ROLLBACK);
            SQLDisconnect(m_dbc);
        }
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
    }
    m_dbc = SQL_NULL_HDBC;
    m_open = false;
    m_inTransaction = false;
    m_explicitTransaction = false;
}

std::string TOdbcConnection::InfoString(SQLUSMALLINT type) {
    char buffer[256] = {0};
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetInfo(m_dbc, type, buffer, sizeof buffer, &length);
    if (!SQL_SUCCEEDED(rc))
        Fail(rc, "SQLGetInfo");
    return buffer;
}

void TOdbcConnection::ReadInfo() {
    m_dbmsName = InfoString(SQL_DBMS_NAME);
    m_quote = InfoString(SQL_IDENTIFIER_QUOTE_CHAR);
    // A driver that does not support quoted identifiers reports a single blank.
    if (m_quote == " ")
        m_quote.clear(); // the driver does not quote identifiers
    m_rowsPerFetch = ChooseRowsPerFetch();
}

// ZEL_ROWS_PER_FETCH=500 asks for 500 rows. "abc" or "-1" is logged and ignored, and 1000000 is
// capped at 100000. The driver can cut the request further: the result is 0 without SQLGetData on
// bound columns in any order, and at most 1 without block support or positioning.
SQLULEN TOdbcConnection::ChooseRowsPerFetch() {
    SQLULEN wanted = ZEL_DEFAULT_ROWS_PER_FETCH;
    if (const char* text = std::getenv("ZEL_ROWS_PER_FETCH"); text && *text) {
        char* end = nullptr;
        const long long number = std::strtoll(text, &end, 10);
        if (*end == '\0' && number >= 0)
            wanted = static_cast<SQLULEN>(std::min(number, 100000LL));
        else
            LogError(std::string("Ignoring ZEL_ROWS_PER_FETCH=") + text +
                     ": not a whole number of 0 or more");
    }
    SQLUINTEGER getData = 0;
    // A driver that cannot answer this question gets 0.
    if (!SQL_SUCCEEDED(SQLGetInfo(m_dbc, SQL_GETDATA_EXTENSIONS, &getData, sizeof getData, nullptr)))
        return 0;
    // A value longer than its buffer is read with SQLGetData on a bound
    // column, of a row within the rowset when it holds more than one.
    if (!(getData & SQL_GD_BOUND) || !(getData & SQL_GD_ANY_ORDER))
        return 0;
    SQLUINTEGER positioning = 0;
    if (!(getData & SQL_GD_BLOCK) ||
        !SQL_SUCCEEDED(SQLGetInfo(m_dbc, SQL_POS_OPERATIONS, &positioning, sizeof positioning, nullptr)) ||
        !(positioning & SQL_POS_POSITION))
        return std::min<SQLULEN>(wanted, 1);
    return wanted;
}

// PostgreSQL is asked for max_connections; other drivers report SQL_MAX_DRIVER_CONNECTIONS. A
// value that cannot be read gives 0.
int TOdbcConnection::ServerConnectionLimit() {
    if (IsPostgreSQL()) {
        TOdbcStatement show(*this);
        show.ExecDirect("SHOW max_connections");
        return show.Fetch() ? std::atoi(show.GetText(1).c_str()) : 0;
    }
    SQLUSMALLINT most = 0;
    if (SQL_SUCCEEDED(SQLGetInfo(m_dbc, SQL_MAX_DRIVER_CONNECTIONS, &most, sizeof most, nullptr)))
        return most;
    return 0;
}

void TOdbcConnection::ApplyLockWaitDefault() {
    if (IsPostgreSQL()) {
        TOdbcStatement show(*this);
        show.ExecDirect("SHOW lock_timeout");
        std::string current = show.Fetch() ? show.GetText(1) : std::string();
        // Only "0", PostgreSQL's wait-forever setting, is replaced; any other lock_timeout the
        // server or role set is kept.
        if (current == "0") {
            TOdbcStatement set(*this);
            set.ExecDirect("SET lock_timeout = " + std::to_string(ZEL_DEFAULT_LOCK_WAIT_MS));
        }
    } else if (IsSQLite()) {
        char timeout[64] = {0};
        // A Timeout entry in the data source's odbc.ini section is left to the driver;
        // busy_timeout is set only when there is none.
        SQLGetPrivateProfileString(m_dsn.c_str(), "Timeout", "", timeout, sizeof timeout, "odbc.ini");
        if (timeout[0] == '\0') {
            TOdbcStatement set(*this);
            set.ExecDirect("PRAGMA busy_timeout = " + std::to_string(ZEL_DEFAULT_LOCK_WAIT_MS));
        }
        // LIKE compares case-sensitively, as "=" does and as on other DBMSs.
        TOdbcStatement like(*this);
        like.ExecDirect("PRAGMA case_sensitive_like = ON");
    }
}

bool TOdbcConnection::IsPostgreSQL() const {
    // Both tests look for a substring of the DBMS name, in any ASCII case.
    return LowerCaseAscii(m_dbmsName).find("postgres") != std::string::npos;
}

bool TOdbcConnection::IsSQLite() const {
    return LowerCaseAscii(m_dbmsName).find("sqlite") != std::string::npos;
}

bool TOdbcConnection::NullsSortLow() {
    if (m_nullsSortLow < 0) {
        // Each DBMS has its own default: asking beats a list of names.
        TOdbcStatement probe(*this);
        // NULL comes first in the union. Whether it is still first after an ascending ORDER BY
        // shows whether this DBMS sorts NULLs low. The answer is kept until the next Open.
        probe.ExecDirect("SELECT x FROM (SELECT NULL AS x UNION ALL SELECT 1 AS x) t ORDER BY x");
        bool isNull = false;
        if (!probe.Fetch())
            throw EDatabaseError("NULL ordering probe returned no row");
        probe.GetText(1, &isNull);
        m_nullsSortLow = isNull ? 1 : 0;
    }
    return m_nullsSortLow == 1;
}

bool TOdbcConnection::HasLimitOffset() const {
    std::string name = LowerCaseAscii(m_dbmsName);
    // A substring match against these names decides LIMIT/OFFSET support; any other DBMS gets
    // false.
    for (const char* dbms : {"postgres", "sqlite", "mysql", "mariadb", "h2", "hsql", "duckdb"})
        if (name.find(dbms) != std::string::npos)
            return true;
    return false;
}

std::string TOdbcConnection::QuoteIdentifier(const std::string& name) const {
    // Without a quote character the name goes into SQL as it is.
    if (m_quote.empty())
        return name;
    std::string quoted;
    quoted.reserve(name.size() + 2 * m_quote.size());
    quoted = m_quote;
    // With the quote character ", the name a"b becomes "a""b": doubling the quote keeps it one
    // identifier.
    if (m_quote.size() == 1) {
        for (char c : name) {
            quoted += c;
            if (c == m_quote[0])
                quoted += c;
        }
    } else {
        // A quote of several characters never equals one character: nothing to double.
        quoted += name;
    }
    quoted += m_quote;
    return quoted;
}

std::vector<std::string> TOdbcConnection::TableNames() {
    TOdbcStatement statement(*this);
    // Null catalog, schema and table arguments list every table and view.
    statement.Check(
        SQLTables(statement.Handle(), nullptr, 0, nullptr, 0, nullptr, 0, Chars("TABLE,VIEW"), SQL_NTS),
        "SQLTables");
    std::vector<std::string> names;
    while (statement.Fetch()) {
        std::string schema = LowerCaseAscii(statement.GetText(2));
        std::string name = statement.GetText(3);
        // PostgreSQL's system schemas and SQLite's internal tables are skipped.
        if (schema == "pg_catalog" || schema == "information_schema" ||
            LowerCaseAscii(name).rfind("sqlite_", 0) == 0)
            continue;
        names.push_back(name);
    }
    return names;
}

std::string TOdbcConnection::CatalogTableName(const std::string& table) {
    const std::vector<std::string> names = TableNames();
    // An exact match wins; otherwise the first name equal in any ASCII case; otherwise the name as
    // given.
    if (std::find(names.begin(), names.end(), table) != names.end())
        return table;
    const std::string wanted = LowerCaseAscii(table);
    for (const std::string& name : names)
        if (LowerCaseAscii(name) == wanted)
            return name;
    return table;
}

std::vector<TOdbcColumn> TOdbcConnection::Columns(const std::string& table) {
    TOdbcStatement statement(*this);
    // WHERE 1=0 returns no rows but still describes every column.
    statement.ExecDirect("SELECT * FROM " + QuoteIdentifier(table) + " WHERE 1=0");
    int count = statement.ColumnCount();
    std::vector<TOdbcColumn> columns;
    for (int i = 1; i <= count; ++i) {
        SQLCHAR name[512] = {0};
        SQLSMALLINT nameLength = 0;
        TOdbcColumn column;
        SQLSMALLINT nullable = SQL_NULLABLE_UNKNOWN;
        statement.Check(SQLDescribeCol(statement.Handle(), static_cast<SQLUSMALLINT>(i), name, sizeof name,
                                       &nameLength, &column.SqlType, &column.Size, &column.DecimalDigits,
                                       &nullable),
                        "SQLDescribeCol");
        column.Name = reinterpret_cast<char*>(name);
        // Unknown nullability counts as nullable.
        column.Nullable = nullable != SQL_NO_NULLS;
        char typeName[128] = {0};
        SQLSMALLINT typeNameLength = 0;
        if (SQL_SUCCEEDED(SQLColAttribute(statement.Handle(), static_cast<SQLUSMALLINT>(i),
                                          SQL_DESC_TYPE_NAME, typeName, sizeof typeName, &typeNameLength,
                                          nullptr)))
            column.TypeName = typeName;
        SQLLEN autoUnique = SQL_FALSE;
        if (SQL_SUCCEEDED(SQLColAttribute(statement.Handle(), static_cast<SQLUSMALLINT>(i),
                                          SQL_DESC_AUTO_UNIQUE_VALUE, nullptr, 0, nullptr, &autoUnique)))
            column.AutoIncrement = autoUnique == SQL_TRUE;
        columns.push_back(column);
    }
    statement.Reset();
    // The SQLite driver names a column without a declared type "varchar" and
    // drops a declared type's size; the declared type tells how SQLite
    // converts what is stored (its affinity), so take it from the table.
    if (IsSQLite()) {
        TOdbcStatement info(*this);
        info.ExecDirect("PRAGMA table_info(" + QuoteIdentifier(table) + ")");
        std::map<std::string, std::string> declared;
        while (info.Fetch())
            declared[info.GetText(2)] = info.GetText(3);
        for (TOdbcColumn& column : columns)
            if (auto it = declared.find(column.Name); it != declared.end())
                column.TypeName = it->second;
    }
    for (TOdbcColumn& column : columns)
        FixFixedPointType(column);
    // Precision and scale the description left out come from the catalog.
    for (TOdbcColumn& column : columns) {
        // The first DECIMAL column whose type lacks a precision triggers a single catalog query,
        // which fixes every such column; the loop then breaks. If SQLColumns fails, the columns
        // keep the defaults 15 and 0.
        if (column.SqlType != SQL_DECIMAL || column.TypeName.find('(') != std::string::npos)
            continue;
        TOdbcStatement catalog(*this);
        if (!SQL_SUCCEEDED(
                SQLColumns(catalog.Handle(), nullptr, 0, nullptr, 0, Chars(table), SQL_NTS, nullptr, 0)))
            break;
        std::map<std::string, std::string> typeNames;
        while (catalog.Fetch())
            typeNames[LowerCaseAscii(catalog.GetText(4))] = catalog.GetText(6);
        for (TOdbcColumn& fixed : columns) {
            auto it = typeNames.find(LowerCaseAscii(fixed.Name));
            if (fixed.SqlType == SQL_DECIMAL && it != typeNames.end() &&
                it->second.find('(') != std::string::npos) {
                fixed.TypeName = it->second;
                // Setting the type back to VARCHAR lets FixFixedPointType parse the catalog's type
                // name, with its precision and scale.
                fixed.SqlType = SQL_VARCHAR;
                FixFixedPointType(fixed);
            }
        }
        break;
    }
    return columns;
}

std::vector<std::string> TOdbcConnection::PrimaryKey(const std::string& table) {
    TOdbcStatement statement(*this);
    SQLRETURN rc = SQLPrimaryKeys(statement.Handle(), nullptr, 0, nullptr, 0, Chars(table), SQL_NTS);
    if (!SQL_SUCCEEDED(rc))
        return {}; // not every driver offers it; the caller falls back
    // KEY_SEQ gives each column's place in a composite key. The map orders the columns by it,
    // whatever order the rows arrive in; for a repeated sequence number, emplace keeps the first.
    std::map<int, std::string> bySequence;
    while (statement.Fetch()) {
        std::string column = statement.GetText(4);
        int sequence = std::atoi(statement.GetText(5).c_str());
        bySequence.emplace(sequence, column);
    }
    std::vector<std::string> key;
    for (auto& entry : bySequence)
        key.push_back(entry.second);
    return key;
}

std::vector<std::string> TOdbcConnection::BestRowIdentifier(const std::string& table) {
    TOdbcStatement statement(*this);
    // SQL_SCOPE_CURROW asks for columns that identify the row while positioned on it; SQL_NULLABLE
    // admits nullable columns.
    SQLRETURN rc = SQLSpecialColumns(statement.Handle(), SQL_BEST_ROWID, nullptr, 0, nullptr, 0, Chars(table),
                                     SQL_NTS, SQL_SCOPE_CURROW, SQL_NULLABLE);
    if (!SQL_SUCCEEDED(rc))
        return {};
    std::vector<std::string> columns;
    while (statement.Fetch()) {
        std::string column = statement.GetText(2);
        // Column 8 is PSEUDO_COLUMN. Pseudo-columns and empty names are skipped, so only named
        // columns of the table come back.
        bool pseudo = std::atoi(statement.GetText(8).c_str()) == SQL_PC_PSEUDO;
        if (!pseudo && !column.empty())
            columns.push_back(column);
    }
    return columns;
}

// A cached statement with the same text is taken out of the cache, so no two leases hold it at
// once. The search is linear over at most 32 entries.
TOdbcStatementLease TOdbcConnection::Prepare(const std::string& sql) {
    for (auto it = m_cache.begin(); it != m_cache.end(); ++it) {
        if ((*it)->Sql() == sql) {
            std::unique_ptr<TOdbcStatement> statement = std::move(*it);
            m_cache.erase(it);
            return TOdbcStatementLease(*this, std::move(statement));
        }
    }
    auto statement = std::make_unique<TOdbcStatement>(*this);
    statement->Prepare(sql);
    return TOdbcStatementLease(*this, std::move(statement));
}

void TOdbcConnection::Return(std::unique_ptr<TOdbcStatement> statement) {
    // A failed statement may be one the server no longer accepts (a plan
    // whose result type changed): prepare it afresh next time.
    if (!IsOpen())
        return;
    if (statement->Failed()) {
        // The table may have changed since it was last opened, and back
        // again before it is opened next: the shape then noted proves
        // nothing about the statements prepared meanwhile.
        for (auto& [table, doubted] : m_doubted)
            if (statement->Sql().find(table) != std::string::npos)
                doubted = true;
        return;
    }
    // Newest entries go to the front, so pop_back drops the one returned longest ago.
    statement->Reset();
    m_cache.push_front(std::move(statement));
    if (m_cache.size() > kStatementCacheSize)
        m_cache.pop_back();
}

void TOdbcConnection::ForgetStatements(const std::string& text) {
    // The match is by substring: any statement whose text contains the given text is dropped.
    m_cache.remove_if([&text](const std::unique_ptr<TOdbcStatement>& statement) {
        return statement->Sql().find(text) != std::string::npos;
    });
}

void TOdbcConnection::Register(SQLHSTMT statement) {
    // m_live has its own lock because CancelStatements may run on another thread while statements
    // register and unregister.
    std::lock_guard lock(m_liveLock);
    m_live.push_back(statement);
}

void TOdbcConnection::Unregister(SQLHSTMT statement) {
    std::lock_guard lock(m_liveLock);
    m_live.erase(std::remove(m_live.begin(), m_live.end(), statement), m_live.end());
}

void TOdbcConnection::CancelStatements() {
    std::lock_guard lock(m_liveLock);
    for (SQLHSTMT statement : m_live)
        SQLCancel(statement);
}

void TOdbcConnection::RefuseStatements() {
    // The flag is set before cancelling, so CheckAccepted also raises for statements that start
    // after the cancel.
    m_refused.store(true);
    CancelStatements();
}

EDatabaseError TOdbcConnection::TimeoutError() const {
    // SQLite's driver ignores the timeout; the watchdog's cancel ends its
    // statement with this.
    if (IsSQLite())
        return EDatabaseError("interrupted (9) (SQLSTATE HY000)", "HY000", 9);
    return EDatabaseError("Timeout expired (SQLSTATE HYT00)", "HYT00");
}

void TOdbcConnection::CheckAccepted() const {
    // During a rollback the refusal is not raised, so a refused job can still release its locks.
    if (m_refused.load() && !m_rollingBack)
        throw TimeoutError();
}

void TOdbcConnection::NoteTableShape(const std::string& quotedTable, const std::string& columns) {
    // exchange reads and clears the doubt in one step, and creates the entry on a table's first
    // sight.
    bool drop = std::exchange(m_doubted[quotedTable], false);
    if (OnTableShape) {
        drop = OnTableShape(quotedTable, columns) || drop;
    } else {
        // Without a handler, a table's first shape is only recorded. A later, different shape (for
        // example "a,b" then "a,b,c") drops the statements.
        auto [known, first] = m_shapes.try_emplace(quotedTable, columns);
        drop = drop || (!first && known->second != columns);
        known->second = columns;
    }
    if (drop)
        ForgetStatements(quotedTable);
}

void TOdbcConnection::BeginTransaction() {
    // With autocommit off, every statement joins one transaction until Commit or Rollback, which
    // turn autocommit back on.
    SQLRETURN rc =
        SQLSetConnectAttr(m_dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    if (!SQL_SUCCEEDED(rc))
        Fail(rc, "SQLSetConnectAttr");
    m_inTransaction = true;
}

void TOdbcConnection::BeginWriteTransaction() {
    if (!IsSQLite()) {
        BeginTransaction();
        return;
    }
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so a competing writer is met at the start
    // of the transaction rather than partway through.
    TOdbcStatement begin(*this);
    begin.ExecDirect("BEGIN IMMEDIATE");
    m_inTransaction = true;
    m_explicitTransaction = true;
}

void TOdbcConnection::Commit() {
    // A failed COMMIT is rolled back and its error rethrown, leaving no transaction open.
    if (m_explicitTransaction) {
        try {
            TOdbcStatement commit(*this);
            commit.ExecDirect("COMMIT");
        } catch (...) {
            Rollback();
            throw;
        }
        m_inTransaction = false;
        m_explicitTransaction = false;
        return;
    }
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, m_dbc, SQL_COMMIT);
    // The error is read before Rollback, whose own calls would replace the handle's diagnostics.
    if (!SQL_SUCCEEDED(rc)) {
        EDatabaseError error = OdbcErrorFrom(SQL_HANDLE_DBC, m_dbc, "SQLEndTran");
        NoteFailure(error);
        Rollback();
        throw error;
    }
    m_inTransaction = false;
    SQLSetConnectAttr(m_dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
}

void TOdbcConnection::Rollback() noexcept {
    // The flag is cleared first, so a rollback that fails is not attempted again.
    if (!m_inTransaction)
        return;
    m_inTransaction = false;
    if (m_dbc == SQL_NULL_HDBC || !m_open)
        return;
    // Open cursors of cached statements would keep SQLite's locks.
    for (auto& statement : m_cache)
        SQLFreeStmt(statement->Handle(), SQL_CLOSE);
    if (std::exchange(m_explicitTransaction, false)) {
        // A job whose time is up still lets go of its locks.
        m_rollingBack = true;
        try {
            TOdbcStatement rollback(*this);
            rollback.ExecDirect("ROLLBACK");
        } catch (...) {
            // SQLite may have rolled back by itself already.
        }
        m_rollingBack = false;
        return;
    }
    // Results are ignored here because Rollback is noexcept.
    SQLEndTran(SQL_HANDLE_DBC, m_dbc, SQL_ROLLBACK);
    SQLSetConnectAttr(m_dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
}

void TOdbcConnection::NoteFailure(const EDatabaseError& error) {
    // Failures on a closed connection, or on one already marked lost, change nothing.
    if (!m_open || m_lost)
        return;
    // PostgreSQL refuses a prepared statement whose result type changed
    // (ALTER COLUMN ... TYPE) with this state: the other cached statements
    // may have met the same change, so they are all prepared afresh.
    if (error.SQLState() == "0A000")
        m_cache.clear();
    // A connection-lost SQLSTATE marks the connection lost at once; otherwise the driver is asked
    // whether the connection is dead.
    if (IsConnectionLostState(error.SQLState())) {
        m_lost = true;
        return;
    }
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (SQL_SUCCEEDED(SQLGetConnectAttr(m_dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
        dead == SQL_CD_TRUE)
        m_lost = true;
}
