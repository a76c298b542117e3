// The frame's pieces as the import steps in module.cpp put them on the module.
#pragma once
#include <nanobind/nanobind.h>

namespace vantrel::frame {
namespace nb = nanobind;

void bind_front_selection(nb::module_& m);  // _measure_latency, select_fastest_front
void bind_daily_log(nb::module_& m);        // logs_txt
nb::object make_async_task_runner_class();  // AsyncTaskRunner

}  // namespace vantrel::frame
