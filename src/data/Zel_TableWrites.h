#pragma once

#include "data/Zel_TableIdentity.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// How many posts and deletes this server has run, from handhelds and from
// the window, on the rows each table reaches, so that rows read ahead for a
// download are never served after a write of this server may have changed
// them. Tables are known by what the database says they are, so a write
// through another spelling, another data source on the same database or a
// view over the table counts too. Any thread.
class TZel_TableWrites {
public:
    // Writes that may have changed rows read through table; it only grows.
    uint64_t Count(const TZel_TableIdentity& table) const;
    void Note(const TZel_TableIdentity& table);

private:
    struct TDatabase {
        uint64_t All = 0;    // every write on the database
        uint64_t Beyond = 0; // writes that may have reached any of its tables
        std::map<std::string, uint64_t> Relations;
    };
    mutable std::mutex m_lock;
    std::map<std::string, TDatabase> m_databases;
};

// Counts a write of table when its scope ends, however it ends (after the
// transaction it encloses has ended): a write that failed may have written
// before it failed. Either pointer may be null: nothing is counted.
class TZel_WriteNote {
public:
    TZel_WriteNote(TZel_TableWrites* writes, const TZel_TableIdentity* table)
        : m_writes(writes), m_table(table) {}
    ~TZel_WriteNote() {
        if (m_writes && m_table)
            m_writes->Note(*m_table);
    }
    TZel_WriteNote(const TZel_WriteNote&) = delete;
    TZel_WriteNote& operator=(const TZel_WriteNote&) = delete;

private:
    TZel_TableWrites* m_writes;
    const TZel_TableIdentity* m_table;
};
