// What other folders may use of the market-data session.
#pragma once
#include <nanobind/nanobind.h>

namespace vantrel::md {
namespace nb = nanobind;

// Sets to NaN every price that no volume stands behind, in place; returns the same object.
// The trader applies the same rule to its own snapshot answers.
nb::object volume_zero(nb::handle quote);

}  // namespace vantrel::md
