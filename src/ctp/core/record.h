// Field records generated from fields.def: plain C++ structs, a member table per struct and the
// binary codec.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace ctp {

enum class Kind : uint8_t { Str, Chr, Int, Dbl };

template <class T>
struct MemberDef {
  const char* name;
  Kind kind;
  int T::* i;
  double T::* d;
  std::string T::* s;
};

#define FIELD(n) struct n {
#define STR(m) std::string m;
#define CHR(m) std::string m;
#define INT(m) int m = 0;
#define DBL(m) double m = 0.0;
#define END_FIELD \
  }               \
  ;
#include "fields.def"
#include "internal.def"
#include "field_macros_undef.h"

template <class T>
struct Meta;

#define FIELD(n)                                        \
  template <>                                           \
  struct Meta<n> {                                      \
    static constexpr const char* name = #n;             \
    static const std::vector<MemberDef<n>>& members() { \
      using T = n;                                      \
      static const std::vector<MemberDef<T>> v = {
#define STR(m) {#m, Kind::Str, nullptr, nullptr, &T::m},
#define CHR(m) {#m, Kind::Chr, nullptr, nullptr, &T::m},
#define INT(m) {#m, Kind::Int, &T::m, nullptr, nullptr},
#define DBL(m) {#m, Kind::Dbl, nullptr, &T::m, nullptr},
#define END_FIELD \
  }               \
  ;               \
  return v;       \
  }               \
  }               \
  ;
#include "fields.def"
#include "internal.def"
#include "field_macros_undef.h"

// Marks a message that carries no record (OnRspError).
struct NoRecord {};
template <>
struct Meta<NoRecord> {
  static constexpr const char* name = "NoRecord";
  static const std::vector<MemberDef<NoRecord>>& members() {
    static const std::vector<MemberDef<NoRecord>> v;
    return v;
  }
};

// Calls f.template operator()<T>() for every public field record (not the internal ones).
template <class F>
void for_each_field(F&& f) {
#define FIELD(n) f.template operator()<n>();
#define STR(m)
#define CHR(m)
#define INT(m)
#define DBL(m)
#define END_FIELD
#include "fields.def"
#include "field_macros_undef.h"
}

// ---- codec: little-endian, strings as u16 length + bytes, members in table order ----

struct Writer {
  std::string buf;
  void u8(uint8_t v) { buf.push_back(char(v)); }
  void u16(uint16_t v) { buf.append(reinterpret_cast<const char*>(&v), 2); }
  void u32(uint32_t v) { buf.append(reinterpret_cast<const char*>(&v), 4); }
  void i32(int32_t v) { buf.append(reinterpret_cast<const char*>(&v), 4); }
  void f64(double v) { buf.append(reinterpret_cast<const char*>(&v), 8); }
  void str(std::string_view s) {
    size_t n = s.size() > 0xffff ? 0xffff : s.size();
    u16(uint16_t(n));
    buf.append(s.data(), n);
  }
};

struct Reader {
  const char* p;
  const char* end;
  bool ok = true;
  Reader(const char* b, const char* e) : p(b), end(e) {}
  bool need(size_t n) {
    if (size_t(end - p) < n) ok = false;
    return ok;
  }
  uint8_t u8() {
    if (!need(1)) return 0;
    return uint8_t(*p++);
  }
  uint16_t u16() {
    uint16_t v = 0;
    if (need(2)) {
      std::memcpy(&v, p, 2);
      p += 2;
    }
    return v;
  }
  uint32_t u32() {
    uint32_t v = 0;
    if (need(4)) {
      std::memcpy(&v, p, 4);
      p += 4;
    }
    return v;
  }
  int32_t i32() {
    int32_t v = 0;
    if (need(4)) {
      std::memcpy(&v, p, 4);
      p += 4;
    }
    return v;
  }
  double f64() {
    double v = 0;
    if (need(8)) {
      std::memcpy(&v, p, 8);
      p += 8;
    }
    return v;
  }
  void str(std::string& out) {
    uint16_t n = u16();
    if (!need(n)) return;
    out.assign(p, n);
    p += n;
  }
};

// GCC 12 warns (-Warray-bounds) that the text and double branches below would reach past a record
// that has a single int member; the member table of such a record lists the int alone, so those
// branches are never taken for it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
template <class T>
void encode(Writer& w, const T& rec) {
  for (const auto& m : Meta<T>::members()) {
    switch (m.kind) {
      case Kind::Str:
      case Kind::Chr:
        w.str(rec.*(m.s));
        break;
      case Kind::Int:
        w.i32(rec.*(m.i));
        break;
      case Kind::Dbl:
        w.f64(rec.*(m.d));
        break;
    }
  }
}

template <class T>
bool decode(Reader& r, T& rec) {
  for (const auto& m : Meta<T>::members()) {
    switch (m.kind) {
      case Kind::Str:
      case Kind::Chr:
        r.str(rec.*(m.s));
        break;
      case Kind::Int:
        rec.*(m.i) = r.i32();
        break;
      case Kind::Dbl:
        rec.*(m.d) = r.f64();
        break;
    }
  }
  return r.ok;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace ctp
