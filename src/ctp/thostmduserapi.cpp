// tarvesk.libs.thostmduserapi: the market-data API of the project's CTP binding.
#include "binding.h"

using namespace ctp;
using namespace ctp::py;

NB_MODULE(thostmduserapi, m) {
  // bind_module returns the class object for the market-data side; the factory and the two
  // subscription calls are then added to it here.
  auto cls = bind_module<Api::MD>(
      m, "CTP market-data API of tarvesk's own binding (speaks to tarvesk.simfront over TCP).",
      "CThostFtdcMdApi", "CThostFtdcMdSpi");
  cls.def_static(
         "CreateFtdcMdApi",
         [](const std::string& flow_prefix, bool udp, bool multicast, bool production_mode) {
           (void)flow_prefix, (void)udp, (void)multicast, (void)production_mode;  // TCP only
           // Each call creates a separate object, and take_ownership makes the Python wrapper
           // responsible for deleting it.
           return new ApiObject<Api::MD>();
         },
         nb::arg("pszFlowPath") = "", nb::arg("bIsUsingUdp") = false,
         nb::arg("bIsMulticast") = false, nb::arg("bIsProductionMode") = true,
         nb::rv_policy::take_ownership)
      .def(
          "SubscribeMarketData",
          [](ApiObject<Api::MD>& self, nb::handle ids, int count) {
            // Subscribing and unsubscribing share one path and differ only in the message number;
            // ids and count are passed on unchanged.
            return self.subscribe(MD_SubscribeMarketData, ids, count);
          },
          nb::arg("ppInstrumentID"), nb::arg("nCount"))
      .def(
          "UnSubscribeMarketData",
          [](ApiObject<Api::MD>& self, nb::handle ids, int count) {
            return self.subscribe(MD_UnSubscribeMarketData, ids, count);
          },
          nb::arg("ppInstrumentID"), nb::arg("nCount"));
}
