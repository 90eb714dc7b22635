#include "data/Zel_ODBCSession.h"

#include "base/Exception.h"
#include "base/IniFile.h"
#include "base/Zel_EventLogger.h"
#include "base/Zel_Lib.h"
#include "data/SessionDefinition.h"
#include "data/Zel_ConnectionPool.h"
#include "data/Zel_DataSource.h"
#include "data/Zel_Filter.h"
#include "data/Zel_ODBCTable.h"
#include "data/Zel_TableWrites.h"
#include "data/odbc/DatabaseError.h"
#include "data/odbc/OdbcConnection.h"
#include "data/odbc/OdbcTransaction.h"
#include "protocol/WirelessMessage.h"
#include "protocol/Zel_ODBCQuery.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

namespace {

std::string Format2(const char* pattern, int number) {
    char text[32];
    std::snprintf(text, sizeof text, pattern, number);
    return text;
}

} // namespace

struct TZel_ODBCSession::TReadAhead {
    std::unique_ptr<TZel_Query> Query; // the request it answers, and its result
    TZelWirelessMessageSend Reply;     // the rows, as they are sent
    TZel_KeysetContinuation After;     // where the download stands after them
    double BytesPerRow = 0;
    std::unique_ptr<TZel_Query> Next; // the window to read ahead after them
    uint64_t Writes = 0;              // the table's writes when they were read
};

namespace {

void CopyFields(const TZel_QueryFieldList& from, TZel_QueryFieldList& to) {
    for (int i = 0; i < from.Count(); ++i)
        to.Add(std::make_unique<TZel_QueryField>(*from.Get(i)));
}

bool SameFields(const TZel_QueryFieldList& a, const TZel_QueryFieldList& b) {
    if (a.Count() != b.Count())
        return false;
    for (int i = 0; i < a.Count(); ++i) {
        const TZel_QueryField& x = *a.Get(i);
        const TZel_QueryField& y = *b.Get(i);
        if (x.FieldNumber != y.FieldNumber || x.Value != y.Value || x.IsKey != y.IsKey)
            return false;
    }
    return true;
}

bool SameRequest(const TZel_Query& a, const TZel_Query& b) {
    return a.Param.StartRow == b.Param.StartRow && a.Param.EndRow == b.Param.EndRow &&
           a.MaxReplyBytes == b.MaxReplyBytes && SameFields(a.Param.SelectFields, b.Param.SelectFields) &&
           SameFields(a.Param.OrderFields, b.Param.OrderFields) &&
           SameFields(a.Param.WhereFields, b.Param.WhereFields);
}

// The window after the one query got, as a handheld asks for it: the same
// request from the next row, as many rows as before when it gave a bound.
std::unique_ptr<TZel_Query> NextWindow(const TZel_Query& query) {
    auto next = std::make_unique<TZel_Query>();
    CopyFields(query.Param.SelectFields, next->Param.SelectFields);
    CopyFields(query.Param.OrderFields, next->Param.OrderFields);
    CopyFields(query.Param.WhereFields, next->Param.WhereFields);
    next->Param.StartRow = query.Result.EndRow + 1;
    next->Param.EndRow = query.Param.EndRow > 0
                             ? next->Param.StartRow + (query.Param.EndRow - query.Param.StartRow)
                             : query.Param.EndRow;
    next->MaxReplyBytes = query.MaxReplyBytes;
    return next;
}

} // namespace

TZel_ODBCSession::TZel_ODBCSession() = default;

TZel_ODBCSession::~TZel_ODBCSession() {
    m_dataSource.reset();
    m_table.reset();
    ReleaseConnection();
    m_fieldNames.clear();
}

std::string TZel_ODBCSession::SectionNameOf(int32_t sessionNumber) {
    return Format2("Session%.2d", sessionNumber);
}

// ---------------------------------------------------------------- definition

void TZel_ODBCSession::ReadINISettings() {
    TSessionDefinition::ReadStrict(*this);
}

bool TZel_ODBCSession::IsEnabled() {
    if (!Enabled && IniFile)
        Enabled = IniFile->ReadBool(SectionName(), TSessionDefinition::KeyName(TSessionKey::Enabled), false);
    return Enabled;
}

void TZel_ODBCSession::SetUpdateType(int32_t value) {
    if (value < utAppendToExisting || value > utUpdateExistingAppendIfNotFound)
        throw Exception("Invalid Update type during set");
    UpdateType = static_cast<TSessionUpdateType>(value);
}

namespace {
void SetFilterType(TSessionFilter& filter, int32_t value) {
    filter.Type = fltNone;
    if (value < fltNone || value > fltPrompt)
        throw Exception("Invalid Filter type during set. Setting to NONE.");
    filter.Type = static_cast<TSessionFilterType>(value);
}
} // namespace

void TZel_ODBCSession::SetFilterToDeviceType(int32_t value) {
    SetFilterType(FilterToDevice, value);
}

void TZel_ODBCSession::SetFilterFromDeviceType(int32_t value) {
    SetFilterType(FilterFromDevice, value);
}

// ---------------------------------------------------------------- connection

bool TZel_ODBCSession::IsConnected() const {
    return m_connection && m_connection->IsOpen();
}

bool TZel_ODBCSession::IsConnectedAsDefined() const {
    return IsConnected() && m_connectedAs == std::tie(DSN, Username, Password);
}

void TZel_ODBCSession::ReleaseConnection() {
    m_connection.reset();
    m_connectedAs = {};
}

bool TZel_ODBCSession::Connect() {
    if (DSN.empty())
        return false;
    m_dataSource.reset();
    m_table.reset();
    ForgetDownload();
    ReleaseConnection();
    // A failure leaves no connection behind.
    m_connection = ConnectionPool ? ConnectionPool->Acquire(DSN, Username, Password)
                                  : TZel_ConnectionPool::OpenPrivate(DSN, Username, Password);
    m_connectedAs = {DSN, Username, Password};
    return true;
}

void TZel_ODBCSession::AttachConnection(std::shared_ptr<TOdbcConnection> connection) {
    if (m_connection == connection && IsConnectedAsDefined())
        return;
    m_connection = std::move(connection);
    m_connectedAs = {DSN, Username, Password};
    if (m_table)
        m_table->AttachConnection(m_connection);
}

bool TZel_ODBCSession::OpenTable() {
    if (DSN.empty()) {
        // Without a data source there is nothing to open; the connection of
        // an earlier definition must not serve this one.
        m_dataSource.reset();
        m_table.reset();
        ReleaseConnection();
        return false;
    }
    // The table is always opened in the data source the definition names,
    // with its credentials, whatever an earlier definition connected to.
    if (!IsConnectedAsDefined())
        Connect();
    m_dataSource.reset();
    m_table.reset();
    ForgetDownload();
    auto table = std::make_unique<TZel_ODBCTable>(m_connection, Tablename);
    table->Open();
    // Rows may be posted while columns the data source declares required
    // have no value; the data source's own constraints still apply.
    table->SetRequiredChecks(false);
    m_table = std::move(table);
    m_dataSource = std::make_unique<TZel_DataSource>(m_table.get());
    return true;
}

void TZel_ODBCSession::ValidateFields() {
    if (!IsConnected())
        throw Exception("TZelODBCSession.ValidateFields: session not connected");
    try {
        RequireTable();
        if (KeyFieldName.empty())
            throw Exception("Key Field not specified");
        if (m_table->FindField(KeyFieldName) < 0)
            throw Exception("Key Field [" + KeyFieldName + "] not found in table [" + Tablename + "]");
        for (int n = 1; n <= ZEL_MAX_DEVICE_FIELDS; ++n) {
            const std::string& name = FieldNames[static_cast<size_t>(n)];
            if (!name.empty() && m_table->FindField(name) < 0)
                throw Exception("Field [" + name + "] not found in table [" + Tablename + "]");
        }
    } catch (const std::exception& e) {
        throw Exception(SessionName + ": Could not open [" + DSN + "] " + ExceptionClassName(e) + ": " +
                        e.what());
    }
}

void TZel_ODBCSession::GetTableNames(std::vector<std::string>& list) {
    if (!m_connection)
        return;
    // A connection of the definition's own: a pooled one is never re-opened
    // in place, as the other sessions that share it would follow.
    if (!IsConnectedAsDefined() && !Connect())
        return;
    list = m_connection->TableNames();
}

const std::vector<std::string>& TZel_ODBCSession::GetFieldNames() {
    m_fieldNames.clear();
    if (m_table)
        for (const TZel_FieldDef& field : m_table->Fields())
            m_fieldNames.push_back(field.Name);
    return m_fieldNames;
}

// ---------------------------------------------------------------- requests

void TZel_ODBCSession::RequireTable() const {
    if (!m_table)
        throw EDatabaseError("Table [" + Tablename + "] is not open");
}

const std::string& TZel_ODBCSession::FieldNameOf(int32_t fieldNumber) const {
    static const std::string none;
    return fieldNumber >= 0 && fieldNumber <= ZEL_MAX_DEVICE_FIELDS
               ? FieldNames[static_cast<size_t>(fieldNumber)]
               : none;
}

bool TZel_ODBCSession::IsValidFieldIndex(int32_t fieldNumber) const {
    return !FieldNameOf(fieldNumber).empty();
}

void TZel_ODBCSession::CheckQueryFields(TZel_Query& query, bool lenient) {
    TZel_QueryFieldList& where = query.Param.WhereFields;
    for (int i = 0; i < where.Count(); ++i) {
        const TZel_QueryField& field = *where.Get(i);
        if (!lenient && !IsValidFieldIndex(field.FieldNumber) && !field.Value.empty())
            throw Exception("Invalid field index [" + std::to_string(field.FieldNumber) + "]");
    }
    auto dropInvalid = [this](TZel_QueryFieldList& list, const char* kind) {
        for (int i = 0; i < list.Count();) {
            int32_t number = list.Get(i)->FieldNumber;
            if (IsValidFieldIndex(number)) {
                ++i;
                continue;
            }
            if (GetVerbose())
                LogVerbose(std::string("Ignoring invalid ") + kind + " field index [" +
                           std::to_string(number) + "]");
            list.Delete(i);
        }
    };
    dropInvalid(query.Param.OrderFields, "ORDER BY");
    dropInvalid(query.Param.SelectFields, "SELECT");
}

std::string TZel_ODBCSession::BuildFilterTerm(const TZel_QueryField& field) {
    RequireTable();
    const std::string& name = FieldNameOf(field.FieldNumber);
    const TZel_FieldDef& def = m_table->Fields()[static_cast<size_t>(m_table->FieldByName(name))];
    const std::string value = FieldValueText(def, field.Value);
    TZel_FieldClass kind = def.Class();
    if (kind == TZel_FieldClass::Text && value.find('%') != std::string::npos)
        return FilterFieldRef(name) + " LIKE " + FilterQuotedLiteral(value);
    if (kind == TZel_FieldClass::Numeric) {
        // Only a number may stand unquoted: anything else could widen the filter.
        CheckFieldText(def, value, false);
        return FilterFieldRef(name) + " = " + value;
    }
    return FilterFieldRef(name) + " = " + FilterQuotedLiteral(value);
}

std::string TZel_ODBCSession::BuildFilter(const TZel_Query& query) {
    std::string filter;
    const TZel_QueryFieldList& where = query.Param.WhereFields;
    for (int i = 0; i < where.Count(); ++i) {
        if (i > 0)
            filter += " AND ";
        filter += BuildFilterTerm(*where.Get(i));
    }
    return filter;
}

void TZel_ODBCSession::QuerySelect(TZel_Query& query, bool countOnly) {
    if (!IsConnected())
        throw Exception(SessionName + ": QuerySelect called, but not connected");
    // A continuation, and the rows read ahead for it, serve only the request
    // right after it, whatever this one does.
    TZel_KeysetContinuation previous = std::exchange(m_continuation, {});
    const std::unique_ptr<TReadAhead> ready = std::exchange(m_readAhead, nullptr);
    m_plan.reset();
    RequireTable();
    CheckQueryFields(query, true);
    TZel_QueryResult& result = query.Result;
    result.StartRow = 0;
    result.EndRow = 0;
    std::string filter = BuildFilter(query);
    if (GetVerbose() && !m_readingAhead)
        LogVerbose("SELECT Filter: " + EscapeControls(filter));

    if (countOnly) {
        result.EndRow = static_cast<int32_t>(m_table->CountWhere(filter) - 1);
        return;
    }

    std::vector<int> order;
    for (int i = 0; i < query.Param.OrderFields.Count(); ++i)
        order.push_back(m_table->FieldByName(FieldNameOf(query.Param.OrderFields.Get(i)->FieldNumber)));

    result.Fields.AddNumber(0)->IsKey = true;
    for (int i = 0; i < query.Param.SelectFields.Count(); ++i)
        result.Fields.AddNumber(query.Param.SelectFields.Get(i)->FieldNumber);

    // Columns of the result; one that vanished fails at the first row read.
    std::vector<int> columns;
    std::string missing;
    for (int i = 0; i < result.Fields.Count(); ++i) {
        const std::string& name = FieldNameOf(result.Fields.Get(i)->FieldNumber);
        int index = m_table->FindField(name);
        if (index < 0 && missing.empty())
            missing = name;
        columns.push_back(index);
    }
    std::vector<int> readable;
    for (int index : columns)
        if (index >= 0)
            readable.push_back(index);

    if (ready && query.Reply && SameRequest(*ready->Query, query) && ready->Writes == TableWriteCount()) {
        result.StartRow = ready->Query->Result.StartRow;
        result.EndRow = ready->Query->Result.EndRow;
        query.Reply->AppendBytes(ready->Reply.Payload.Data(), ready->Reply.PayloadCount);
        m_continuation = std::move(ready->After);
        m_replyBytesPerRow = ready->BytesPerRow;
        m_plan = std::move(ready->Next);
        return;
    }

    // Rows StartRow..EndRow inclusive; EndRow <= 0 means to the last row.
    const int64_t start = query.Param.StartRow;
    const int64_t end = query.Param.EndRow;
    const int64_t offset = std::max<int64_t>(start, 0);
    int64_t limit = end > 0 ? std::max<int64_t>(end - offset + 1, 0) : -1;
    if (query.MaxReplyBytes > 0) {
        // A row of empty values is the smallest any row can take.
        int64_t cap = query.MaxReplyBytes / result.ReplySize(TZel_QueryRow()) + 1;
        limit = limit < 0 ? cap : std::min(limit, cap);
    }

    // A window that continues the previous one seeks past its last row.
    TZel_WindowShape shape{filter, order, readable};
    const std::optional<TZel_SeekKey> after = previous.Take(shape, start);
    TZel_SeekKey lastKey;
    TZel_ODBCTable::Seek seek;
    seek.After = after ? &*after : nullptr;
    seek.LastKey = &lastKey;

    // A reply's rows are read in statements sized by the bytes the rows
    // before took, so that few rows are read beyond those that fit.
    int64_t replyBytes = 0;
    int64_t taken = 0;
    if (query.MaxReplyBytes > 0)
        seek.Chunk = [&](int64_t) {
            constexpr int64_t kFirstGuess = 64;
            const double perRow = taken > 0 ? double(replyBytes) / double(taken) : m_replyBytesPerRow;
            if (perRow <= 0)
                return kFirstGuess;
            const double rows = double(query.MaxReplyBytes - replyBytes) / perRow;
            return static_cast<int64_t>(rows * 1.02) + 4;
        };

    result.StartRow = query.Param.StartRow;
    result.EndRow = -1;
    int64_t position = offset;
    int64_t read = m_table->ReadWindow(
        filter, order, readable, offset, limit,
        [&](std::span<const std::string_view> values) {
            if (!missing.empty())
                throw Exception("TZelODBCSession.QuerySelect: could not get value for field [" + missing +
                                "] unexpectedly");
            if (query.MaxReplyBytes > 0) {
                const int64_t size = result.ReplySize(values);
                if (taken > 0 && replyBytes + size > query.MaxReplyBytes)
                    return false;
                replyBytes += size;
            }
            if (query.Reply)
                result.AppendReplyRow(*query.Reply, result.StartRow + static_cast<int32_t>(taken), values);
            else
                result.Rows.emplace_back(values.begin(), values.end());
            ++taken;
            result.EndRow = static_cast<int32_t>(position++);
            return true;
        },
        &seek);
    if (taken > 0 && query.MaxReplyBytes > 0)
        m_replyBytesPerRow = double(replyBytes) / double(taken);
    // No row at StartRow: fewer rows than StartRow read as none at all. After
    // a continuation the row before StartRow was just returned.
    if (read == 0 && start > 0 && !seek.Sought && !m_table->RowExistsAt(filter, start - 1)) {
        result.StartRow = 0;
        result.EndRow = 0;
    }
    if (!lastKey.Empty() && result.EndRow >= 0)
        m_continuation.Remember(std::move(shape), result.EndRow + 1, std::move(lastKey));
    // A download goes on: its next window is worth reading now. A window
    // that stopped short of its reply or of its end reached the last row.
    const bool more = read > taken || (limit >= 0 && taken >= limit);
    if (seek.Sought && more && query.Reply && TableWrites && m_continuation.Holds())
        m_plan = NextWindow(query);
}

void TZel_ODBCSession::ReadAhead() {
    std::unique_ptr<TZel_Query> plan = std::exchange(m_plan, nullptr);
    if (!plan)
        return;
    auto ready = std::make_unique<TReadAhead>();
    ready->Writes = TableWriteCount();
    // The request's own continuation stays for a request that asks otherwise.
    const TZel_KeysetContinuation continuation = m_continuation;
    const double bytesPerRow = m_replyBytesPerRow;
    plan->Reply = &ready->Reply;
    m_readingAhead = true;
    try {
        QuerySelect(*plan, false);
    } catch (const std::exception&) {
        m_readingAhead = false;
        m_continuation = continuation;
        m_replyBytesPerRow = bytesPerRow;
        m_plan.reset();
        return;
    }
    m_readingAhead = false;
    ready->After = std::exchange(m_continuation, continuation);
    ready->BytesPerRow = std::exchange(m_replyBytesPerRow, bytesPerRow);
    ready->Next = std::exchange(m_plan, nullptr);
    plan->Reply = nullptr;
    ready->Query = std::move(plan);
    m_readAhead = std::move(ready);
}

void TZel_ODBCSession::ForgetDownload() {
    m_continuation.Forget();
    m_readAhead.reset();
    m_plan.reset();
}

uint64_t TZel_ODBCSession::TableWriteCount() const {
    return TableWrites && m_table ? TableWrites->Count(m_table->Identity()) : 0;
}

void TZel_ODBCSession::QueryCount(TZel_Query& query) {
    if (!IsConnected())
        throw Exception(SessionName + ": QueryCount called, but not connected");
    QuerySelect(query, true);
}

void TZel_ODBCSession::AssignFieldValues(const TZel_Query& query) {
    m_table->ClearValues();
    const TZel_QueryFieldList& where = query.Param.WhereFields;
    for (int i = 0; i < where.Count(); ++i) {
        const TZel_QueryField& field = *where.Get(i);
        int index =
            IsValidFieldIndex(field.FieldNumber) ? m_table->FindField(FieldNameOf(field.FieldNumber)) : -1;
        if (index >= 0)
            m_table->SetFieldText(index, field.Value);
    }
}

void TZel_ODBCSession::QueryPost(TZel_Query& query) {
    ForgetDownload();
    const TZel_WriteNote note(TableWrites.get(), m_table ? &m_table->Identity() : nullptr);
    try {
        if (!IsConnected())
            throw Exception(SessionName + ": QueryPost called, but not connected");
        RequireTable();
        CheckQueryFields(query, true);
        query.Result.StartRow = 0;
        query.Result.EndRow = -1;
        UpdateElseInsert(query);
        query.Result.EndRow = 0;
    } catch (const std::exception& e) {
        throw Exception(SessionName + ": Failure Posting data: [" + DSN + "] " + ExceptionClassName(e) +
                        ": " + e.what());
    }
}

namespace {
Exception MoreThanOneRow(int64_t rows) {
    return Exception("POST request matches more than one row [" + std::to_string(rows) +
                     "], no rows updated");
}
} // namespace

bool TZel_ODBCSession::IsPatternTerm(const TZel_QueryField& key) const {
    const int keyField = m_table->FindField(KeyFieldName);
    return keyField >= 0 &&
           m_table->Fields()[static_cast<size_t>(keyField)].Class() == TZel_FieldClass::Text &&
           key.Value.find('%') != std::string::npos;
}

bool TZel_ODBCSession::IsPrimaryKeyTerm(const TZel_QueryField& key) const {
    const std::vector<int>& primaryKey = m_table->KeyFields();
    const int keyField = m_table->FindField(KeyFieldName);
    return keyField >= 0 && primaryKey.size() == 1 && primaryKey[0] == keyField && !IsPatternTerm(key);
}

namespace {
// Failures that end a transaction for what other writers did, not for what
// the request holds: a unique key another program inserted between our
// update and insert, a deadlock the database broke by ending ours, a
// serialization failure. The request is tried again as a whole.
bool IsRetryable(const EDatabaseError& error) {
    const std::string& state = error.SQLState();
    return state == "23505" || state == "23000" || state == "40P01" || state == "40001";
}
constexpr int kWriteAttempts = 3;

// Runs write until it succeeds, fails for a reason of its own, or has been
// tried kWriteAttempts times.
template <typename F> void RetryWrite(F&& write) {
    for (int attempt = 1;; ++attempt) {
        try {
            write();
            return;
        } catch (const EDatabaseError& error) {
            if (attempt == kWriteAttempts || !IsRetryable(error))
                throw;
        }
    }
}
} // namespace

// What a post guarantees: posts of one key, from any connection of any
// server on the database, take effect as if one ran after the other, so a
// new key is inserted once and every later post updates it, however the
// key is spelled (07 and 7 in a number, trailing blanks in a fixed-length
// text, the column's name in another case).
// - A key compared for equality with the table's one-column primary key
//   names one row at most: one UPDATE, on its own, finds and writes it.
//   The row locks of the database order it with other writers of the row.
// - Otherwise (no row had that key, the key column is not the primary key,
//   or the key is a pattern) update and insert are one transaction that
//   first waits for the other writers of the key: on PostgreSQL an advisory
//   lock on the table and on the key as the database compares it (a pattern
//   locks the whole table, as it may match any row); on SQLite "BEGIN
//   IMMEDIATE" takes the file's write lock before anything is read, so the
//   busy timeout applies and no reader has to become a writer. Then the
//   key's rows are counted: more than one fails, one is updated, none
//   inserts.
// - An insert that meets a unique key another program inserted meanwhile,
//   and a deadlock or serialization failure the database ended the post
//   for, are tried again as a whole: the update then finds the row.
void TZel_ODBCSession::UpdateElseInsert(const TZel_Query& query) {
    const TZel_QueryField* key = query.Param.WhereFields.FindByNumber(0);
    if (!key) {
        AssignFieldValues(query);
        m_table->InsertRow();
        return;
    }
    const std::string filter = BuildFilterTerm(*key);
    if (GetVerbose())
        LogVerbose("POST Filter: " + EscapeControls(filter));
    const bool pattern = IsPatternTerm(*key);
    const int keyField = m_table->FieldByName(FieldNameOf(key->FieldNumber));
    const std::string keyValue = FieldValueText(m_table->Fields()[static_cast<size_t>(keyField)], key->Value);
    RetryWrite([&] {
        if (IsPrimaryKeyTerm(*key)) {
            AssignFieldValues(query);
            if (m_table->UpdateWhere(filter) > 0)
                return;
        }
        if (!pattern)
            m_table->PlanKeyLock(keyField);
        TOdbcTransaction transaction(m_table->Connection(), true);
        if (pattern)
            m_table->LockTable();
        else
            m_table->LockKey(keyField, keyValue);
        // Counted first: writing one value into several rows could meet a
        // unique key before it showed that the key matches several rows.
        const int64_t matching = m_table->CountWhere(filter);
        if (matching > 1)
            throw MoreThanOneRow(matching);
        AssignFieldValues(query);
        int64_t updated = matching == 1 ? m_table->UpdateWhere(filter) : 0;
        if (updated > 1)
            throw MoreThanOneRow(updated);
        if (updated == 0) {
            AssignFieldValues(query);
            m_table->InsertRow();
        }
        transaction.Commit();
    });
}

void TZel_ODBCSession::QueryDelete(TZel_Query& query) {
    if (!IsConnected())
        throw Exception(SessionName + ": QueryDelete called, but not connected");
    ForgetDownload();
    const TZel_WriteNote note(TableWrites.get(), m_table ? &m_table->Identity() : nullptr);
    RequireTable();
    CheckQueryFields(query, false);
    query.Result.StartRow = 0;
    query.Result.EndRow = 0;
    std::string filter = BuildFilter(query);
    if (GetVerbose())
        LogVerbose("DELETE Filter: " + EscapeControls(filter));
    // One statement: every matching row goes, or none does. It waits for a
    // post whose key is a pattern, which may write any row of the table.
    RetryWrite([&] {
        TOdbcTransaction transaction(m_table->Connection(), true);
        m_table->LockTableShared();
        query.Result.EndRow = static_cast<int32_t>(m_table->DeleteWhere(filter));
        transaction.Commit();
    });
}
