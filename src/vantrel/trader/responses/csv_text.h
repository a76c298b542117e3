// The text of a book's CSV file, built in C++ from values already read out of the records, so the
// lines can be formed and written without the GIL. The form is the one the polars writer gives a
// table whose column types were inferred from every record (see pl::write_csv): the file reads the
// same whichever way it was made.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::trader::responses::csv {

// What a record's value is, as far as the file is concerned. kOther: a value this writer does not
// form (a list, a big number, a subclass of a plain type, ...): the whole table then goes the slow
// way.
enum class Kind : std::uint8_t { kNone, kInt, kFloat, kBool, kText, kOther };

// One value of a row, 8 bytes, read by its kind: the order file keeps a value per field of every
// order, so a text lives in its row's one buffer of texts (`at`, `len`), not in a string of its own.
union Value {
  std::int64_t i = 0;  // kInt, kBool
  double f;            // kFloat
  struct {
    std::uint32_t at, len;
  } text;  // kText
};

// The values of one row, each with its kind beside it, and their texts.
struct Values {
  std::vector<Value> values;
  std::vector<Kind> kinds;
  std::string texts;
  std::string_view text_of(size_t k) const {
    return {texts.data() + values[k].text.at, values[k].text.len};
  }
};

// The type a column gets from every value in it; kMixed when no single type takes them all.
enum class ColumnType : std::uint8_t { kNull, kInt, kFloat, kBool, kText, kMixed };

// Bits of the kinds met in a column (1 << Kind), None left out.
ColumnType column_type(unsigned kinds);

// A float as the file writes it: shortest round-trip digits, fixed notation from 1e-5 up to 1e16,
// exponent notation outside ("1e-7", "1.5e+16"), "NaN", "inf", "-inf".
std::string float_text(double v);

// Appends one field: bare, or in double quotes (inner quotes doubled) when it holds a comma, a
// double quote or a line break.
void append_field(std::string& out, std::string_view text);

// Appends one row: its values under the table's columns (`where[c]` is the index in `row` of
// column c, or -1), separated by commas, ending with a line feed. An empty text and a missing
// value both give an empty field.
void append_row(std::string& out, const Values& row, const std::vector<int>& where,
                const std::vector<ColumnType>& types);

}  // namespace vantrel::trader::responses::csv
