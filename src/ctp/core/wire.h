// Frames of the wire protocol and the socket helpers both ends use.
//
// Frame: u32 length of what follows | u16 message number | i32 request id | u8 flags | [i32
// ErrorID, str ErrorMsg when FLAG_INFO] | [record when FLAG_RECORD]. The record's type follows from
// the message.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "record.h"

namespace ctp {

enum class Api : uint8_t { TD, MD, ANY };
enum class Dir : uint8_t { REQ, CB };
enum class Form : uint8_t { NONE, RSP, RTN, ERRRTN, ERR };

enum Msg : uint16_t {
#define MSG(api, dir, name, rec, form) api##_##name,
#include "messages.def"
#undef MSG
  MSG_COUNT
};

struct MsgInfo {
  Api api;
  Dir dir;
  Form form;
  const char* name;
  const char* record;  // name of the record type
};

inline const MsgInfo& msg_info(unsigned id) {
  static const MsgInfo table[] = {
#define MSG(api, dir, name, rec, form) {Api::api, Dir::dir, Form::form, #name, #rec},
#include "messages.def"
#undef MSG
  };
  return table[id];
}

constexpr uint8_t FLAG_LAST = 1;
constexpr uint8_t FLAG_INFO = 2;
constexpr uint8_t FLAG_RECORD = 4;
constexpr uint32_t MAX_FRAME =
    1u << 20;  // far above any record; a larger length means a broken stream

// Disconnect reasons of the CTP API.
constexpr int REASON_READ_FAIL = 0x1001;
constexpr int REASON_WRITE_FAIL = 0x1002;
constexpr int REASON_HB_RECV_TIMEOUT = 0x2001;
constexpr int REASON_HB_SEND_TIMEOUT = 0x2002;
constexpr int REASON_BAD_PACKET = 0x2003;

struct FrameView {
  uint16_t msg = 0;
  int32_t request_id = 0;
  uint8_t flags = 0;
  int32_t error_id = 0;
  std::string_view error_msg;
  const char* rec = nullptr;  // record bytes (when FLAG_RECORD)
  const char* end = nullptr;
};

// Frame header and optional info; the length is filled in by end_frame. Returns where the frame
// starts. Both are forced inline: the modules build for size, and every tick goes through them.
[[gnu::always_inline]] inline size_t begin_frame(Writer& w, uint16_t msg, int32_t request_id,
                                                 uint8_t flags,
                                                 const CThostFtdcRspInfoField* info) {
  size_t start = w.buf.size();
  w.u32(0);
  w.u16(msg);
  w.i32(request_id);
  w.u8(uint8_t(flags | (info ? FLAG_INFO : 0)));
  if (info) {
    w.i32(info->ErrorID);
    w.str(info->ErrorMsg);
  }
  return start;
}

[[gnu::always_inline]] inline void end_frame(Writer& w, size_t start) {
  uint32_t len = uint32_t(w.buf.size() - start - 4);
  std::memcpy(&w.buf[start], &len, 4);
}

// Appends one frame to out. rec may be null (no record).
template <class T>
void put_frame(std::string& out, uint16_t msg, int32_t request_id, bool last,
               const CThostFtdcRspInfoField* info, const T* rec) {
  Writer w;
  w.buf.swap(out);
  size_t start = begin_frame(w, msg, request_id,
                             uint8_t((last ? FLAG_LAST : 0) | (rec ? FLAG_RECORD : 0)), info);
  if (rec) encode(w, *rec);
  end_frame(w, start);
  w.buf.swap(out);
}

// A frame whose record is already encoded (echoing a request's record back).
inline void put_frame_raw(std::string& out, uint16_t msg, int32_t request_id, bool last,
                          const CThostFtdcRspInfoField* info, std::string_view rec) {
  Writer w;
  w.buf.swap(out);
  size_t start =
      begin_frame(w, msg, request_id, uint8_t((last ? FLAG_LAST : 0) | FLAG_RECORD), info);
  w.buf.append(rec.data(), rec.size());
  end_frame(w, start);
  w.buf.swap(out);
}

inline void put_frame(std::string& out, uint16_t msg, int32_t request_id, bool last,
                      const CThostFtdcRspInfoField* info) {
  put_frame<NoRecord>(out, msg, request_id, last, info, nullptr);
}

// Parses one frame at [p, end). Returns bytes used, 0 when incomplete, -1 when the stream is
// broken.
inline long parse_frame(const char* p, const char* end, FrameView& f) {
  if (end - p < 4) return 0;
  uint32_t len;
  std::memcpy(&len, p, 4);
  if (len > MAX_FRAME || len < 7) return -1;
  if (size_t(end - p) < 4 + size_t(len)) return 0;
  Reader r(p + 4, p + 4 + len);
  f.msg = r.u16();
  f.request_id = r.i32();
  f.flags = r.u8();
  f.error_id = 0;
  f.error_msg = {};
  if (f.flags & FLAG_INFO) {
    f.error_id = r.i32();
    uint16_t n = r.u16();
    if (!r.need(n)) return -1;
    f.error_msg = std::string_view(r.p, n);
    r.p += n;
  }
  if (!r.ok || f.msg >= MSG_COUNT) return -1;
  f.rec = (f.flags & FLAG_RECORD) ? r.p : nullptr;
  f.end = p + 4 + len;
  return long(4 + len);
}

template <class T>
bool decode_record(const FrameView& f, T& rec) {
  Reader r(f.rec, f.end);
  return decode(r, rec);
}

// "tcp://host:port" -> host, port. False when the text is no such address.
bool parse_address(std::string_view addr, std::string& host, int& port);

}  // namespace ctp
