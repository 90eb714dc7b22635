#include "data/Zel_TableWrites.h"

#include <algorithm>
#include <cctype>

std::string TZel_TableWrites::KeyOf(const std::string& table) {
    std::string key = table;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    return key;
}

uint64_t TZel_TableWrites::Count(const std::string& table) const {
    const std::string key = KeyOf(table);
    std::lock_guard lock(m_lock);
    const auto found = m_counts.find(key);
    return found == m_counts.end() ? 0 : found->second;
}

void TZel_TableWrites::Note(const std::string& table) {
    const std::string key = KeyOf(table);
    std::lock_guard lock(m_lock);
    ++m_counts[key];
}
