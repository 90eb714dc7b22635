#pragma once

#include <string>

class TOdbcConnection;

// Which rows a table name reaches, as the database itself tells: the database
// (a file, or one database of a server) and the relation in it. Two spellings
// of one table, or two data sources on one database, give one identity;
// nothing here is built from the text a session or a handheld gave.
struct TZel_TableIdentity {
    std::string Database;
    std::string Relation;
    // Reading it may read rows of other relations (a view, a parent of
    // partitions or children): any write on the database may change them.
    bool ReadsBeyond = false;
    // Writing it may write rows of other relations (a view, a trigger, a
    // rule, a cascading foreign key): its writes count for every relation.
    bool WritesBeyond = false;

    bool operator==(const TZel_TableIdentity&) const = default;
};

// Asks the catalog of the database connection is open on about table (the
// catalog's spelling). A database whose catalog cannot be asked (another
// driver, or a failed query) is known by its data source only, and the
// table is taken to read and write beyond itself: a write through any of its
// tables then counts for all of them.
TZel_TableIdentity IdentifyTable(TOdbcConnection& connection, const std::string& table);
