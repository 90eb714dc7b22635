/*
 * Holds query fields, request parameters and results, and writes result rows into a "PCDATA"
 * reply. TZel_QueryFieldList owns each field through a unique_ptr, so pointers from AddNew or Get
 * survive later additions. ReplySize and AppendReplyRow share one layout: 10 bytes per row, plus
 * 13 bytes and the value's length per field. AppendReplyRow checks the reply limit with that size
 * and then reserves the whole row with a single NextField.
 */
#include "protocol/Zel_ODBCQuery.h"

#include "base/Exception.h"
#include "base/Zel_Lib.h"
#include "protocol/WirelessMessage.h"

#include <cstring>

namespace {

// A key field is marked with "*": a key field 3 followed by field 7 gives "*3,7". An empty list
// gives an empty string.
std::string JoinNumbers(const TZel_QueryFieldList& list) {
    std::string text;
    for (int i = 0; i < list.Count(); ++i) {
        if (i > 0)
            text += ",";
        const TZel_QueryField* field = list.Get(i);
        if (field->IsKey)
            text += "*";
        text += std::to_string(field->FieldNumber);
    }
    return text;
}

std::string RowBounds(int32_t startRow, int32_t endRow) {
    return "srn[" + std::to_string(startRow) + "] ern[" + std::to_string(endRow) + "]";
}

} // namespace

TZel_QueryField* TZel_QueryFieldList::AddNew() {
    m_items.push_back(std::make_unique<TZel_QueryField>());
    return m_items.back().get();
}

TZel_QueryField* TZel_QueryFieldList::AddNumber(int32_t number) {
    TZel_QueryField* field = AddNew();
    field->FieldNumber = number;
    return field;
}

// A null field is refused before the list changes.
TZel_QueryField* TZel_QueryFieldList::Add(std::unique_ptr<TZel_QueryField> field) {
    if (!field)
        throw Exception("TZel_QueryFieldList.Add: no field given");
    m_items.push_back(std::move(field));
    return m_items.back().get();
}

// Destroys the field, so any pointer to it that was handed out becomes invalid.
void TZel_QueryFieldList::Delete(int index) {
    m_items.erase(m_items.begin() + index);
}

// Returns the first match in list order, or nullptr when none matches.
TZel_QueryField* TZel_QueryFieldList::FindByNumber(int32_t number) const {
    for (const auto& item : m_items)
        if (item->FieldNumber == number)
            return item.get();
    return nullptr;
}

// Values are passed through EscapeControls. For example, a select of fields 1 and 2 with a key
// condition 3 = "abc" gives "srn[0] ern[0] SF[1,2] OF[] WH[*3=abc]".
std::string TZel_QueryParam::LogText() const {
    std::string where;
    for (int i = 0; i < WhereFields.Count(); ++i) {
        const TZel_QueryField* field = WhereFields.Get(i);
        if (i > 0)
            where += ",";
        if (field->IsKey)
            where += "*";
        where += std::to_string(field->FieldNumber) + "=" + EscapeControls(field->Value);
    }
    return RowBounds(StartRow, EndRow) + " SF[" + JoinNumbers(SelectFields) + "] OF[" +
           JoinNumbers(OrderFields) + "] WH[" + where + "]";
}

// The returned reference is invalidated by a later AddRow, because Rows may reallocate.
TZel_QueryRow& TZel_QueryResult::AddRow() {
    Rows.emplace_back();
    return Rows.back();
}

std::string TZel_QueryResult::LogText() const {
    return RowBounds(StartRow, EndRow) + " RF[" + JoinNumbers(Fields) + "]";
}

namespace {

// The row header is 2 marker bytes plus an 8-digit row number; the column header is 2 marker
// bytes, a 3-digit field number and an 8-digit length.
constexpr int64_t kRowHeader = 10;    // "RD" + row number
constexpr int64_t kColumnHeader = 13; // "RK"/"RF" + field number + value length

// Values beyond Fields.Count() are not counted, and missing ones count as empty. For two fields
// and the row {"ab"}, the size is 10 + (13 + 2) + (13 + 0) = 38.
template <typename Row> int64_t RowReplySize(const TZel_QueryFieldList& fields, const Row& row) {
    int64_t size = kRowHeader;
    for (int i = 0; i < fields.Count(); ++i)
        size += kColumnHeader + static_cast<int64_t>(static_cast<size_t>(i) < row.size()
                                                         ? row[static_cast<size_t>(i)].size()
                                                         : 0);
    return size;
}

} // namespace

int64_t TZel_QueryResult::ReplySize(const TZel_QueryRow& row) const {
    return RowReplySize(Fields, row);
}

int64_t TZel_QueryResult::ReplySize(std::span<const std::string_view> row) const {
    return RowReplySize(Fields, row);
}

void TZel_QueryResult::AppendReplyRow(TZelWirelessMessageSend& msg, int32_t rowNumber,
                                      std::span<const std::string_view> row) const {
    const int64_t size = ReplySize(row);
    // The check uses what the reply already holds, so the finished payload stays within the 99999
    // bytes BuildHeader accepts.
    if (msg.PayloadCount + size > ZEL_MAX_PAYLOAD)
        throw Exception("Row [" + std::to_string(rowNumber) + "] needs " + std::to_string(size) +
                        " bytes and does not fit into a reply of at most " + std::to_string(ZEL_MAX_PAYLOAD) +
                        " bytes");
    // One reservation for the whole row, then plain writes into it.
    char* out = msg.NextField(static_cast<int>(size));
    auto put = [&out](std::string_view text) {
        if (text.empty())
            return; // an empty value may have no storage at all
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    // PutInt always fills exactly width bytes, so advancing out by width keeps the later writes in
    // place.
    auto number = [&out](int value, int width) {
        TZelWirelessMessageSend::PutInt(out, value, width);
        out += width;
    };
    put("RD");
    number(rowNumber, 8);
    // Iterates over Fields rather than the row, so extra values are dropped just as ReplySize
    // drops them.
    for (int i = 0; i < Fields.Count(); ++i) {
        const TZel_QueryField* field = Fields.Get(i);
        // A row short of values sends the missing ones empty, as ReplySize counts them.
        const std::string_view value =
            static_cast<size_t>(i) < row.size() ? row[static_cast<size_t>(i)] : std::string_view();
        put(field->IsKey ? "RK" : "RF");
        number(field->FieldNumber, 3);
        number(static_cast<int>(value.size()), 8);
        put(value);
    }
}
