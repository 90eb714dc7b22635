/*
 * Computes every column of a base stock row from its row number alone, so replies can be checked
 * without the database. Quantities run through the residues mod 500 by multiplying the row number
 * by 37, and the inverse 473 turns a quantity back into the rows that hold it. The constructor
 * sums those row counts per quantity into m_quantityStart, which lets RowAtQuantityPosition find
 * the row at a position in quantity order without sorting. CountAtLocation counts the rows whose
 * letter and number match a location text by arithmetic on the row number.
 */
#include "StockModel.h"

#include <charconv>
#include <cstdio>

namespace {

constexpr int kLocationLetters = 20;
constexpr int kLocationNumbers = 1000;
constexpr int kQuantityFactor = 37;
// Rows with quantity q are exactly those with i % 500 == q * 473 % 500; e.g. q = 37 gives residue
// 1, and Quantity(1) is 37.
constexpr int kQuantityInverse = 473; // 37 * 473 = 1 (mod 500)

const char* const kKinds[] = {"Hex bolt M", "Washer M", "Wood screw ", "Wall plug ",
                              "Cable tie ", "Hinge ",   "Nut M",       "Bracket "};
const char* const kMaterials[] = {"zinc", "steel", "brass"};
const char* const kPacks[] = {"10", "25", "50", "100"};

// value in decimal, zero-padded to width digits (value >= 0). The checks of
// a download build a million rows: no printf here.
void AppendPadded(std::string& text, int64_t value, int width) {
    char digits[24];
    // to_chars writes at most 20 characters for an int64_t, so 24 bytes always suffice.
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const int length = static_cast<int>(end - digits);
    if (length < width)
        text.append(static_cast<size_t>(width - length), '0');
    text.append(digits, end);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void AppendCivilDate(std::string& text, int64_t days) {
    days += 719468;
    // 146097 is the number of days in 400 Gregorian years; negative day counts are rounded down to
    // the previous era.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    AppendPadded(text, year, 4);
    text += '-';
    AppendPadded(text, month, 2);
    text += '-';
    AppendPadded(text, day, 2);
}

constexpr int64_t kFirstCountedDay = 20454; // 2026-01-01

// Rows i in 1..rows with i % 500 == residue.
int64_t ResidueCount(int64_t rows, int64_t residue) {
    // Residue 0 stands for rows 500, 1000, ...: 1200 rows hold 2 of them. For residue 473 the rows
    // are 473, 973, ...
    if (residue == 0)
        return rows / STOCK_QUANTITY_LIMIT;
    return rows < residue ? 0 : (rows - residue) / STOCK_QUANTITY_LIMIT + 1;
}

// q in 0..last with q % period == wanted.
int64_t CountUpTo(int64_t last, int64_t wanted, int64_t period) {
    return last < wanted ? 0 : (last - wanted) / period + 1;
}

} // namespace

std::array<const std::string*, 6> TStockRow::Fields() const {
    return {&ItemNo, &Description, &Quantity, &Price, &Location, &LastCounted};
}

// m_quantityStart[q + 1] adds the rows holding quantity q: with 1000 rows, quantity 0 (rows 500,
// 1000) gives start[1] = 2.
TStockModel::TStockModel(int64_t rows) : m_rows(rows), m_quantityStart(STOCK_QUANTITY_LIMIT + 1, 0) {
    for (int q = 0; q < STOCK_QUANTITY_LIMIT; ++q)
        m_quantityStart[static_cast<size_t>(q) + 1] =
            m_quantityStart[static_cast<size_t>(q)] +
            ResidueCount(rows, (static_cast<int64_t>(q) * kQuantityInverse) % STOCK_QUANTITY_LIMIT);
}

std::string TStockModel::ItemNo(int64_t i) {
    std::string text = "A";
    AppendPadded(text, i, 7);
    return text;
}

// Always below 500 (STOCK_QUANTITY_LIMIT), so rows written by handhelds sort after every base row.
int TStockModel::Quantity(int64_t i) {
    return static_cast<int>((i * kQuantityFactor) % STOCK_QUANTITY_LIMIT);
}

std::string TStockModel::Location(int64_t i) {
    // Row i sits at letter i % 20 and number (i / 20) % 1000: row 41 is "B-002".
    std::string text(1, static_cast<char>('A' + i % kLocationLetters));
    text += '-';
    AppendPadded(text, (i / kLocationLetters) % kLocationNumbers, 3);
    return text;
}

TStockRow TStockModel::Row(int64_t i) {
    TStockRow row;
    Row(i, row);
    return row;
}

void TStockModel::Row(int64_t i, TStockRow& row) {
    row.ItemNo.assign(1, 'A');
    AppendPadded(row.ItemNo, i, 7);
    row.Description.assign(kKinds[i % 8]);
    // Row 1 reads "Washer M5 steel, pack of 10"; the pack changes only every 8 rows.
    AppendPadded(row.Description, 4 + i % 9, 1);
    row.Description.append(" ").append(kMaterials[i % 3]).append(", pack of ").append(kPacks[(i / 8) % 4]);
    row.Quantity.clear();
    AppendPadded(row.Quantity, Quantity(i), 1);
    // Prices run from 0.05 to 20.04: row 1 gives 18 cents, "0.18".
    const int64_t cents = 5 + (i * 13) % 2000;
    row.Price.clear();
    AppendPadded(row.Price, cents / 100, 1);
    row.Price += '.';
    AppendPadded(row.Price, cents % 100, 2);
    row.Location.assign(1, static_cast<char>('A' + i % kLocationLetters));
    row.Location += '-';
    AppendPadded(row.Location, (i / kLocationLetters) % kLocationNumbers, 3);
    row.LastCounted.clear();
    AppendCivilDate(row.LastCounted, kFirstCountedDay + i % 330);
}

int64_t TStockModel::CountAtLocation(const std::string& location) const {
    char letter = 0;
    int number = -1;
    char rest = 0;
    // The scan must stop after the number (count 2, no trailing character) and the text must be
    // exactly 5 characters, so "B-2" and "B-0020" count as no location.
    if (location.size() != 5 || std::sscanf(location.c_str(), "%c-%3d%c", &letter, &number, &rest) != 2 ||
        letter < 'A' || letter >= 'A' + kLocationLetters || number < 0 || number >= kLocationNumbers)
        return 0;
    // i = 20 q + letter offset, with q % 1000 == number and 1 <= i <= rows.
    const int64_t offset = letter - 'A';
    if (m_rows < offset)
        return 0;
    // With 50000 rows, "B-002" has lastQ 2499 and q = 2, 1002, 2002: rows 41, 20041 and 40041.
    const int64_t lastQ = (m_rows - offset) / kLocationLetters;
    int64_t count = CountUpTo(lastQ, number, kLocationNumbers);
    // "A-000" would include row 0, which does not exist.
    if (offset == 0 && number == 0)
        --count; // q = 0 would be row 0
    return count;
}

int64_t TStockModel::RowAtQuantityPosition(int64_t position) const {
    if (position < 0 || position >= m_rows)
        return 0;
    int q = 0;
    // The search ends because m_quantityStart[500] equals m_rows, which is above any accepted
    // position.
    while (m_quantityStart[static_cast<size_t>(q) + 1] <= position)
        ++q;
    const int64_t k = position - m_quantityStart[static_cast<size_t>(q)];
    const int64_t residue = (static_cast<int64_t>(q) * kQuantityInverse) % STOCK_QUANTITY_LIMIT;
    // Within one quantity, rows come in rising row number, which is rising ItemNo. With 1000 rows,
    // position 2 falls in quantity 1 (residue 473) and gives row 473.
    return residue == 0 ? STOCK_QUANTITY_LIMIT * (k + 1) : residue + STOCK_QUANTITY_LIMIT * k;
}

int64_t TStockModel::RowAtKeyPosition(int64_t position) const {
    // Positions are 0-based and rows 1-based, so position 0 is row 1; out of range gives 0.
    return position < 0 || position >= m_rows ? 0 : position + 1;
}
