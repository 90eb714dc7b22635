/*
 * Tells which database and relation a table name reaches by asking the database's own catalog:
 * PostgreSQL and SQLite each have their own queries, and any other driver gets a fallback.
 * IdentifyTable chooses the path from the DBMS the connection reports. A catalog query that raises
 * EDatabaseError leads to the same fallback. The fallback marks the table as reading and writing
 * beyond itself, so TZel_TableWrites counts every write on that data source for it.
 */
#include "data/Zel_TableIdentity.h"

#include "base/Zel_Lib.h"
#include "data/odbc/DatabaseError.h"
#include "data/odbc/OdbcConnection.h"

#include <sqlext.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

namespace {

// The declared column size is at least 1, so an empty name still declares a nonzero size.
void BindName(TOdbcStatement& statement, int index, const std::string& name) {
    statement.BindText(index, name, false, SQL_VARCHAR, std::max<SQLULEN>(name.size(), 1), 0);
}

// The server's cluster and the database in it; the relation by its number,
// which every spelling and search path resolves to.
TZel_TableIdentity IdentifyPostgres(TOdbcConnection& connection, const std::string& table) {
    // Four columns come back: a key made of the cluster and the database, the relation's oid,
    // whether reads reach beyond it (not an ordinary table, or a parent of partitions or
    // children), and whether writes reach beyond it (also rules, user triggers, or another table's
    // foreign key that cascades, sets null or sets default). to_regclass gives NULL for an unknown
    // name, so no row matches.
    auto statement = connection.Prepare(
        "SELECT (SELECT system_identifier FROM pg_control_system())::text || '/' || d.oid::text, "
        "c.oid::text, "
        "(c.relkind <> 'r' OR c.relhassubclass)::int, "
        "(c.relkind <> 'r' OR c.relhassubclass OR c.relhasrules "
        " OR EXISTS (SELECT 1 FROM pg_trigger t WHERE t.tgrelid = c.oid AND NOT t.tgisinternal) "
        " OR EXISTS (SELECT 1 FROM pg_constraint f WHERE f.confrelid = c.oid AND f.contype = 'f' "
        "  AND (f.confdeltype IN ('c', 'n', 'd') OR f.confupdtype IN ('c', 'n', 'd'))))::int "
        "FROM pg_database d, pg_class c WHERE d.datname = current_database() AND c.oid = to_regclass(?)");
    // The name is quoted so that to_regclass takes the catalog's spelling exactly; an unquoted
    // name would be folded to lower case.
    BindName(*statement, 1, connection.QuoteIdentifier(table));
    statement->Execute();
    if (!statement->Fetch())
        throw EDatabaseError("Table [" + table + "] is not in the catalog");
    TZel_TableIdentity identity;
    identity.Database = "postgresql:" + statement->GetText(1);
    identity.Relation = statement->GetText(2);
    // The booleans were cast to int, so the text "0" means false and anything else means true.
    identity.ReadsBeyond = statement->GetText(3) != "0";
    identity.WritesBeyond = statement->GetText(4) != "0";
    return identity;
}

// The file by its device and inode, whatever path reached it; a database
// without a file (in memory) is private to its connection.
std::string SqliteDatabase(TOdbcConnection& connection) {
    auto list = connection.Prepare("PRAGMA database_list");
    list->Execute();
    std::string file;
    bool found = false;
    while (list->Fetch())
        if (list->GetText(2) == "main") {
            file = list->GetText(3);
            found = true;
        }
    struct stat info {};
    // When there is no main row, or its path is empty (in memory), or stat fails, the connection
    // object's address is used instead, so no other open connection shares the identity.
    if (!found || file.empty() || ::stat(file.c_str(), &info) != 0) {
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<void*>(&connection));
        return std::string("sqlite-private:") + address;
    }
    // Device and inode give one identity to two paths that reach the same file.
    return "sqlite:" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// Names ignore ASCII case in SQLite. Writes reach beyond a table through its
// triggers, and through the foreign keys of other tables that cascade.
TZel_TableIdentity IdentifySqlite(TOdbcConnection& connection, const std::string& table) {
    TZel_TableIdentity identity;
    identity.Database = SqliteDatabase(connection);
    // This query returns the kind, the catalog's spelling and whether any trigger exists. NOCASE
    // matches the name in any ASCII case.
    auto kind = connection.Prepare(
        "SELECT m.type, m.name, EXISTS (SELECT 1 FROM sqlite_master t WHERE t.type = 'trigger' "
        "AND t.tbl_name = m.name COLLATE NOCASE) FROM sqlite_master m "
        "WHERE m.name = ? COLLATE NOCASE AND m.type IN ('table', 'view')");
    BindName(*kind, 1, table);
    kind->Execute();
    if (!kind->Fetch())
        throw EDatabaseError("Table [" + table + "] is not in the catalog");
    // The WHERE clause admits only tables and views, so anything other than 'table' is a view.
    const bool view = kind->GetText(1) != "table";
    // The name is lower-cased so that spellings differing only in case give one Relation.
    identity.Relation = LowerCaseAscii(kind->GetText(2));
    const bool triggers = kind->GetText(3) != "0";
    kind->Reset();
    // This looks for a foreign key in any table that references this one and cascades, sets null
    // or sets default: a write here then changes that table's rows too.
    auto cascades =
        connection.Prepare("SELECT EXISTS (SELECT 1 FROM sqlite_master s, pragma_foreign_key_list(s.name) f "
                           "WHERE s.type = 'table' AND f.\"table\" = ? COLLATE NOCASE "
                           "AND (f.on_delete IN ('CASCADE', 'SET NULL', 'SET DEFAULT') "
                           "OR f.on_update IN ('CASCADE', 'SET NULL', 'SET DEFAULT')))");
    BindName(*cascades, 1, identity.Relation);
    cascades->Execute();
    const bool cascaded = cascades->Fetch() && cascades->GetText(1) != "0";
    // Only a view reads other relations; writes reach beyond through a view, a trigger or a
    // cascade.
    identity.ReadsBeyond = view;
    identity.WritesBeyond = view || triggers || cascaded;
    return identity;
}

} // namespace

// Only EDatabaseError leads to the fallback; other exceptions propagate. A driver that is neither
// PostgreSQL nor SQLite falls through to the fallback without a query.
TZel_TableIdentity IdentifyTable(TOdbcConnection& connection, const std::string& table) {
    try {
        if (connection.IsPostgreSQL())
            return IdentifyPostgres(connection, table);
        if (connection.IsSQLite())
            return IdentifySqlite(connection, table);
    } catch (const EDatabaseError&) {
        // Known by its data source only, below.
    }
    // For example, data source "Inv" and table "Items" give Database "dsn:Inv", Relation "items",
    // and both flags true.
    return {"dsn:" + connection.Dsn(), LowerCaseAscii(table), true, true};
}
