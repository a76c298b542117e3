// The GIL helpers (common/gil.h) under the toolkit's namespace, as the system's code names them.
#pragma once
#include "common/gil.h"

namespace vantrel::py {
using tarvesk::gil::GilRelease;
using tarvesk::gil::on_main_thread;
using tarvesk::gil::without_gil;
}  // namespace vantrel::py
