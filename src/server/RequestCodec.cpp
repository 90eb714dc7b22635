/*
 * Decodes request payloads into TZel_Query parameters and encodes reply data. ParseRowWindow reads
 * an optional 16-byte pair of start and end rows. ParseFieldItems then continues from the same
 * position, reading items of a 2-byte type and a 3-digit field number, and for "WK" and "WF" an
 * 8-digit length and the value. EncodeDataRows and EncodeCount append to a send message.
 */
#include "server/RequestCodec.h"

#include <string_view>
#include <vector>

#include "base/Exception.h"
#include "base/Zel_Lib.h"
#include "protocol/WirelessMessage.h"

namespace {

constexpr int kRowWindowSize = 16;
constexpr int kItemHeaderSize = 5;  // type (2) + field number (3)
constexpr int kValueLengthSize = 8; // after "WK"/"WF" items

} // namespace

void ParseRowWindow(TZel_Query& query, const char* payload, int payloadCount, int& position) {
    // A payload shorter than 16 bytes leaves StartRow, EndRow and position untouched.
    if (payloadCount < kRowWindowSize)
        return;
    query.Param.StartRow = ReadFieldInt(payload, position, 8);
    query.Param.EndRow = ReadFieldInt(payload, position, 8);
}

void ParseFieldItems(TZel_Query& query, const char* payload, int payloadCount, int& position) {
    TZel_QueryParam& param = query.Param;
    // Fewer than 5 trailing bytes end the loop without an error.
    while (payloadCount >= position + kItemHeaderSize) {
        // The two type bytes are compared in place; the text is built only for a failure.
        const char* type = payload + position;
        const bool isSelect = type[0] == 'S' && type[1] == 'F';
        const bool isOrder = type[0] == 'O' && type[1] == 'F';
        const bool isKey = type[0] == 'W' && type[1] == 'K';
        const bool isWhere = isKey || (type[0] == 'W' && type[1] == 'F');
        TZel_QueryField* field = nullptr;
        if (isSelect)
            field = param.SelectFields.AddNew();
        else if (isOrder)
            field = param.OrderFields.AddNew();
        else if (isWhere)
            field = param.WhereFields.AddNew();
        else
            throw Exception("unrecognized field type [" + GetFieldStr(payload, position, 2) + "]");
        position += 2;
        field->IsKey = isKey;
        field->FieldNumber = ReadFieldInt(payload, position, 3);
        if (!isWhere)
            continue;
        if (payloadCount - position < kValueLengthSize)
            throw Exception(std::string("could not read field length for field type [") +
                            (isKey ? "WK" : "WF") + "]");
        const int length = ReadFieldInt(payload, position, kValueLengthSize);
        // A zero or negative length leaves Value empty and reads no value bytes.
        if (length <= 0)
            continue;
        if (payloadCount - position < length)
            throw Exception("payload data too short for specified field data [" + std::to_string(length) +
                            "]");
        field->Value = ReadFieldStr(payload, position, length);
    }
}

void EncodeDataRows(TZelWirelessMessageSend& msg, const TZel_QueryResult& result) {
    std::vector<std::string_view> values;
    for (size_t r = 0; r < result.Rows.size(); ++r) {
        // The vector is reused across rows, and its views point into result.Rows, which must
        // outlive the call.
        values.assign(result.Rows[r].begin(), result.Rows[r].end());
        // Row numbers continue from StartRow: with StartRow 20, the rows are sent as 20, 21 and so
        // on.
        result.AppendReplyRow(msg, result.StartRow + static_cast<int32_t>(r), values);
    }
}

void EncodeCount(TZelWirelessMessageSend& msg, int32_t count) {
    // The count is sent as an 8-digit, zero-padded field.
    msg.AppendInt(count, 8);
}
