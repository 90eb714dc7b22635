#include "data/Zel_TableWrites.h"

#include "base/Zel_Lib.h"

uint64_t TZel_TableWrites::Count(const std::string& table) const {
    const std::string key = LowerCaseAscii(table);
    std::lock_guard lock(m_lock);
    const auto found = m_counts.find(key);
    return found == m_counts.end() ? 0 : found->second;
}

void TZel_TableWrites::Note(const std::string& table) {
    const std::string key = LowerCaseAscii(table);
    std::lock_guard lock(m_lock);
    ++m_counts[key];
}
