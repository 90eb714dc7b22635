/*
 * Keeps write counts per database and per relation under one mutex. A Count that has grown since
 * rows were read shows that a write may have changed them.
 */
#include "data/Zel_TableWrites.h"

uint64_t TZel_TableWrites::Count(const TZel_TableIdentity& table) const {
    std::lock_guard lock(m_lock);
    const auto database = m_databases.find(table.Database);
    if (database == m_databases.end())
        return 0;
    const TDatabase& writes = database->second;
    // A table that reads beyond itself may see any write, so it takes the database's total.
    if (table.ReadsBeyond)
        return writes.All;
    const auto relation = writes.Relations.find(table.Relation);
    return writes.Beyond + (relation == writes.Relations.end() ? 0 : relation->second);
}

void TZel_TableWrites::Note(const TZel_TableIdentity& table) {
    std::lock_guard lock(m_lock);
    TDatabase& writes = m_databases[table.Database];
    ++writes.All;
    if (table.WritesBeyond)
        ++writes.Beyond;
    else
        ++writes.Relations[table.Relation];
}
