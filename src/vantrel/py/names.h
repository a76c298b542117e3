// Interned attribute names and dict keys, made once when the module's library is loaded.
//
// Use them wherever a name is looked up on a hot path: obj.attr(k::_OrderDict), d[k::InstrumentID].
// To add a name, put one `VANTREL_NAME(Xxx);` line into the list below, keeping it sorted, so that
// additions from several subsystems merge without conflicts.
#pragma once
#include <nanobind/nanobind.h>

namespace vantrel {
namespace nb = nanobind;

// A handle to an interned str that lives as long as the process. The library is loaded by the
// import machinery with the GIL held, so creating the strings during static initialisation is safe.
struct Name : nb::handle {
  explicit Name(const char* text) : nb::handle(PyUnicode_InternFromString(text)), text_(text) {}
  const char* c_str() const { return text_; }

 private:
  const char* text_;
};

#define VANTREL_NAME(ident) inline const ::vantrel::Name ident{#ident}
// For names that are no valid C++ identifier of their own (dunder names): VANTREL_NAME_AS(py_doc, "__doc__").
#define VANTREL_NAME_AS(ident, text) inline const ::vantrel::Name ident{text}

namespace k {
VANTREL_NAME(AskPrice1);
VANTREL_NAME(AskPrice2);
VANTREL_NAME(AskPrice3);
VANTREL_NAME(AskPrice4);
VANTREL_NAME(AskPrice5);
VANTREL_NAME(AskVolume1);
VANTREL_NAME(AskVolume2);
VANTREL_NAME(AskVolume3);
VANTREL_NAME(AskVolume4);
VANTREL_NAME(AskVolume5);
VANTREL_NAME(AveragePrice);
VANTREL_NAME(BackTest);
VANTREL_NAME(BidPrice1);
VANTREL_NAME(BidPrice2);
VANTREL_NAME(BidPrice3);
VANTREL_NAME(BidPrice4);
VANTREL_NAME(BidPrice5);
VANTREL_NAME(BidVolume1);
VANTREL_NAME(BidVolume2);
VANTREL_NAME(BidVolume3);
VANTREL_NAME(BidVolume4);
VANTREL_NAME(BidVolume5);
VANTREL_NAME(CThostFtdcMdSpi);
VANTREL_NAME(CThostFtdcTraderSpi);
VANTREL_NAME(ClosePrice);
VANTREL_NAME(HighestPrice);
VANTREL_NAME(InstrumentID);
VANTREL_NAME(LastPrice);
VANTREL_NAME(LowestPrice);
VANTREL_NAME(OpenPrice);
VANTREL_NAME(THOST_TERT_QUICK);
VANTREL_NAME(Turnover);
VANTREL_NAME(Volume);
VANTREL_NAME(WorkThread);
VANTREL_NAME_AS(py_doc, "__doc__");
VANTREL_NAME_AS(py_file, "__file__");
VANTREL_NAME_AS(py_module, "__module__");
VANTREL_NAME_AS(py_qualname, "__qualname__");
VANTREL_NAME(_Quote);
VANTREL_NAME(_UnsubQuote);
VANTREL_NAME(_asdict);
VANTREL_NAME(_executor);
VANTREL_NAME(_fields);
VANTREL_NAME(_logfile);
VANTREL_NAME(_loop);
VANTREL_NAME(_loop_running);
VANTREL_NAME(_loop_thread);
VANTREL_NAME(_print);
VANTREL_NAME(_quote_queue);
VANTREL_NAME(_subsymbols);
VANTREL_NAME(args);
VANTREL_NAME(daemon);
VANTREL_NAME(kwargs);
VANTREL_NAME(put);
VANTREL_NAME(reqfunc);
VANTREL_NAME(sf);
VANTREL_NAME(target);
}  // namespace k
}  // namespace vantrel
