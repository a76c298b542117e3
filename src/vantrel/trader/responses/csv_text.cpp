/*
 * Folds the kinds met in a column into one column type, then appends rows of typed cells to a
 * caller's string under those types. A column's type must be settled from all its values before
 * the first row is formed, because a whole number reads differently in a float column. No Python
 * object is touched and no state is kept between calls.
 */
#include "trader/responses/csv_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vantrel::trader::responses::csv {

namespace {

constexpr unsigned bit(Kind k) { return 1u << static_cast<unsigned>(k); }

}  // namespace

ColumnType column_type(unsigned kinds) {
  // None does not widen a column: whole numbers with gaps stay kInt, and a column holding only
  // None becomes kNull.
  kinds &= ~bit(Kind::kNone);
  if (kinds == 0) return ColumnType::kNull;
  if (kinds == bit(Kind::kInt)) return ColumnType::kInt;
  if ((kinds & ~(bit(Kind::kInt) | bit(Kind::kFloat))) == 0) return ColumnType::kFloat;
  if (kinds == bit(Kind::kBool)) return ColumnType::kBool;
  // Texts beside whole numbers make a text column, the numbers written in decimal (a detail's
  // field that the broker's answer gives as text and the session's own booking as a number).
  if ((kinds & ~(bit(Kind::kText) | bit(Kind::kInt))) == 0) return ColumnType::kText;
  // Floats beside text, booleans beside any other kind, and any kOther value end here.
  return ColumnType::kMixed;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double:
  // 1234.5 comes as "1.2345e+03", hence digits "12345" and exponent 3.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = negative ? "-" : "";
  if (exponent >= -5 && exponent < 16) {
    if (exponent >= 0) {
      size_t whole = static_cast<size_t>(exponent) + 1;
      // With digits "1" and exponent 2, two zeros are added to give "100.0"; "12345" with exponent
      // 3 is split after four digits into "1234.5".
      if (digits.size() <= whole) {
        out += digits + std::string(whole - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, whole) + "." + digits.substr(whole);
      }
    } else {
      // Digits "12" with exponent -4 take three zeros: "0.00012".
      out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += exponent > 0 ? "e+" : "e-";
  // Going through the integer drops the zero padding of to_chars, so "1e-07" becomes "1e-7".
  out += std::to_string(std::abs(exponent));
  return out;
}

void append_field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_row(std::string& out, const Values& row, const std::vector<int>& where,
                const std::vector<ColumnType>& types) {
  char buf[32];
  for (size_t c = 0; c < where.size(); ++c) {
    if (c) out += ',';
    // The comma is already written, so a column this row lacks still keeps its place.
    if (where[c] < 0) continue;
    const auto k = static_cast<size_t>(where[c]);
    const Value& cell = row.values[k];
    switch (row.kinds[k]) {
      case Kind::kInt:
        if (types[c] == ColumnType::kFloat) {
          out += float_text(static_cast<double>(cell.i));
        } else {
          auto r = std::to_chars(buf, buf + sizeof buf, cell.i);
          out.append(buf, r.ptr);
        }
        break;
      case Kind::kFloat:
        out += float_text(cell.f);
        break;
      case Kind::kBool:
        out += cell.i ? "true" : "false";
        break;
      case Kind::kText:
        append_field(out, row.text_of(k));
        break;
      default:
        break;
    }
  }
  out += '\n';
}

}  // namespace vantrel::trader::responses::csv
