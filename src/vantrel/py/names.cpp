#include "py/names.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace vantrel::py {

::nanobind::handle named(const char* s) {
  // Keyed by the text, not the pointer: a caller's buffer may hold another name next time. The
  // views point into the interned strings, which are never freed.
  static auto* names = new std::unordered_map<std::string_view, PyObject*>();
  // Most callers pass the same literal each time: a small table by its address is looked at
  // first (bounded, so passing ever new buffers costs no memory), its text checked.
  struct Seen {
    const char* at = nullptr;
    const char* text = nullptr;  // the name's own UTF-8, kept by the interned string
    PyObject* name = nullptr;
  };
  static Seen seen[256];
  Seen& slot = seen[(reinterpret_cast<std::uintptr_t>(s) >> 3) & 255];
  if (slot.at == s && std::strcmp(slot.text, s) == 0) return slot.name;
  auto it = names->find(std::string_view(s));
  if (it != names->end()) {
    slot = {s, it->first.data(), it->second};
    return it->second;
  }
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) throw ::nanobind::python_error();
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &n);
  if (!utf8) {
    Py_DECREF(o);
    throw ::nanobind::python_error();
  }
  names->emplace(std::string_view(utf8, static_cast<size_t>(n)), o);
  slot = {s, utf8, o};
  return o;
}

}  // namespace vantrel::py
