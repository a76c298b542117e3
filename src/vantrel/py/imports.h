// The modules chosen and loaded at import (the CTP binding, the companions, host libraries) and the
// package's paths. The import steps set them once; everything else only reads them.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

namespace vantrel::py {
namespace nb = nanobind;

struct Imports {
  // The CTP binding chosen at import: the project's own modules, or openctp_ctp's.
  nb::object tdapi, mdapi;
  // Companions and host libraries.
  nb::object polars, weftchannel, BackTest;
  nb::object Quote, Account, Position, Order, Trade, InstrumentProperty;
  nb::object asyncio, ThreadPoolExecutor, partial, traceback, json, copy, inspect;
  // The live trading session class, once made, and what its namespace held then: its own
  // methods, told apart from anything put in their place later.
  nb::object TraderApi, TraderApi_own;
  // Module paths: the module file, the package's libs folder, the package folder, its parent.
  std::string current_path, libs_dir, tarvesk_dir, parent_dir;
};

// Lives for the whole process (never destroyed, so no reference is dropped after the interpreter
// ends).
Imports& imports();

}  // namespace vantrel::py
