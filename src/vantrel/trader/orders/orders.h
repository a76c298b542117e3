// Order entry with its pre-trade checks, cancels, price validity and the order-risk figures.
#pragma once
#include <nanobind/nanobind.h>

namespace vantrel::trader::orders {
namespace nb = nanobind;

// insert_order, cancel_order, is_multiple_of_decimal, check_price, get_order_risk and
// get_order_risk2 into the TraderApi namespace.
void add_order_methods(nb::dict ns);

// Decimal(str(dividend)) % Decimal(str(divisor)) == 0, texts taken as they are; raises the decimal
// module's InvalidOperation for a zero divisor.
bool is_multiple_of_decimal(nb::handle dividend, nb::handle divisor);

}  // namespace vantrel::trader::orders
