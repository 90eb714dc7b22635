#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// How many posts and deletes this server has run on each table (by name,
// whatever its case), so that rows read ahead for a download are never
// served after a write of this server may have changed them. Any thread.
class TZel_TableWrites {
public:
    uint64_t Count(const std::string& table) const;
    void Note(const std::string& table);

private:
    mutable std::mutex m_lock;
    std::map<std::string, uint64_t> m_counts;
};
