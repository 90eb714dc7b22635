/*
 * Generates one simulated handheld's requests and checks each reply against the stock model and
 * the handheld's record of its own posted rows. Next draws a kind from the weighted mix and has
 * the matching Build method fill the message. Check takes the reply and dispatches to CheckCount,
 * or to ParseDataRows and CheckRows. The Build methods leave their expectations in members (kind,
 * key, base row, depth, expected count, posted values) that the checks read, so each Check must
 * answer the latest Next or BuildCleanup. Own rows change only after a count reply confirms them.
 */
#include "LoadRequests.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/WirelessMessage.h"

namespace {

constexpr int kRowHeaderBytes = 10;   // "RD" + row number
constexpr int kFieldHeaderBytes = 13; // marker + field number + value length

// Start and end rows of the requested window, each with width 8. Select, count and page send 0,0,
// and download sends an end of 0.
void AppendWindow(TZelWirelessMessageSend& msg, int64_t start, int64_t end) {
    msg.AppendInt(static_cast<int>(start), 8);
    msg.AppendInt(static_cast<int>(end), 8);
}

// A two-letter marker and a three-wide field number, the same marker-plus-number layout the reply
// fields use.
void AppendField(TZelWirelessMessageSend& msg, const char* type, int field) {
    msg.AppendText(type, 2);
    msg.AppendInt(field, 3);
}

// Completes the field with its length (width 8) and then the text itself, so a value is
// self-delimiting and may be empty.
void AppendValue(TZelWirelessMessageSend& msg, const char* type, int field, const std::string& value) {
    AppendField(msg, type, field);
    msg.AppendInt(static_cast<int>(value.size()), 8);
    msg.AppendText(value, static_cast<int>(value.size()));
}

// Requests every non-key field. The key itself comes back as the leading RK field, which is why
// replies are parsed with STOCK_FIELD_COUNT + 1 fields.
void AppendSelectFields(TZelWirelessMessageSend& msg) {
    for (int field = 1; field <= STOCK_FIELD_COUNT; ++field)
        AppendField(msg, "SF", field);
}

// Reads exactly width ASCII digits with no sign or blanks, e.g. "00000042" gives 42; the caller
// must already have checked that width bytes remain.
bool Digits(const char* text, int width, int64_t& value) {
    value = 0;
    for (int i = 0; i < width; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// The brackets make empty values and trailing blanks visible in mismatch messages.
std::string Quote(std::string_view text) {
    std::string quoted(1, '[');
    quoted.append(text);
    quoted += ']';
    return quoted;
}

// Compares one reply row with the values it must hold, in device field order.
std::string CompareRow(const TReplyRow& row, const std::array<const std::string*, 6>& expected) {
    // Stops at the first mismatch. Fields must arrive in the order 0, 1, 2 and so on, and each
    // value must equal the expected one byte for byte.
    for (size_t i = 0; i < expected.size(); ++i) {
        if (row.FieldNumbers[i] != static_cast<int>(i))
            return "row " + std::to_string(row.Number) + ": field " + std::to_string(row.FieldNumbers[i]) +
                   " where " + std::to_string(i) + " was expected";
        if (row.Values[i] != *expected[i])
            return "row " + std::to_string(row.Number) + " field " + std::to_string(i) + ": " +
                   Quote(row.Values[i]) + " where " + Quote(*expected[i]) + " was expected";
    }
    return std::string();
}

// The pointers refer into row, so the result is valid only while that entry lives.
std::array<const std::string*, 6> FieldsOf(const TOwnRow& row) {
    std::array<const std::string*, 6> fields{};
    for (size_t i = 0; i < fields.size(); ++i)
        fields[i] = &row.Values[i];
    return fields;
}

} // namespace

// Reuses the TReplyRow objects already in rows, keeping their vectors' storage between replies,
// and on every return trims rows to those actually filled. After an error it holds the rows read
// so far, the broken one included. Each row is "RD" and 8 digits, then fieldsPerRow fields, each
// of marker, 3-digit field number, 8-digit length and that many bytes; the first marker is RK and
// the rest RF. An empty payload gives no rows and no error.
std::string ParseDataRows(const char* payload, int length, int fieldsPerRow, std::vector<TReplyRow>& rows) {
    // The rows of the last reply are taken over with their room.
    size_t used = 0;
    const auto parsed = [&rows, &used](std::string text) {
        rows.resize(used);
        return text;
    };
    int position = 0;
    // Every length check comes before the read it guards, so a truncated reply yields an error
    // message instead of a read beyond length.
    while (position < length) {
        if (length - position < kRowHeaderBytes || std::memcmp(payload + position, "RD", 2) != 0)
            return parsed("no row marker at byte " + std::to_string(position));
        int64_t number = 0;
        if (!Digits(payload + position + 2, 8, number))
            return parsed("bad row number at byte " + std::to_string(position));
        position += kRowHeaderBytes;
        if (used == rows.size())
            rows.emplace_back();
        TReplyRow& row = rows[used++];
        row.FieldNumbers.clear();
        row.Values.clear();
        row.Number = static_cast<int32_t>(number);
        for (int f = 0; f < fieldsPerRow; ++f) {
            int64_t field = 0;
            int64_t size = 0;
            // The size is compared with the bytes left after the header, so a value may end
            // exactly at the end of the payload.
            if (length - position < kFieldHeaderBytes ||
                (std::memcmp(payload + position, f == 0 ? "RK" : "RF", 2) != 0) ||
                !Digits(payload + position + 2, 3, field) || !Digits(payload + position + 5, 8, size) ||
                length - position - kFieldHeaderBytes < size)
                return parsed("bad field " + std::to_string(f) + " in row " + std::to_string(number));
            position += kFieldHeaderBytes;
            row.FieldNumbers.push_back(static_cast<int>(field));
            row.Values.emplace_back(payload + position, static_cast<size_t>(size));
            position += static_cast<int>(size);
        }
    }
    return parsed(std::string());
}

// Bytes one row takes in a PCDATA reply, following the layout ParseDataRows reads: 10, plus 13 and
// the value size for each field. For example, six 5-byte values take 10 + 6 × 18 = 118.
int64_t ReplyRowBytes(const std::vector<const std::string*>& values) {
    int64_t bytes = kRowHeaderBytes;
    for (const std::string* value : values)
        bytes += kFieldHeaderBytes + static_cast<int64_t>(value->size());
    return bytes;
}

// The format gives handheld 7 the location Z-0007; its posted rows carry it, and the own-location
// count and BuildCleanup address it. The first depth index is the handheld number modulo the depth
// count, taken as at least 1 for an empty list, so with four depths handheld 5 starts at the
// second.
TLoadRequests::TLoadRequests(const TLoadOptions& options, const TStockModel& model, int handheldNumber,
                             uint64_t seed)
    : m_options(options), m_model(model), m_number(handheldNumber), m_random(seed),
      m_mix(options.Mix.begin(), options.Mix.end()) {
    char location[16];
    std::snprintf(location, sizeof location, "Z-%04d", handheldNumber);
    m_location = location;
    m_nextDepth = static_cast<size_t>(handheldNumber) % std::max<size_t>(options.Depths.size(), 1);
}

// Keys embed the handheld number, e.g. handheld 7 with serial 12 gives P0007-000012, so handhelds
// with different numbers never share an own key.
std::string TLoadRequests::OwnKey(int64_t serial) const {
    char key[32];
    std::snprintf(key, sizeof key, "P%04d-%06lld", m_number, static_cast<long long>(serial));
    return key;
}

// Uniform over 1..Rows, both ends included.
int64_t TLoadRequests::RandomBaseRow() {
    return std::uniform_int_distribution<int64_t>(1, m_model.Rows())(m_random);
}

int64_t TLoadRequests::KeyRowOrRandom() {
    return m_options.KeyRow > 0 ? m_options.KeyRow : RandomBaseRow();
}

// Uniform over the own keys, walking the map iterator forward to the drawn index; null when there
// are none. The pointer stays valid until that key is erased.
const std::string* TLoadRequests::PickOwnKey() {
    if (m_own.empty())
        return nullptr;
    auto it = m_own.begin();
    std::advance(it, std::uniform_int_distribution<size_t>(0, m_own.size() - 1)(m_random));
    return &it->first;
}

TRequestKind TLoadRequests::Next(TZelWirelessMessageSend& msg) {
    // m_kind is kept for Check, which needs it to choose the expected reply type and checks.
    m_kind = static_cast<TRequestKind>(m_mix(m_random));
    // Builders only append, so the message is emptied first.
    msg.Clear();
    switch (m_kind) {
    case TRequestKind::Select:
        BuildSelect(msg);
        break;
    case TRequestKind::Window:
        BuildWindow(msg);
        break;
    case TRequestKind::Count:
        BuildCount(msg);
        break;
    case TRequestKind::Post:
        BuildPost(msg);
        break;
    case TRequestKind::Delete:
        BuildDelete(msg);
        break;
    case TRequestKind::Page:
        BuildPage(msg);
        break;
    case TRequestKind::Update:
        BuildUpdate(msg);
        break;
    case TRequestKind::Download:
        BuildDownload(msg);
        break;
    }
    return m_kind;
}

// Deletes every row at this handheld's location, whatever earlier runs left. The expected count of
// -1 makes CheckCount accept any count, and the empty own key keeps it from erasing anything in
// m_own.
void TLoadRequests::BuildCleanup(TZelWirelessMessageSend& msg) {
    msg.Clear();
    msg.MessageType = "PDADELETE";
    AppendValue(msg, "WF", STOCK_LOCATION_FIELD, m_location);
    m_kind = TRequestKind::Delete;
    m_ownKey.clear();
    m_expectedCount = -1; // whatever earlier runs left
}

void TLoadRequests::BuildSelect(TZelWirelessMessageSend& msg) {
    msg.MessageType = "PDASELECT";
    AppendWindow(msg, 0, 0);
    AppendSelectFields(msg);
    // One select in five asks for an own row, when one exists; m_baseRow 0 then tells CheckRows to
    // compare against the own record instead of the model.
    const std::string* own = m_random() % 5 == 0 ? PickOwnKey() : nullptr;
    m_ownKey = own ? *own : std::string();
    m_baseRow = own ? 0 : KeyRowOrRandom();
    AppendValue(msg, "WK", 0, own ? *own : TStockModel::ItemNo(m_baseRow));
}

void TLoadRequests::BuildWindow(TZelWirelessMessageSend& msg) {
    msg.MessageType = "PDASELECT";
    // Depths are taken in turn. E.g. depth 1000 with 20 rows asks for rows 1000 to 1019 ordered by
    // quantity; m_depth is kept for CheckRows.
    m_depth = m_options.Depths.empty() ? 0 : m_options.Depths[m_nextDepth++ % m_options.Depths.size()];
    AppendWindow(msg, m_depth, m_depth + m_options.WindowRows - 1);
    AppendField(msg, "OF", STOCK_QUANTITY_FIELD);
    AppendSelectFields(msg);
}

void TLoadRequests::BuildCount(TZelWirelessMessageSend& msg) {
    msg.MessageType = "PDACOUNT";
    AppendWindow(msg, 0, 0);
    std::string location;
    // Half the counts ask for this handheld's location, where the expected number is the own rows
    // known so far. The other half ask for a base row's location and take the model's count.
    if (m_random() % 2 == 0) {
        location = m_location;
        m_expectedCount = static_cast<int64_t>(m_own.size());
    } else {
        location = TStockModel::Location(RandomBaseRow());
        m_expectedCount = m_model.CountAtLocation(location);
    }
    AppendValue(msg, "WF", STOCK_LOCATION_FIELD, location);
}

void TLoadRequests::BuildPost(TZelWirelessMessageSend& msg) {
    msg.MessageType = "PDAPOST";
    // Half the posts overwrite an existing own row when there is one; the rest add a new key with
    // the next serial.
    const std::string* own = m_random() % 2 == 0 ? PickOwnKey() : nullptr;
    m_ownKey = own ? *own : OwnKey(m_nextSerial++);
    // The random version varies the description, price and last field. E.g. version 345 gives
    // price 3.85, since 345/100 = 3 and 10 + 345 % 90 = 85.
    const uint64_t version = m_random() % 1000;
    // The values are kept in m_posted and enter m_own only when CheckCount sees the expected count
    // of 1.
    m_posted.Values = {m_ownKey,
                       "Counted by handheld " + std::to_string(m_number) + " v" + std::to_string(version),
                       std::to_string(STOCK_QUANTITY_LIMIT + m_number),
                       std::to_string(version / 100) + "." + std::to_string(10 + version % 90),
                       m_location,
                       "2026-02-" + std::to_string(10 + version % 19)};
    AppendValue(msg, "WK", 0, m_posted.Values[0]);
    for (int field = 1; field <= STOCK_FIELD_COUNT; ++field)
        AppendValue(msg, "WF", field, m_posted.Values[static_cast<size_t>(field)]);
    m_expectedCount = 1;
}

void TLoadRequests::BuildDelete(TZelWirelessMessageSend& msg) {
    msg.MessageType = "PDADELETE";
    const std::string* own = PickOwnKey();
    // Without rows of its own it deletes a key that was never written.
    m_ownKey = own ? *own : OwnKey(0);
    // Expecting 1 for an own row and 0 otherwise, so any disagreement between m_own and the server
    // shows as a wrong count.
    m_expectedCount = own ? 1 : 0;
    AppendValue(msg, "WK", 0, m_ownKey);
}

// No window end and no key: the reply is checked as rows from the first in key order, as many as
// fit.
void TLoadRequests::BuildPage(TZelWirelessMessageSend& msg) {
    msg.MessageType = "PDASELECT";
    AppendWindow(msg, 0, 0);
    AppendSelectFields(msg);
}

// The next part of the table: from the row after the last one received to as
// many as fit into one reply (an end row of 0 sets no end).
void TLoadRequests::BuildDownload(TZelWirelessMessageSend& msg) {
    msg.MessageType = "PDASELECT";
    // m_downloaded, the count of rows received and confirmed so far, is the start row, so each
    // request continues where the last good reply ended.
    AppendWindow(msg, m_downloaded, 0);
    AppendSelectFields(msg);
}

// Posts a base row with exactly the model's values, so the table stays as the model predicts.
// m_ownKey and m_posted are left alone, and CheckCount changes no own row because the kind is
// Update.
void TLoadRequests::BuildUpdate(TZelWirelessMessageSend& msg) {
    msg.MessageType = "PDAPOST";
    const TStockRow row = TStockModel::Row(KeyRowOrRandom());
    const auto fields = row.Fields();
    AppendValue(msg, "WK", 0, *fields[0]);
    for (int field = 1; field <= STOCK_FIELD_COUNT; ++field)
        AppendValue(msg, "WF", field, *fields[static_cast<size_t>(field)]);
    m_expectedCount = 1;
}

// A negative expected count skips the comparison. Own rows change only after the count matched, so
// m_own follows what the server confirmed; a cleanup delete has an empty key and changes nothing.
std::string TLoadRequests::CheckCount(int64_t count) {
    if (m_expectedCount >= 0 && count != m_expectedCount)
        return "count " + std::to_string(count) + " where " + std::to_string(m_expectedCount) +
               " was expected";
    if (m_kind == TRequestKind::Post)
        m_own[m_ownKey] = m_posted;
    else if (m_kind == TRequestKind::Delete && !m_ownKey.empty())
        m_own.erase(m_ownKey);
    return std::string();
}

std::string TLoadRequests::CheckRows(const std::vector<TReplyRow>& rows, int length) {
    // A select must give exactly one row, numbered 0.
    if (m_kind == TRequestKind::Select) {
        if (rows.size() != 1)
            return std::to_string(rows.size()) + " rows where 1 was expected";
        if (rows[0].Number != 0)
            return "row number " + std::to_string(rows[0].Number) + " where 0 was expected";
        if (m_baseRow > 0)
            return CompareRow(rows[0], TStockModel::Row(m_baseRow).Fields());
        auto own = m_own.find(m_ownKey);
        return own == m_own.end() ? "a row of its own that is not known"
                                  : CompareRow(rows[0], FieldsOf(own->second));
    }
    if (m_kind == TRequestKind::Window) {
        const int64_t window = m_options.WindowRows;
        // The rows the model still has from the depth, capped at the window; with 1000000 rows,
        // depth 999990 and 20 per window this is 10. More rows, up to a full window, are accepted,
        // and positions at or beyond the model's row count are checked only for their numbers.
        const int64_t base = std::clamp<int64_t>(m_model.Rows() - m_depth, 0, window);
        if (static_cast<int64_t>(rows.size()) < base || static_cast<int64_t>(rows.size()) > window)
            return std::to_string(rows.size()) + " rows where " + std::to_string(base) + " were expected";
        for (size_t j = 0; j < rows.size(); ++j) {
            const int64_t position = m_depth + static_cast<int64_t>(j);
            if (rows[j].Number != position)
                return "row number " + std::to_string(rows[j].Number) + " where " + std::to_string(position) +
                       " was expected";
            if (position < m_model.Rows()) {
                std::string wrong =
                    CompareRow(rows[j], TStockModel::Row(m_model.RowAtQuantityPosition(position)).Fields());
                if (!wrong.empty())
                    return wrong;
            }
        }
        return std::string();
    }
    if (m_kind == TRequestKind::Download)
        return CheckDownload(rows);
    // A page: rows from the first in key order, as many as fit into one reply.
    if (rows.empty())
        return "no rows";
    // Row j must be numbered j and, within the model's table, equal the row at key position j;
    // m_expected is filled in place and reused for each row.
    for (size_t j = 0; j < rows.size(); ++j) {
        if (rows[j].Number != static_cast<int32_t>(j))
            return "row number " + std::to_string(rows[j].Number) + " where " + std::to_string(j) +
                   " was expected";
        if (static_cast<int64_t>(j) < m_model.Rows()) {
            TStockModel::Row(m_model.RowAtKeyPosition(static_cast<int64_t>(j)), m_expected);
            std::string wrong = CompareRow(rows[j], m_expected.Fields());
            if (!wrong.empty())
                return wrong;
        }
    }
    // A short page is wrong if the next row in key order would still have fit. E.g. a reply of
    // length L followed by a 118-byte row is an error when L + 118 is within ZEL_MAX_PAYLOAD.
    if (static_cast<int64_t>(rows.size()) < m_model.Rows()) {
        const TStockRow next = TStockModel::Row(m_model.RowAtKeyPosition(static_cast<int64_t>(rows.size())));
        const auto fields = next.Fields();
        if (length + ReplyRowBytes({fields.begin(), fields.end()}) <= ZEL_MAX_PAYLOAD)
            return "reply of " + std::to_string(length) + " bytes stops before a row that would fit";
    }
    return std::string();
}

// Every reply continues where the last one ended, in key order; the first
// reply without rows ends the download, and only after the table's last row.
std::string TLoadRequests::CheckDownload(const std::vector<TReplyRow>& rows) {
    // Only a download that has reached the table's last row may end; m_downloadFinished records
    // that it did.
    if (rows.empty()) {
        if (m_downloaded < m_model.Rows())
            return "no rows from row " + std::to_string(m_downloaded) + " of " +
                   std::to_string(m_model.Rows());
        m_downloadFinished = true;
        return std::string();
    }
    for (size_t j = 0; j < rows.size(); ++j) {
        const int64_t position = m_downloaded + static_cast<int64_t>(j);
        if (rows[j].Number != position)
            return "row number " + std::to_string(rows[j].Number) + " where " + std::to_string(position) +
                   " was expected";
        if (position >= m_model.Rows())
            return "row " + std::to_string(position) + " beyond the table's " +
                   std::to_string(m_model.Rows());
        TStockModel::Row(m_model.RowAtKeyPosition(position), m_expected);
        std::string wrong = CompareRow(rows[j], m_expected.Fields());
        if (!wrong.empty())
            return wrong;
    }
    // The position advances only when every row matched, e.g. from 0 to 500 after a 500-row reply,
    // and BuildDownload starts the next request there.
    m_downloaded += static_cast<int64_t>(rows.size());
    return std::string();
}

std::string TLoadRequests::Check(const std::string& type, const char* payload, int length) {
    // The error text is taken from after the first payload byte, at most 250 bytes and up to any
    // NUL.
    if (type == "PCERR")
        return "PCERR " + std::string(payload + 1, strnlen(payload + 1, std::min(length - 1, 250)));
    // Select, window, page and download expect rows; count, post, delete and update expect a
    // count.
    const bool rows = m_kind == TRequestKind::Select || m_kind == TRequestKind::Window ||
                      m_kind == TRequestKind::Page || m_kind == TRequestKind::Download;
    const std::string wanted = rows ? "PCDATA" : "PCCOUNT";
    if (type != wanted)
        return type + " where " + wanted + " was expected";
    if (!rows) {
        int64_t count = 0;
        // A count reply is exactly eight digits, e.g. "00000001".
        if (length != 8 || !Digits(payload, 8, count))
            return "count reply of " + std::to_string(length) + " bytes is not a count";
        return CheckCount(count);
    }
    // m_parsed keeps its rows between replies so their storage is reused; each row holds the key
    // and every stock field.
    std::string malformed = ParseDataRows(payload, length, STOCK_FIELD_COUNT + 1, m_parsed);
    if (!malformed.empty())
        return malformed;
    return CheckRows(m_parsed, length);
}
