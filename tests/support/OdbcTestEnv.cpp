/*
 * Sets up a private ODBC setup for gtest programs: a temporary folder holding its own odbc.ini and
 * odbcinst.ini, with one data source for an SQLite file and one for a local PostgreSQL server
 * started only when first needed. OdbcTestEnv is registered once as a global gtest environment.
 * SetUp makes the folder, picks a port and writes the ini files before any ODBC call. ExecSql and
 * QuerySql go through Prepare, which starts PostgreSQL on demand (building its data folder from a
 * shared template), and then open a short-lived OdbcTestConnection per call. TearDown stops the
 * server and deletes the folder.
 */
#include "support/OdbcTestEnv.h"
#include "support/TestHandheld.h"

#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The one registered environment; Register sets it and Get reads it, so Get throws if Register was
// never called.
OdbcTestEnv* g_env = nullptr;

// Gathers the handle's diagnostic records as one "SQLSTATE message" line each, reading record
// numbers from 1 until SQLGetDiagRec stops returning SQL_SUCCESS (SQL_NO_DATA past the last one);
// empty when there are none.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    std::string text;
    // Five SQLSTATE characters plus the terminator.
    SQLCHAR state[6];
    SQLCHAR message[1024];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    for (SQLSMALLINT i = 1;
         SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &length) == SQL_SUCCESS; ++i)
        text += std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(message) + "\n";
    return text;
}

// Passes success, success with info and SQL_NO_DATA, so callers handle end of data themselves; any
// other result throws with the handle's diagnostics.
void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const std::string& what) {
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
        throw std::runtime_error("test ODBC: " + what + ": " + Diagnostics(type, handle));
}

// Runs a program with its output appended to logFile; kills it after timeoutMs.
int RunProgram(const std::vector<std::string>& args, const std::string& logFile, int timeoutMs) {
    // The child sends stdout and stderr into the log in append mode, so several tools can share
    // one log; if the open fails it keeps the parent's outputs. A failed execvp exits 127, which
    // the caller sees as a nonzero code.
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("test env: fork failed");
    if (pid == 0) {
        int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // Polls with WNOHANG every 20 ms instead of blocking, so the deadline can be enforced; on
    // timeout the child is killed and reaped so no zombie stays, and -1 is returned. A child ended
    // by a signal also gives -1.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing file leaves the stream failed and gives an empty string.
std::string ReadFile(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Picks the highest-numbered folder under /usr/lib/postgresql that has bin/initdb; with folders 14
// and 16 both qualifying, it returns ".../16/bin". atoi gives 0 for non-numeric names. The
// error_code keeps a missing folder from throwing, and an empty result is checked in
// InitPostgresData.
std::string FindPgBin() {
    std::string best;
    int bestVersion = -1;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        int version = std::atoi(entry.path().filename().c_str());
        if (version > bestVersion && fs::exists(entry.path() / "bin" / "initdb")) {
            bestVersion = version;
            best = (entry.path() / "bin").string();
        }
    }
    return best;
}

bool IsRoot() {
    return ::geteuid() == 0;
}

// Only acts when running as root, when the server tools run as the postgres user through runuser
// and must own these folders. Throws if that user is missing or chown fails.
void ChownToPostgres(const std::string& path) {
    if (!IsRoot())
        return;
    passwd* pw = ::getpwnam("postgres");
    if (!pw || ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        throw std::runtime_error("test env: cannot give " + path + " to the postgres user");
}

} // namespace

std::string TestDriverName(TestDriver driver) {
    return driver == TestDriver::SQLite ? "SQLite" : "PostgreSQL";
}

// ---------------------------------------------------------------------------

struct OdbcTestConnection::Handles {
    // Both start null; the destructor frees the connection before the environment it was allocated
    // from.
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
};

// The ODBC 3 version is set on the environment before the connection handle is allocated from it.
// The DSN is used without user or password, which come from odbc.ini. On failure the diagnostics
// are read before the handles are freed, and the frees are done by hand because the destructor
// does not run when a constructor throws.
OdbcTestConnection::OdbcTestConnection(const std::string& dsn) : m_h(std::make_unique<Handles>()) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_h->env);
    SQLSetEnvAttr(m_h->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, m_h->env, &m_h->dbc);
    SQLRETURN rc = SQLConnect(m_h->dbc, reinterpret_cast<SQLCHAR*>(const_cast<char*>(dsn.c_str())), SQL_NTS,
                              nullptr, 0, nullptr, 0);
    if (!SQL_SUCCEEDED(rc)) {
        std::string text = Diagnostics(SQL_HANDLE_DBC, m_h->dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_h->dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, m_h->env);
        throw std::runtime_error("test ODBC: connect " + dsn + ": " + text);
    }
}

// Rolls back whatever transaction is open first, so a test that turned autocommit off and never
// committed leaves no changes, and SQLDisconnect is not faced with an open transaction.
OdbcTestConnection::~OdbcTestConnection() {
    SQLEndTran(SQL_HANDLE_DBC, m_h->dbc, SQL_ROLLBACK);
    SQLDisconnect(m_h->dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, m_h->dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, m_h->env);
}

// Each call uses a fresh statement handle. SQL_NO_DATA, as from an UPDATE or DELETE matching no
// rows, counts as success. Diagnostics are read before the handle is freed, then thrown.
void OdbcTestConnection::Exec(const std::string& sql) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, m_h->dbc, &stmt);
    SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    std::string text =
        SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA ? std::string() : Diagnostics(SQL_HANDLE_STMT, stmt);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    if (!text.empty())
        throw std::runtime_error("test ODBC: " + sql + ": " + text);
}

// Returns every row as text, fetching each column as SQL_C_CHAR through a 4096-byte buffer; SQL
// NULL becomes "<null>". The statement handle is freed on both the normal and the throwing path.
std::vector<std::vector<std::string>> OdbcTestConnection::Query(const std::string& sql) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, m_h->dbc, &stmt);
    std::vector<std::vector<std::string>> rows;
    try {
        Check(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS),
              SQL_HANDLE_STMT, stmt, sql);
        SQLSMALLINT columns = 0;
        SQLNumResultCols(stmt, &columns);
        while (true) {
            SQLRETURN rc = SQLFetch(stmt);
            // Tested before Check, since Check would also let SQL_NO_DATA through and the loop
            // would never end.
            if (rc == SQL_NO_DATA)
                break;
            Check(rc, SQL_HANDLE_STMT, stmt, sql);
            std::vector<std::string>& row = rows.emplace_back();
            for (SQLUSMALLINT c = 1; c <= columns; ++c) {
                char buffer[4096];
                SQLLEN indicator = 0;
                Check(SQLGetData(stmt, c, SQL_C_CHAR, buffer, sizeof buffer, &indicator), SQL_HANDLE_STMT,
                      stmt, sql);
                row.push_back(indicator == SQL_NULL_DATA ? std::string("<null>") : std::string(buffer));
            }
        }
    } catch (...) {
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        throw;
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return rows;
}

// First column of the first row; throws when the query gives no rows or no columns.
std::string OdbcTestConnection::Scalar(const std::string& sql) {
    auto rows = Query(sql);
    if (rows.empty() || rows[0].empty())
        throw std::runtime_error("test ODBC: no value from " + sql);
    return rows[0][0];
}

// With autocommit off, changes wait for Commit or Rollback, or are rolled back by the destructor.
void OdbcTestConnection::SetAutocommit(bool on) {
    Check(SQLSetConnectAttr(m_h->dbc, SQL_ATTR_AUTOCOMMIT,
                            reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
          SQL_HANDLE_DBC, m_h->dbc, "autocommit");
}

void OdbcTestConnection::Commit() {
    Check(SQLEndTran(SQL_HANDLE_DBC, m_h->dbc, SQL_COMMIT), SQL_HANDLE_DBC, m_h->dbc, "commit");
}

void OdbcTestConnection::Rollback() {
    Check(SQLEndTran(SQL_HANDLE_DBC, m_h->dbc, SQL_ROLLBACK), SQL_HANDLE_DBC, m_h->dbc, "rollback");
}

// ---------------------------------------------------------------------------

OdbcTestEnv* OdbcTestEnv::Register() {
    // Adds the environment only once; gtest takes ownership of the object and returns the same
    // pointer. It has to be called before the tests run for SetUp to happen.
    if (!g_env)
        g_env = static_cast<OdbcTestEnv*>(::testing::AddGlobalTestEnvironment(new OdbcTestEnv));
    return g_env;
}

OdbcTestEnv& OdbcTestEnv::Get() {
    if (!g_env)
        throw std::runtime_error("OdbcTestEnv::Register was not called in this test program");
    return *g_env;
}

// Section names written into odbc.ini by WriteOdbcFiles and passed to every connection.
std::string OdbcTestEnv::DsnName(TestDriver driver) {
    return driver == TestDriver::SQLite ? "ZelTestSQLite" : "ZelTestPG";
}

void OdbcTestEnv::SetUp() {
    const char* tmp = std::getenv("TMPDIR");
    // Uses TMPDIR, or /tmp when it is unset or empty; mkdtemp replaces the XXXXXX inside the
    // buffer, so pattern then holds the real path. Only paths are set here; PostgreSQL is not
    // touched until it is needed.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zel-odbc-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("test env: cannot create a temporary folder");
    m_folder = pattern;
    // The postgres user must be able to reach its own folder inside.
    fs::permissions(m_folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    m_sqliteFile = m_folder + "/sqlite.db";
    m_pgFolder = m_folder + "/pg";
    m_pgBin = FindPgBin();
    // Chosen now because odbc.ini must name the port before the server exists.
    m_pgPort = FreeLoopbackPort();
    WriteOdbcFiles();
}

void OdbcTestEnv::WriteOdbcFiles() {
    // The driver list is the system's; data sources are only ours. Both are
    // set before the first ODBC call, which is when unixODBC reads them.
    const char* sysIni = std::getenv("ODBCSYSINI");
    // Read through the old ODBCSYSINI value, so this must come before the setenv calls below that
    // point it at our folder.
    std::string drivers = ReadFile(std::string(sysIni && *sysIni ? sysIni : "/etc") + "/odbcinst.ini");
    std::ofstream(m_folder + "/odbcinst.ini") << drivers;
    // The PostgreSQL source uses loopback, the chosen port and the user initdb creates with -U
    // zel, which trust authentication admits without a password. The setenv calls after it point
    // unixODBC at these two files, and ODBCINSTINI is unset so it cannot override them.
    std::ofstream(m_folder + "/odbc.ini") << "[" << DsnName(TestDriver::SQLite) << "]\n"
                                          << "Driver=SQLite3\n"
                                          << "Database=" << m_sqliteFile << "\n"
                                          << "Timeout=" << SqliteTimeoutMs << "\n\n"
                                          << "[" << DsnName(TestDriver::PostgreSQL) << "]\n"
                                          << "Driver=PostgreSQL Unicode\n"
                                          << "Servername=127.0.0.1\n"
                                          << "Port=" << m_pgPort << "\n"
                                          << "Database=postgres\n"
                                          << "Username=zel\n"
                                          << "CommLog=0\n"
                                          << "Debug=0\n";
    ::setenv("ODBCSYSINI", m_folder.c_str(), 1);
    ::setenv("ODBCINI", (m_folder + "/odbc.ini").c_str(), 1);
    ::unsetenv("ODBCINSTINI");
}

// As root, the tool is run through runuser as postgres. Output is appended to pg-tools.log, and
// the whole log goes into the exception on a nonzero exit or a timeout (RunProgram's -1).
void OdbcTestEnv::RunPgTool(const std::vector<std::string>& args, int timeoutMs) {
    std::vector<std::string> argv;
    if (IsRoot())
        argv = {"runuser", "-u", "postgres", "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string logFile = m_folder + "/pg-tools.log";
    if (RunProgram(argv, logFile, timeoutMs) != 0)
        throw std::runtime_error("test env: " + args[0] + " failed:\n" + ReadFile(logFile));
}

// initdb takes seconds, so one cluster is made per build folder and copied
// for each test program; a lock keeps parallel test programs from racing.
void OdbcTestEnv::InitPostgresData() {
    if (m_pgBin.empty())
        throw std::runtime_error("test env: no PostgreSQL server under /usr/lib/postgresql");
    // Owner-only permissions, given to postgres when running as root.
    fs::create_directory(m_pgFolder);
    fs::permissions(m_pgFolder, fs::perms::owner_all);
    ChownToPostgres(m_pgFolder);

    // The template sits in the build folder shared by every test program; an exclusive flock on
    // the sibling .lock file lets one program at a time create or copy it. If the lock file cannot
    // be opened, the program runs its own initdb and skips the template.
    std::string templateDir = std::string(ZEL_BINARY_DIR) + "/pg-template";
    int lock = ::open((templateDir + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
    if (lock >= 0)
        ::flock(lock, LOCK_EX);
    try {
        // PG_VERSION marks a finished template. The first program runs initdb in its own folder,
        // clears any .tmp left by an interrupted run, copies into .tmp and renames it into place,
        // so others never copy a half-written template; its fresh cluster then becomes its data
        // folder.
        if (lock >= 0 && !fs::exists(templateDir + "/PG_VERSION")) {
            std::string fresh = m_pgFolder + "/template";
            RunPgTool(
                {m_pgBin + "/initdb", "-A", "trust", "-U", "zel", "-E", "UTF8", "--no-sync", "-D", fresh},
                120000);
            fs::remove_all(templateDir + ".tmp");
            if (RunProgram({"cp", "-a", fresh, templateDir + ".tmp"}, m_folder + "/cp.log", 60000) != 0)
                throw std::runtime_error("test env: cannot copy the PostgreSQL template");
            fs::rename(templateDir + ".tmp", templateDir);
            fs::rename(fresh, m_pgFolder + "/data");
        } else if (lock >= 0) {
            // cp -a keeps the template's modes and, as root, its owners.
            if (RunProgram({"cp", "-a", templateDir, m_pgFolder + "/data"}, m_folder + "/cp.log", 60000) != 0)
                throw std::runtime_error("test env: cannot copy the PostgreSQL template");
        } else {
            RunPgTool({m_pgBin + "/initdb", "-A", "trust", "-U", "zel", "-E", "UTF8", "--no-sync", "-D",
                       m_pgFolder + "/data"},
                      120000);
        }
    } catch (...) {
        // Closing the descriptor also releases the flock, on both the throwing and normal paths.
        if (lock >= 0)
            ::close(lock);
        throw;
    }
    if (lock >= 0)
        ::close(lock);
    ChownToPostgres(m_pgFolder + "/data");
    // Set only after success, so a failed setup is tried again on the next StartPostgres.
    m_pgInitialised = true;
}

void OdbcTestEnv::StartPostgres() {
    if (!m_pgInitialised)
        InitPostgresData();
    if (m_pgRunning)
        return;
    // -w waits up to 60 s for the server to accept connections. -k puts its Unix socket in the
    // private folder, it listens only on loopback, and fsync and full-page writes are off.
    RunPgTool({m_pgBin + "/pg_ctl", "-D", m_pgFolder + "/data", "-l", m_pgFolder + "/server.log", "-w", "-t",
               "60", "-o",
               "-p " + std::to_string(m_pgPort) + " -k " + m_pgFolder +
                   " -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off",
               "start"},
              90000);
    // Set before the connection below, so TearDown still stops the server if that statement
    // throws.
    m_pgRunning = true;
    // Sessions opened after this get lock_timeout, so a test blocked on a lock fails after
    // PostgresLockTimeoutMs.
    OdbcTestConnection(DsnName(TestDriver::PostgreSQL))
        .Exec("ALTER DATABASE postgres SET lock_timeout = '" + std::to_string(PostgresLockTimeoutMs) + "ms'");
}

void OdbcTestEnv::StopPostgres() {
    if (!m_pgRunning)
        return;
    // Fast mode ends open client sessions instead of waiting for them.
    RunPgTool({m_pgBin + "/pg_ctl", "-D", m_pgFolder + "/data", "-m", "fast", "-w", "-t", "60", "stop"},
              90000);
    m_pgRunning = false;
}

// Only PostgreSQL needs starting; the SQLite source needs no setup here.
void OdbcTestEnv::Prepare(TestDriver driver) {
    if (driver == TestDriver::PostgreSQL && !m_pgRunning)
        StartPostgres();
}

// All statements share one connection; the first one that fails throws, and the ones before it
// keep their effect.
void OdbcTestEnv::ExecSql(TestDriver driver, const std::vector<std::string>& statements) {
    Prepare(driver);
    OdbcTestConnection connection(DsnName(driver));
    for (const auto& sql : statements)
        connection.Exec(sql);
}

std::vector<std::vector<std::string>> OdbcTestEnv::QuerySql(TestDriver driver, const std::string& sql) {
    Prepare(driver);
    return OdbcTestConnection(DsnName(driver)).Query(sql);
}

// A failure to stop the server is recorded as a test failure rather than thrown, so the folder is
// still removed; remove_all with an error_code does not throw.
void OdbcTestEnv::TearDown() {
    try {
        StopPostgres();
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    std::error_code ec;
    if (!m_folder.empty())
        fs::remove_all(m_folder, ec);
}
