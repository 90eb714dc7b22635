#include "data/Zel_ODBCTable.h"

#include "data/odbc/DatabaseError.h"
#include "data/odbc/OdbcConnection.h"
#include "data/odbc/OdbcRowReader.h"

#include <sqlext.h>

#include <algorithm>
#include <limits>
#include <utility>

TZel_ODBCTable::TZel_ODBCTable(std::shared_ptr<TOdbcConnection> connection, std::string tableName)
    : m_connection(std::move(connection)), m_tableName(std::move(tableName)),
      m_quotedTable(m_connection->QuoteIdentifier(m_tableName)) {}

TZel_ODBCTable::~TZel_ODBCTable() = default;

void TZel_ODBCTable::AttachConnection(std::shared_ptr<TOdbcConnection> connection) {
    m_connection = std::move(connection);
}

void TZel_ODBCTable::LoadFields() {
    // The data source may spell the name in another case (PostgreSQL folds
    // unquoted names to lower case): take the catalog's spelling.
    m_tableName = m_connection->CatalogTableName(m_tableName);
    m_quotedTable = m_connection->QuoteIdentifier(m_tableName);
    LoadFieldDefs(*m_connection, m_tableName, m_fields, m_quotedFields);
    // Statements prepared before may describe a shape the table no longer has.
    std::string shape;
    for (const TZel_FieldDef& field : m_fields)
        shape += field.Name + '\x1f' + std::to_string(field.SqlType) + '\x1f' + std::to_string(field.Size) +
                 '\x1f' + std::to_string(field.DecimalDigits) + '\x1e';
    m_connection->NoteTableShape(m_quotedTable, shape);
    m_keyFields.clear();
    for (const std::string& name : m_connection->PrimaryKey(m_tableName)) {
        int index = FindField(name);
        if (index < 0) {
            m_keyFields.clear();
            break;
        }
        m_keyFields.push_back(index);
    }
    m_identity = m_keyFields;
    if (m_identity.empty()) {
        for (const std::string& name : m_connection->BestRowIdentifier(m_tableName)) {
            int index = FindField(name);
            if (index < 0) {
                m_identity.clear();
                break;
            }
            m_identity.push_back(index);
        }
    }
    m_identityInDatabase = IdentifyTable(*m_connection, m_tableName);
    m_keyLock = {};
    m_fieldsLoaded = true;
}

void TZel_ODBCTable::Open() {
    if (!m_fieldsLoaded)
        LoadFields();
    m_values.clear();
}

void TZel_ODBCTable::SetRequiredChecks(bool on) {
    for (TZel_FieldDef& field : m_fields)
        field.Required = on && !field.Nullable && !field.AutoIncrement;
}

TZel_SqlCondition TZel_ODBCTable::Condition(const std::string& filter) const {
    return ParseFilter(filter, m_fields,
                       [this](const std::string& name) { return m_connection->QuoteIdentifier(name); });
}

std::string TZel_ODBCTable::WhereClause(const TZel_SqlCondition& condition) const {
    return condition.Sql.empty() ? std::string() : " WHERE " + condition.Sql;
}

std::vector<int> TZel_ODBCTable::SortFields(const std::vector<int>& order) const {
    std::vector<int> fields;
    for (int field : order)
        if (std::find(fields.begin(), fields.end(), field) == fields.end())
            fields.push_back(field);
    for (int field : TieBreakFields())
        if (std::find(fields.begin(), fields.end(), field) == fields.end())
            fields.push_back(field);
    return fields;
}

std::string TZel_ODBCTable::OrderByClause(const std::vector<int>& sortFields) const {
    if (sortFields.empty())
        return std::string();
    std::string clause = " ORDER BY ";
    for (size_t i = 0; i < sortFields.size(); ++i) {
        if (i)
            clause += ", ";
        clause += m_quotedFields[static_cast<size_t>(sortFields[i])];
    }
    return clause;
}

// Ties are broken by the row's identity (the primary key, else the driver's
// best row identifier), else by every column, so that windows read by
// separate requests fit together on every DBMS; without a sort this is the
// natural order. A nullable best row identifier leaves ties among its
// NULLs, which every other column then breaks.
std::vector<int> TZel_ODBCTable::TieBreakFields() const {
    std::vector<int> fields = m_identity;
    if (!HasUniqueIdentity())
        for (int field : AllColumns())
            if (std::find(fields.begin(), fields.end(), field) == fields.end())
                fields.push_back(field);
    return fields;
}

bool TZel_ODBCTable::HasUniqueIdentity() const {
    if (!m_keyFields.empty())
        return true;
    if (m_identity.empty())
        return false;
    for (int field : m_identity)
        if (m_fields[static_cast<size_t>(field)].Nullable)
            return false;
    return true;
}

// A seek is exact only where the order is total (the identity is unique) and
// every sort value the driver returns as text compares, bound back with its
// column's type, exactly as the stored value: text and integers everywhere,
// dates and fixed-point numbers where the DBMS stores them as such. SQLite
// keeps DECIMAL values as floating point, and floating point text is rounded.
// SQLite converts a value to its column's type only where the declared type
// gives the column text or integer affinity; elsewhere (no declared type, or
// numeric, real or blob affinity) integers and text may sit side by side and
// a bound parameter compares with them otherwise than ORDER BY sorts them,
// whatever SQL type the driver reports.
bool TZel_ODBCTable::CanSeek(const std::vector<int>& sortFields) const {
    if (!m_connection->HasLimitOffset() || !HasUniqueIdentity())
        return false;
    const bool typedStorage = m_connection->IsPostgreSQL();
    const bool sqlite = m_connection->IsSQLite();
    for (int field : sortFields) {
        const TZel_FieldDef& def = m_fields[static_cast<size_t>(field)];
        if (sqlite && !IsSqliteTextOrIntegerAffinity(def.TypeName))
            return false;
        switch (def.SqlType) {
        case SQL_CHAR:
        case SQL_VARCHAR:
        case SQL_LONGVARCHAR:
        case SQL_WCHAR:
        case SQL_WVARCHAR:
        case SQL_WLONGVARCHAR:
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
        case SQL_BIGINT:
            break;
        case SQL_TYPE_DATE:
        case SQL_DATE:
        case SQL_DECIMAL:
        case SQL_NUMERIC:
            if (!typedStorage)
                return false;
            break;
        default:
            return false;
        }
    }
    return true;
}

// The identity must hold no NULL (a primary key of SQLite may), and every
// value must read as its type's plain text (SQLite may store a real number
// or a text in an integer column).
bool TZel_ODBCTable::IsExactKey(const TZel_SeekKey& key) const {
    const std::vector<int>& identity = m_keyFields.empty() ? m_identity : m_keyFields;
    for (size_t i = 0; i < key.Fields.size(); ++i) {
        const int field = key.Fields[i];
        const std::optional<std::string>& value = key.Values[i];
        if (!value) {
            if (std::find(identity.begin(), identity.end(), field) != identity.end())
                return false;
        } else if (!IsFieldValueText(m_fields[static_cast<size_t>(field)], *value)) {
            return false;
        }
    }
    return true;
}

std::string TZel_ODBCTable::ColumnList(const std::vector<int>& columns) const {
    if (columns.empty())
        return "1";
    std::string list;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i)
            list += ", ";
        list += m_quotedFields[static_cast<size_t>(columns[i])];
    }
    return list;
}

std::vector<int> TZel_ODBCTable::AllColumns() const {
    std::vector<int> columns;
    for (size_t i = 0; i < m_fields.size(); ++i)
        columns.push_back(static_cast<int>(i));
    return columns;
}

void TZel_ODBCTable::BindValue(TOdbcStatement& statement, int index, int field, const std::string& text,
                               bool isNull) const {
    const TZel_FieldDef& def = m_fields[static_cast<size_t>(field)];
    SQLULEN size = def.Size;
    SQLSMALLINT digits = def.DecimalDigits;
    if (IsTextFieldType(def.SqlType))
        size = std::max<SQLULEN>(text.size(), 1);
    statement.BindText(index, text, isNull, def.SqlType, size, digits);
}

int TZel_ODBCTable::BindCondition(TOdbcStatement& statement, const TZel_SqlCondition& condition,
                                  int first) const {
    for (const TZel_SqlParam& param : condition.Params)
        BindValue(statement, first++, param.FieldIndex, param.Value, false);
    return first;
}

// --- values to write ---

void TZel_ODBCTable::ClearValues() {
    m_values.clear();
}

void TZel_ODBCTable::SetFieldText(int index, const std::string& text) {
    if (!m_fieldsLoaded)
        throw EDatabaseError("Table [" + m_tableName + "] is not open");
    const TZel_FieldDef& field = m_fields.at(static_cast<size_t>(index));
    const std::string value = FieldValueText(field, text);
    CheckFieldText(field, value, true);
    bool isNull = value.empty() && field.Class() != TZel_FieldClass::Text;
    m_values.resize(m_fields.size());
    m_values[static_cast<size_t>(index)] = Value{value, isNull};
}

void TZel_ODBCTable::CheckRequired(const Values& values, bool inserting) const {
    for (size_t i = 0; i < m_fields.size(); ++i) {
        if (!m_fields[i].Required)
            continue;
        const bool given = i < values.size() && values[i].has_value();
        if (given ? values[i]->IsNull : inserting)
            throw EDatabaseError("Field [" + m_fields[i].Name + "] must have a value");
    }
}

std::vector<int> TZel_ODBCTable::GivenFields(const Values& values) {
    std::vector<int> given;
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i])
            given.push_back(static_cast<int>(i));
    return given;
}

int TZel_ODBCTable::BindValues(TOdbcStatement& statement, const Values& values,
                               const std::vector<int>& fields, int first) const {
    for (int field : fields) {
        const Value& value = *values[static_cast<size_t>(field)];
        BindValue(statement, first++, field, value.Text, value.IsNull);
    }
    return first;
}

int64_t TZel_ODBCTable::UpdateWhere(const std::string& filter) {
    const Values values = std::exchange(m_values, {});
    CheckRequired(values, false);
    const std::vector<int> given = GivenFields(values);
    if (given.empty())
        return CountWhere(filter);
    const TZel_SqlCondition condition = Condition(filter);
    std::string assignments;
    for (int field : given)
        assignments +=
            (assignments.empty() ? "" : ", ") + m_quotedFields[static_cast<size_t>(field)] + " = ?";
    auto statement =
        m_connection->Prepare("UPDATE " + m_quotedTable + " SET " + assignments + WhereClause(condition));
    BindCondition(*statement, condition, BindValues(*statement, values, given, 1));
    statement->Execute();
    return statement->RowCount();
}

int64_t TZel_ODBCTable::InsertRow() {
    const Values values = std::exchange(m_values, {});
    CheckRequired(values, true);
    const std::vector<int> given = GivenFields(values);
    std::string columns;
    std::string markers;
    for (int field : given) {
        columns += (columns.empty() ? "" : ", ") + m_quotedFields[static_cast<size_t>(field)];
        markers += markers.empty() ? "?" : ", ?";
    }
    auto statement = m_connection->Prepare(given.empty() ? "INSERT INTO " + m_quotedTable + " DEFAULT VALUES"
                                                         : "INSERT INTO " + m_quotedTable + " (" + columns +
                                                               ") VALUES (" + markers + ")");
    BindValues(*statement, values, given, 1);
    statement->Execute();
    return statement->RowCount();
}

// --- one statement per request ---

int64_t TZel_ODBCTable::CountWhere(const std::string& filter) {
    TZel_SqlCondition condition = Condition(filter);
    auto statement = m_connection->Prepare("SELECT COUNT(*) FROM " + m_quotedTable + WhereClause(condition));
    BindCondition(*statement, condition, 1);
    statement->Execute();
    if (!statement->Fetch())
        throw EDatabaseError("COUNT returned no row for table [" + m_tableName + "]");
    return std::stoll(statement->GetText(1));
}

int64_t TZel_ODBCTable::ReadWindow(const std::string& filter, const std::vector<int>& order,
                                   const std::vector<int>& columns, int64_t offset, int64_t limit,
                                   const RowSink& onRow, Seek* seek) {
    if (seek) {
        seek->Sought = false;
        if (seek->LastKey)
            *seek->LastKey = {};
    }
    if (limit == 0)
        return 0;
    const std::vector<int> sortFields = SortFields(order);
    const bool pushDown = m_connection->HasLimitOffset();
    const bool canSeek = seek && CanSeek(sortFields);
    const TZel_SeekKey* after =
        canSeek && seek->After && seek->After->Fields == sortFields ? seek->After : nullptr;
    if (after)
        seek->Sought = true;
    // The sort key of each row, as the database returned it: from a result
    // column where there is one, else from a column read for it alone.
    std::vector<int> readColumns = columns;
    std::vector<int> keySlotOf;
    TZel_SeekKey key;
    const bool keepKey = canSeek && seek->LastKey;
    if (keepKey) {
        keySlotOf.assign(columns.size(), -1);
        for (size_t k = 0; k < sortFields.size(); ++k) {
            auto found = std::find(columns.begin(), columns.end(), sortFields[k]);
            if (found != columns.end() && keySlotOf[static_cast<size_t>(found - columns.begin())] < 0) {
                keySlotOf[static_cast<size_t>(found - columns.begin())] = static_cast<int>(k);
            } else {
                readColumns.push_back(sortFields[k]);
                keySlotOf.push_back(static_cast<int>(k));
            }
        }
        key.Fields = sortFields;
        key.Values.resize(sortFields.size());
    }
    const bool chunked = pushDown && keepKey && seek->Chunk;
    // Fixed-point numbers are brought to their column's scale, in room of
    // their own; every other value is passed on as the reader holds it.
    std::vector<bool> normalise(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        const int type = m_fields[static_cast<size_t>(columns[i])].SqlType;
        normalise[i] = type == SQL_DECIMAL || type == SQL_NUMERIC;
    }
    std::vector<std::string_view> row(columns.size());
    std::vector<std::string> normalised(columns.size());
    int64_t read = 0;
    bool accepted = false;
    // After the first statement of a chunked read: the last row's key when
    // it binds back exactly, else the rows read are skipped by offset.
    std::optional<TZel_SeekKey> chunkAfter;
    for (bool first = true;; first = false) {
        int64_t ask = limit < 0 ? -1 : limit - read;
        if (chunked) {
            const int64_t chunk = std::max<int64_t>(seek->Chunk(read), 1);
            ask = ask < 0 ? chunk : std::min(ask, chunk);
        }
        const TZel_SeekKey* from = chunkAfter ? &*chunkAfter : after;
        const int64_t skip = first || !chunkAfter ? (after ? 0 : offset) + read : 0;
        TZel_SqlCondition condition = Condition(filter);
        if (from) {
            TZel_SqlCondition past =
                SeekAfterCondition(*from, m_fields, m_quotedFields, m_connection->NullsSortLow());
            condition.Sql = condition.Sql.empty() ? past.Sql : "(" + condition.Sql + ") AND " + past.Sql;
            condition.Params.insert(condition.Params.end(), past.Params.begin(), past.Params.end());
        }
        std::string sql = "SELECT " + ColumnList(readColumns) + " FROM " + m_quotedTable +
                          WhereClause(condition) + OrderByClause(sortFields);
        if (pushDown)
            sql += from && skip == 0 ? " LIMIT ?" : " LIMIT ? OFFSET ?";
        auto statement = m_connection->Prepare(sql);
        int next = BindCondition(*statement, condition, 1);
        if (pushDown) {
            statement->BindInt64(next, ask < 0 ? std::numeric_limits<int64_t>::max() : ask);
            if (!from || skip != 0)
                statement->BindInt64(next + 1, skip);
        }
        statement->Execute();
        TOdbcRowReader reader(*statement, pushDown ? ask : -1);
        int64_t skipped = 0;
        int64_t got = 0;
        bool stopped = false;
        while (ask < 0 || got < ask) {
            if (!reader.Next())
                break;
            if (!pushDown && skipped < offset) {
                ++skipped;
                continue;
            }
            for (size_t i = 0; i < readColumns.size(); ++i) {
                bool isNull = false;
                const std::string_view text = reader.View(static_cast<int>(i) + 1, &isNull);
                if (keepKey && keySlotOf[i] >= 0) {
                    std::optional<std::string>& slot = key.Values[static_cast<size_t>(keySlotOf[i])];
                    if (isNull)
                        slot.reset();
                    else
                        slot.emplace(text);
                }
                if (i >= columns.size())
                    continue;
                if (normalise[i]) {
                    normalised[i] =
                        NormaliseFieldText(m_fields[static_cast<size_t>(columns[i])], std::string(text));
                    row[i] = normalised[i];
                } else {
                    row[i] = text;
                }
            }
            ++got;
            ++read;
            if (!onRow(row)) {
                stopped = true;
                break;
            }
            if (keepKey) {
                seek->LastKey->Values = key.Values;
                accepted = true;
            }
        }
        // A chunk always asks for a bound number of rows: fewer means the end.
        if (!chunked || stopped || got < ask || (limit >= 0 && read >= limit))
            break;
        // Every row asked for was taken: read on past the last one.
        TZel_SeekKey last{sortFields, key.Values};
        if (IsExactKey(last))
            chunkAfter = std::move(last);
        else
            chunkAfter.reset();
    }
    if (keepKey && accepted) {
        seek->LastKey->Fields = std::move(key.Fields);
        if (!IsExactKey(*seek->LastKey))
            *seek->LastKey = {};
    }
    return read;
}

bool TZel_ODBCTable::RowExistsAt(const std::string& filter, int64_t offset) {
    bool found = false;
    ReadWindow(filter, {}, {}, offset, 1, [&found](std::span<const std::string_view>) {
        found = true;
        return false;
    });
    return found;
}

int64_t TZel_ODBCTable::DeleteWhere(const std::string& filter) {
    TZel_SqlCondition condition = Condition(filter);
    auto statement = m_connection->Prepare("DELETE FROM " + m_quotedTable + WhereClause(condition));
    BindCondition(*statement, condition, 1);
    statement->Execute();
    return statement->RowCount();
}

// PostgreSQL's advisory locks, ended with the transaction. The numbers come
// from the database (the relation's and the column's numbers, the value's
// hash by its type), so every server on the database agrees on them; the
// table's lock (one number) and a key's (two) never meet. A hash shared by
// two keys only makes one wait for the other.
int64_t TZel_ODBCTable::LockNumber() const {
    try {
        return std::stoll(m_identityInDatabase.Relation);
    } catch (const std::exception&) {
        return 0; // not in the catalog: the statements on it fail anyway
    }
}

void TZel_ODBCTable::PlanKeyLock(int field) {
    if (!m_connection->IsPostgreSQL() || m_keyLock.Field == field)
        return;
    m_keyLock = {field, {}, {}};
    std::string type;
    std::string collation;
    {
        auto column = m_connection->Prepare(
            "SELECT hashint8((a.attrelid::bigint << 11) | a.attnum)::text, format_type(a.atttypid, "
            "a.atttypmod), "
            "COALESCE((SELECT quote_ident(n.nspname) || '.' || quote_ident(c.collname) FROM pg_collation c "
            "JOIN pg_namespace n ON n.oid = c.collnamespace WHERE c.oid = a.attcollation), '') "
            "FROM pg_attribute a WHERE a.attrelid = to_regclass(?) AND a.attname = ? AND a.attnum > 0 "
            "AND NOT a.attisdropped");
        const std::string& name = m_fields.at(static_cast<size_t>(field)).Name;
        column->BindText(1, m_quotedTable, false, SQL_VARCHAR, std::max<SQLULEN>(m_quotedTable.size(), 1), 0);
        column->BindText(2, name, false, SQL_VARCHAR, std::max<SQLULEN>(name.size(), 1), 0);
        column->Execute();
        if (!column->Fetch())
            return;
        m_keyLock.Column = column->GetText(1);
        type = column->GetText(2);
        collation = column->GetText(3);
    }
    const std::string value = "hash_array(ARRAY[CAST(? AS " + type + ")" +
                              (collation.empty() ? "" : " COLLATE " + collation) + "])";
    // A type without a hash function has no equality the lock could follow.
    try {
        auto probe = m_connection->Prepare("SELECT " + value);
        probe->BindText(1, std::string(), true, SQL_VARCHAR, 1, 0);
        probe->Execute();
    } catch (const EDatabaseError&) {
        return;
    }
    m_keyLock.Sql =
        "SELECT pg_advisory_xact_lock_shared(?), pg_advisory_xact_lock(CAST(? AS integer), " + value + ")";
}

void TZel_ODBCTable::LockKey(int field, const std::string& value) {
    if (!m_connection->IsPostgreSQL())
        return;
    if (m_keyLock.Field != field || m_keyLock.Sql.empty()) {
        LockTable();
        return;
    }
    auto statement = m_connection->Prepare(m_keyLock.Sql);
    statement->BindInt64(1, LockNumber());
    statement->BindText(2, m_keyLock.Column, false, SQL_VARCHAR, m_keyLock.Column.size(), 0);
    statement->BindText(3, value, false, SQL_VARCHAR, std::max<SQLULEN>(value.size(), 1), 0);
    statement->Execute();
}

void TZel_ODBCTable::LockTable() {
    if (!m_connection->IsPostgreSQL())
        return;
    auto statement = m_connection->Prepare("SELECT pg_advisory_xact_lock(?)");
    statement->BindInt64(1, LockNumber());
    statement->Execute();
}

void TZel_ODBCTable::LockTableShared() {
    if (!m_connection->IsPostgreSQL())
        return;
    auto statement = m_connection->Prepare("SELECT pg_advisory_xact_lock_shared(?)");
    statement->BindInt64(1, LockNumber());
    statement->Execute();
}
