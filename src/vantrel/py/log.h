// The log line forms every session uses, so no session code formats dates by hand.
//
//   log::logs_txt(log::stamped("登录成功\n"), self.attr(VTK("_logfile")));         // echoed,
//   default log::logs_txt(log::stamped(label + "发送成功\n"), folder, /*print=*/false);  // quiet
#pragma once
#include <nanobind/nanobind.h>

#include <ctime>
#include <string>
#include <string_view>

namespace vantrel::log {
namespace nb = nanobind;

// The local date and time in the host's default text form: "YYYY-MM-DD HH:MM:SS.ffffff", without
// the point and fraction when the microseconds are zero.
std::string now_text();

// The wall clock's current second, as the forms here read it: time() reads the kernel's coarse
// clock, which lags it by up to a timer tick (a stamp made just after a second began would name the
// second before).
std::time_t now_seconds();

// The local date and time as "YYYY-MM-DD HH:MM:SS" (the "%Y-%m-%d %H:%M:%S" form some lines use).
std::string now_text_seconds();

// The local date and time in a strftime form ("%Y%m%d", "%H:%M:%S", ...; at most 63 bytes).
std::string now_format(const char* fmt);

// now_text() + " -" + text: the usual form of a log text.
std::string stamped(std::string_view text);

// A text as a log line or a refusal shows something sent to it: whole up to 60 bytes, else its
// first 40 bytes (whole UTF-8 characters) and "...(<N>个字符)" with its full length, so that a
// megabyte sent in a field never makes a megabyte line.
std::string brief(std::string_view text);

// repr(v), shown as brief() shows a text, with how long v is by its kind: a text's characters
// ("...(N个字符)"), "...(N字节的bytes)", "...(N个键的dict)", "...(N项的list)" (any other
// len()), or the characters shown when v has no len().
std::string shown(nb::handle v);

// The module's logs_txt: echo `e` (when `print`), then append `e` and the separator line to the
// day's file "<folder>/<YYYY-MM-DD><sf>.txt". An empty or false folder is the default log folder.
// One entry is written with one append, so entries of concurrent writers never mix.
void logs_txt(nb::handle e, nb::handle folder, bool print = true, nb::handle sf = nb::handle());
void logs_txt(std::string_view text, nb::handle folder, bool print = true);

// A logs_txt entry in two steps, for a thread that must not hold the GIL while it writes:
// prepare_entry (with the GIL) makes the entry of `e` for `folder` and `sf` as logs_txt would,
// false (nothing made) for a folder that is not text; append_entry (without the GIL) appends it
// and gives 0 or the errno of the failure, which raise_append_error (with the GIL) raises as
// logs_txt would have.
struct Entry {
  std::string path, dir, text;
  std::string failed;  // the file or folder a failed append was about
};
bool prepare_entry(nb::handle e, nb::handle folder, nb::handle sf, Entry& out);
int append_entry(Entry& entry);
[[noreturn]] void raise_append_error(int err, const Entry& entry);

}  // namespace vantrel::log
