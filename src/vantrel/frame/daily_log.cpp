// logs_txt: the daily text log.
#include <nanobind/stl/string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "frame/frame.h"
#include "frame/owner_channels.h"
#include "frame/parts.h"
#include "py/interp.h"
#include "py/log.h"
#include "py/names.h"

namespace vantrel::log {
namespace {

constexpr std::string_view kSeparator = "\n------------------------------\n";

struct LocalNow {
  std::tm tm{};
  long usec = 0;
};

LocalNow local_now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  LocalNow n;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &n.tm);
  n.usec = tv.tv_usec;
  return n;
}

std::string format_tm(const std::tm& tm, const char* fmt) {
  char buf[64];
  size_t len = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, len);
}

[[noreturn]] void raise_os_error(int err, const std::string& path) {
  errno = err;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw nb::python_error();
}

// Writers in this process take turns; O_APPEND keeps whole entries apart from other processes.
std::mutex& write_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// The file the last entry went to, kept open under write_mutex: a line costs one write, not an
// open, a write and a close. It is opened again for another file, and when the file was removed
// meanwhile (its folder too, which is then made again).
struct OpenLog {
  int fd = -1;
  std::string path;
};
OpenLog& open_log() {
  static OpenLog* log = new OpenLog();
  return *log;
}

int open_entry_file(Entry& entry) {
  int fd = ::open(entry.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0 || errno != ENOENT) return fd < 0 ? -errno : fd;
  std::error_code ec;
  std::filesystem::create_directories(entry.dir, ec);
  if (ec) {
    entry.failed = entry.dir;
    return -ec.value();
  }
  fd = ::open(entry.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  return fd < 0 ? -errno : fd;
}

// Whether the open file still has a name (it was not removed, nor its folder). Only the link
// count is asked for: a full fstat also reads the file's times, and a file whose times were read
// takes a fine-grained time stamp (an inode update through the journal) at each following write.
bool still_linked(int fd) {
#ifdef STATX_NLINK
  struct statx sx{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_NLINK, &sx) == 0 && (sx.stx_mask & STATX_NLINK))
    return sx.stx_nlink != 0;
#endif
  struct stat st{};
  return ::fstat(fd, &st) == 0 && st.st_nlink != 0;
}

int append_locked(Entry& entry) {
  OpenLog& log = open_log();
  if (log.fd >= 0) {
    if (log.path != entry.path || !still_linked(log.fd)) {
      ::close(log.fd);
      log.fd = -1;
    }
  }
  // What a failure is about: the file, unless the opening names its folder.
  entry.failed.clear();
  if (log.fd < 0) {
    int fd = open_entry_file(entry);
    if (fd < 0) {
      if (entry.failed.empty()) entry.failed = entry.path;
      return -fd;
    }
    log.fd = fd;
    log.path = entry.path;
  }
  size_t done = 0;
  while (done < entry.text.size()) {
    ssize_t n = ::write(log.fd, entry.text.data() + done, entry.text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(log.fd);
      log.fd = -1;
      entry.failed = entry.path;
      return err;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::string now_text() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // Every log line starts with this: the date and time of day are worked out once a second per
  // thread, and only the microseconds for each line.
  thread_local time_t shown_secs = -1;
  thread_local char shown[32];
  thread_local size_t shown_len = 0;
  if (tv.tv_sec != shown_secs) {
    std::tm tm{};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    shown_len = std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M:%S", &tm);
    shown_secs = tv.tv_sec;
  }
  std::string s(shown, shown_len);
  if (tv.tv_usec != 0) {
    char frac[8] = {'.'};
    long usec = tv.tv_usec;
    for (int i = 6; i >= 1; --i, usec /= 10) frac[i] = static_cast<char>('0' + usec % 10);
    s.append(frac, 7);
  }
  return s;
}

std::time_t now_seconds() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv.tv_sec;
}

std::string now_text_seconds() { return now_format("%Y-%m-%d %H:%M:%S"); }

std::string now_format(const char* fmt) { return format_tm(local_now().tm, fmt); }

namespace {

constexpr size_t kWhole = 60, kKept = 40;

// The first kKept bytes of `text` (whole UTF-8 characters) and, in brackets, how long the value
// is: `length` as said by `unit` ("个字符" when none is given).
std::string cut(std::string_view text, Py_ssize_t length, const std::string& unit = "个字符") {
  size_t at = kKept;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return std::string(text.substr(0, at)) + "...(" + std::to_string(length) + unit + ")";
}

// How len(v) counts, said after the count: a text's characters, bytes, a mapping's keys, any
// other collection's items, each named with its kind; "" when it has no len().
std::string length_unit(nb::handle v) {
  if (PyUnicode_Check(v.ptr())) return "个字符";
  std::string kind = nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(v.ptr())))
                                 .attr("__name__"))
                         .c_str();
  if (PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr())) return "字节的" + kind;
  if (PyDict_Check(v.ptr())) return "个键的" + kind;
  return "项的" + kind;
}

Py_ssize_t characters(std::string_view utf8) {
  Py_ssize_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string brief(std::string_view text) {
  return text.size() <= kWhole ? std::string(text) : cut(text, characters(text));
}

std::string shown(nb::handle v) {
  nb::str r = nb::repr(v);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(r.ptr(), &size);
  if (!utf8) throw nb::python_error();
  std::string_view text(utf8, static_cast<size_t>(size));
  if (text.size() <= kWhole) return std::string(text);
  Py_ssize_t length = PyObject_Length(v.ptr());
  if (length < 0) {  // no len(): the characters of what is shown
    PyErr_Clear();
    return cut(text, PyUnicode_GET_LENGTH(r.ptr()));
  }
  return cut(text, length, length_unit(v));
}

std::string stamped(std::string_view text) {
  std::string s = now_text();
  s += " -";
  s += text;
  return s;
}

int append_entry(Entry& entry) {
  std::lock_guard<std::mutex> lock(write_mutex());
  return append_locked(entry);
}

namespace {

// With the GIL: a writer that finds the file free appends at once, holding the GIL over one
// append to the page cache. Letting the GIL go would hand it to a waiting worker, and getting it
// back costs more than the write. A writer that finds another one writing waits without it.
int append_holding_gil(Entry& entry) {
  {
    std::unique_lock<std::mutex> lock(write_mutex(), std::try_to_lock);
    if (lock.owns_lock()) return append_locked(entry);
  }
  nb::gil_scoped_release release;
  return append_entry(entry);
}

// The day's file of a folder without a suffix, as last worked out (with the GIL held): a session
// logs to one folder, so its path is made again only when the second or the folder changes.
struct DayFile {
  PyObject* folder = nullptr;  // owned; a text, so its value stays what it was
  time_t secs = -1;
  std::string path, dir;
};

DayFile& day_file() {
  static DayFile* last = new DayFile();  // never freed: its reference may outlive the interpreter
  return *last;
}

// The day's file of `folder` and `sf` into `out`; false for a folder that is not text.
bool entry_file(nb::handle folder, nb::handle sf, Entry& out) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  DayFile& last = day_file();
  // Kept only for texts (the same object is then the same folder) and with the fast paths on.
  const bool keep =
      (!sf.is_valid() || (py::exact_str(sf) && PyUnicode_GET_LENGTH(sf.ptr()) == 0)) &&
      folder.is_valid() && py::exact_str(folder);
  if (keep && last.folder == folder.ptr() && last.secs == tv.tv_sec) {
    out.path = last.path;
    out.dir = last.dir;
    return true;
  }
  std::string dir;
  if (!folder.is_valid() || !PyObject_IsTrue(folder.ptr())) {
    if (PyErr_Occurred()) throw nb::python_error();
    dir = frame::default_log_folder();
  } else if (nb::isinstance<nb::str>(folder)) {
    dir = nb::cast<std::string>(folder);
  } else {
    return false;
  }
  std::string suffix;
  if (sf.is_valid()) suffix = nb::cast<std::string>(nb::str(sf));
  // The system calls below stop at a NUL: the file would silently land somewhere else.
  if (dir.find('\0') != std::string::npos)
    throw nb::value_error("logs_txt: 日志文件夹不能含 NUL 字符");
  if (suffix.find('\0') != std::string::npos)
    throw nb::value_error("logs_txt: 文件名后缀不能含 NUL 字符");
  std::tm tm{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  out.path = dir + "/" + format_tm(tm, "%Y-%m-%d") + suffix + ".txt";
  out.dir = std::move(dir);
  if (keep && PyObject_IsTrue(folder.ptr()) == 1) {
    Py_XSETREF(last.folder, Py_NewRef(folder.ptr()));  // lets go of a text: no code runs
    last.secs = tv.tv_sec;
    last.path = out.path;
    last.dir = out.dir;
  }
  return true;
}

void set_text(Entry& out, std::string_view text) {
  out.text.clear();
  out.text.reserve(text.size() + kSeparator.size());
  out.text.append(text);
  out.text.append(kSeparator);
}

[[noreturn]] void refuse_folder(nb::handle folder) {
  // A path object still gets its folder, but the file name is built by text concatenation.
  nb::module_::import_("os").attr("makedirs")(folder, nb::arg("exist_ok") = true);
  PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%s\") to str",
               Py_TYPE(folder.ptr())->tp_name);
  throw nb::python_error();
}

}  // namespace

void raise_append_error(int err, const Entry& entry) { raise_os_error(err, entry.failed); }

bool prepare_entry(nb::handle e, nb::handle folder, nb::handle sf, Entry& out) {
  if (!entry_file(folder, sf, out)) return false;
  if (!nb::isinstance<nb::str>(e)) {
    // As an append of nothing: the day's file is there, and the text is refused.
    out.text.clear();
    if (int err = append_entry(out)) raise_append_error(err, out);
    PyErr_Format(PyExc_TypeError, "write() argument must be str, not %s",
                 Py_TYPE(e.ptr())->tp_name);
    throw nb::python_error();
  }
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(e.ptr(), &len);
  if (!utf8) throw nb::python_error();
  set_text(out, std::string_view(utf8, static_cast<size_t>(len)));
  return true;
}

void logs_txt(nb::handle e, nb::handle folder, bool print, nb::handle sf) {
  if (print) nb::module_::import_("builtins").attr("print")(e);
  Entry entry;
  if (!prepare_entry(e, folder, sf, entry)) refuse_folder(folder);
  if (int err = append_holding_gil(entry)) raise_append_error(err, entry);
}

void logs_txt(std::string_view text, nb::handle folder, bool print) {
  if (print) {
    logs_txt(nb::str(text.data(), text.size()), folder, true, nb::handle());
    return;
  }
  // Quiet: the text goes to the file as it is, without a round trip through a Python str. The
  // thread's entry is used again line after line: its texts keep their room, so a line costs no
  // allocation (a line logged while the thread's entry is in use, from the code a failure runs,
  // gets its own).
  thread_local Entry kept;
  thread_local bool kept_busy = false;
  Entry own;
  const bool reuse = !kept_busy;
  Entry& entry = reuse ? kept : own;
  struct Busy {
    bool on;
    explicit Busy(bool b) : on(b) {
      if (on) kept_busy = true;
    }
    ~Busy() {
      if (!on) return;
      kept_busy = false;
      // A rare long line does not keep its room.
      if (kept.text.capacity() > (size_t{1} << 16)) std::string().swap(kept.text);
    }
  } busy(reuse);
  if (!entry_file(folder, nb::handle(), entry)) refuse_folder(folder);
  set_text(entry, text);
  if (int err = append_holding_gil(entry)) raise_append_error(err, entry);
}

}  // namespace vantrel::log

namespace vantrel::frame {

void write_failed(nb::handle session, nb::python_error& e, const char* owner_channel) {
  if (!e.matches(PyExc_OSError)) throw;
  // Told once: a full disk fails every write after the first, and the log is no place for it.
  if (PyObject_HasAttrString(session.ptr(), "_write_failure")) return;
  std::string text = log::stamped("日志或文件写入失败,会话继续运行,但记录不再完整:" +
                                  std::string(nb::str(e.value()).c_str()));
  nb::setattr(session, "_write_failure", nb::str(text.c_str(), text.size()));
  nb::module_ sys = nb::module_::import_("sys");
  nb::module_::import_("builtins")
      .attr("print")(text, nb::arg("file") = sys.attr("stderr"), nb::arg("flush") = true);
  nb::object notify = nb::getattr(session, "_Notify", nb::none());
  if (!PyDict_Check(notify.ptr())) return;
  PyObject* chan = PyDict_GetItemString(notify.ptr(), owner_channel);
  if (!chan) return;
  nb::dict told;
  told["error"] = nb::str(text.c_str(), text.size());
  told["return"] = true;
  owner_put(session, {chan, "Notify", py::named(owner_channel)}, told, owner_channel);
}

void session_log(nb::handle session, nb::handle text, bool echo, const char* owner_channel) {
  try {
    log::logs_txt(text, nb::getattr(session, "_logfile"), echo);
  } catch (nb::python_error& e) {
    write_failed(session, e, owner_channel);
  }
}

void session_log(nb::handle session, std::string_view text, bool echo, const char* owner_channel) {
  try {
    // Every send line passes here: the name is interned once, not made anew.
    log::logs_txt(text, nb::getattr(session, VTK("_logfile")), echo);
  } catch (nb::python_error& e) {
    write_failed(session, e, owner_channel);
  }
}

void bind_daily_log(nb::module_& m) {
  m.def(
      "logs_txt",
      [](nb::handle e, nb::handle logfile, nb::handle _print, nb::handle sf) {
        int print = PyObject_IsTrue(_print.ptr());
        if (print < 0) throw nb::python_error();
        log::logs_txt(e, logfile, print != 0, sf);
      },
      nb::arg("e").none(), nb::arg("logfile").none(), nb::arg("_print").none() = true,
      nb::arg("sf").none() = "",
      "Echo `e` when `_print` is true, then append it and a separator line to the day's file "
      "<logfile>/<YYYY-MM-DD><sf>.txt (an empty `logfile` selects the folder logs beside the "
      "module).");
}

}  // namespace vantrel::frame
