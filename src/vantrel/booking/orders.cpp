#include "booking/orders.h"

#include <cstdint>

namespace vantrel::booking {

namespace {

using u128 = unsigned __int128;

// A plain decimal text as digits times a power of ten: [+-]digits[.digits][(e|E)[+-]digits].
struct Decimal {
  u128 digits = 0;
  int exponent = 0;
};

std::optional<Decimal> parse_decimal(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  Decimal d;
  int significant = 0, fraction = 0;
  bool any = false, point = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    any = true;
    if (point) ++fraction;
    if (significant > 0 || c != '0') {
      if (++significant > 18) return std::nullopt;
    }
    d.digits = d.digits * 10 + static_cast<unsigned>(c - '0');
  }
  if (!any) return std::nullopt;
  int exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    int n = 0;
    bool digits = false;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      digits = true;
      if (n > 1000) return std::nullopt;
      n = n * 10 + (t[i] - '0');
    }
    if (!digits) return std::nullopt;
    exp = negative ? -n : n;
  }
  if (i != t.size()) return std::nullopt;
  d.exponent = exp - fraction;
  return d;
}

u128 pow10(int n) {
  u128 p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

}  // namespace

std::optional<bool> decimal_multiple(std::string_view dividend, std::string_view divisor) {
  std::optional<Decimal> a = parse_decimal(dividend), b = parse_decimal(divisor);
  if (!a || !b || b->digits == 0) return std::nullopt;
  if (a->digits == 0) return true;
  // Both on the smaller exponent: whole numbers of the same unit.
  int unit = a->exponent < b->exponent ? a->exponent : b->exponent;
  int shift_a = a->exponent - unit, shift_b = b->exponent - unit;
  if (shift_a > 18 || shift_b > 18) return std::nullopt;
  u128 x = a->digits * pow10(shift_a), y = b->digits * pow10(shift_b);
  // Prices and ticks fit 64 bits, whose division is the cheaper one; so does any quotient then.
  if ((x >> 64) == 0 && (y >> 64) == 0)
    return static_cast<std::uint64_t>(x) % static_cast<std::uint64_t>(y) == 0;
  // A decimal remainder whose quotient has more digits than its precision (28) is refused.
  if (x / y >= pow10(28)) return std::nullopt;
  return x % y == 0;
}

bool within_price_limits(double price, double upper, double lower) {
  if (upper > lower) return lower <= price && price <= upper;
  return upper == lower && price == upper;
}

bool within_banding(double price, double banding_upper, double banding_lower, double upper,
                    double lower) {
  if (banding_lower == banding_upper) return true;
  if (!(banding_lower < banding_upper)) return false;
  // max() and min() as the host language takes them: the first argument unless the second is
  // strictly beyond it, so a NaN first argument stays.
  double low = lower > banding_lower ? lower : banding_lower;
  double high = upper < banding_upper ? upper : banding_upper;
  return low <= price && price <= high;
}

double estimate_price(double last, double upper, double lower, double pre_settlement) {
  return (upper >= last && last >= lower) ? last : pre_settlement;
}

double volume_cost(double volume, double price, double multiple, double by_money,
                   double by_volume) {
  return volume * (price * multiple * by_money + by_volume);
}

std::optional<KeptReading> kept_order_reading(long long total, long long traded, char status,
                                              bool working, long long filled_in_trades,
                                              bool cancel_refused) {
  // More than the order's volume cannot all be its own fills: the trade book says nothing of it.
  const long long fills = filled_in_trades > total ? 0 : filled_in_trades;
  const long long now = fills > traded ? fills : traded;
  KeptReading r{status, now, false};
  if (total > 0 && now == total)
    r.status = '0';
  else if (cancel_refused)
    r = {now > 0 ? '2' : '5', now, true};
  else if (working && now > traded)
    r.status = '1';
  if (r.status == status && r.traded == traded) return std::nullopt;
  return r;
}

}  // namespace vantrel::booking
