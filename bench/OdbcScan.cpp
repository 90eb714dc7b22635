// zel-odbc-scan: what a full download costs through the ODBC driver alone,
// the floor under the server's own R9 figure. Reads the stock table in key
// order, window after window as the server does (each window seeks past the
// last key of the one before and asks for as many rows as a reply takes),
// every value bound as text in blocks of 64 rows.
//   zel-odbc-scan --dsn NAME [--rows N] [--window N]
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Six columns, each value bound as text of up to 256 bytes including its terminator, fetched 64
// rows per SQLFetch.
constexpr int kColumns = 6;
constexpr SQLLEN kWidth = 256;
constexpr SQLULEN kRowsPerFetch = 64;

// Prints the handle's first diagnostic record and ends the process with exit code 1. Every checked
// ODBC call comes here, so any failure stops the benchmark without freeing handles.
[[noreturn]] void Fail(SQLSMALLINT type, SQLHANDLE handle, const char* what) {
    SQLCHAR state[6] = {0};
    SQLCHAR message[512] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length);
    std::fprintf(stderr, "zel-odbc-scan: %s: %s %s\n", what, state, message);
    std::exit(1);
}

void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const char* what) {
    if (!SQL_SUCCEEDED(rc))
        Fail(type, handle, what);
}

} // namespace

int main(int argc, char* argv[]) {
    std::string dsn;
    long long expected = -1;
    SQLINTEGER window = 683; // rows of the benchmark table in one full reply
    // Options come in name and value pairs. An unknown name is skipped together with its value,
    // and a trailing name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--dsn"))
            dsn = argv[i + 1];
        else if (!std::strcmp(argv[i], "--rows"))
            expected = std::atoll(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--window"))
            window = std::atoi(argv[i + 1]);
    }
    // A --window value that atoi cannot read gives 0 and also ends here with exit code 2.
    if (dsn.empty() || window <= 0) {
        std::fprintf(stderr, "usage: zel-odbc-scan --dsn NAME [--rows N] [--window N]\n");
        return 2;
    }
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    // ODBC 3 behaviour must be set on the environment before a connection handle is allocated from
    // it.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    Check(SQLConnect(dbc, reinterpret_cast<SQLCHAR*>(dsn.data()), SQL_NTS, nullptr, 0, nullptr, 0),
          SQL_HANDLE_DBC, dbc, "connect");
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    const char* sql =
        "SELECT \"ItemNo\", \"Description\", \"Quantity\", \"Price\", \"Location\", \"LastCounted\" "
        "FROM \"stock\" WHERE \"ItemNo\" > ? ORDER BY \"ItemNo\" LIMIT ?";
    Check(SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS), SQL_HANDLE_STMT,
          stmt, "prepare");
    // Column-wise layout: column c holds 64 slots of 256 bytes, so row r of column c starts at
    // (c*64 + r)*256. That makes 6*256*64 = 98304 bytes in all.
    std::vector<char> values(kColumns * kWidth * kRowsPerFetch);
    std::vector<SQLLEN> indicators(kColumns * kRowsPerFetch);
    SQLULEN fetched = 0;
    char last[kWidth] = {0};
    SQLLEN lastLength = 0;
    SQLLEN windowIndicator = 0;
    // Both parameters are bound by address, so each SQLExecute reads the current last, lastLength
    // and window. The fetch loop sets last to the final key read, and that is how each window
    // seeks past the one before.
    Check(
        SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, last, kWidth, &lastLength),
        SQL_HANDLE_STMT, stmt, "bind");
    Check(SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &window, 0,
                           &windowIndicator),
          SQL_HANDLE_STMT, stmt, "bind");
    // Block fetch: each SQLFetch fills up to 64 rows into the column arrays and writes the number
    // of rows into fetched.
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(SQL_BIND_BY_COLUMN), 0);
    SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kRowsPerFetch), 0);
    SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    for (int c = 0; c < kColumns; ++c)
        Check(SQLBindCol(stmt, static_cast<SQLUSMALLINT>(c + 1), SQL_C_CHAR,
                         &values[c * kWidth * kRowsPerFetch], kWidth, &indicators[c * kRowsPerFetch]),
              SQL_HANDLE_STMT, stmt, "bind column");
    // The timing covers only the executes and fetches, not the connect or the prepare.
    const auto start = std::chrono::steady_clock::now();
    long long rows = 0;
    unsigned long long touched = 0;
    for (;;) {
        Check(SQLExecute(stmt), SQL_HANDLE_STMT, stmt, "execute");
        long long got = 0;
        SQLRETURN rc;
        while ((rc = SQLFetch(stmt)) != SQL_NO_DATA) {
            Check(rc, SQL_HANDLE_STMT, stmt, "fetch");
            for (SQLULEN r = 0; r < fetched; ++r)
                for (int c = 0; c < kColumns; ++c) {
                    // Summing each value's byte length makes every fetched value count toward the
                    // result. Negative indicators, such as NULL, add nothing.
                    const SQLLEN length = indicators[c * kRowsPerFetch + r];
                    touched += length > 0 ? static_cast<unsigned long long>(length) : 0;
                }
            got += static_cast<long long>(fetched);
            if (fetched > 0) {
                // Column 0 sits at the start of both arrays, so index fetched-1 is the last row's
                // ItemNo. It becomes the next window's lower bound.
                lastLength = indicators[fetched - 1];
                std::memcpy(last, &values[(fetched - 1) * kWidth], static_cast<size_t>(lastLength));
            }
        }
        // The cursor must be closed before the same prepared statement can be executed again.
        SQLCloseCursor(stmt);
        rows += got;
        // A short window is the last one. With 1500 rows and the default 683, the windows return
        // 683, 683 and 134 rows, and the third stops the loop; each 683-row window takes 11
        // fetches (ten of 64 rows and one of 43). When the total is a multiple of the window, one
        // extra execute returns 0 rows.
        if (got < window)
            break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("kv anchor kind=odbc-scan rows=%lld seconds=%.3f touched=%llu\n", rows, seconds, touched);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    // Exit code 1 only when --rows was given and the count read differs from it.
    return expected < 0 || rows == expected ? 0 : 1;
}
