// tarvesk.libs.thosttraderapi: the trader API of the project's CTP binding.
#include "binding.h"

using namespace ctp;
using namespace ctp::py;

NB_MODULE(thosttraderapi, m) {
  // The shared binding is instantiated for the trader side; only the factory and the two topic
  // calls are added here.
  auto cls = bind_module<Api::TD>(
      m, "CTP trader API of tarvesk's own binding (speaks to tarvesk.simfront over TCP).",
      "CThostFtdcTraderApi", "CThostFtdcTraderSpi");
  // Both arguments have defaults and neither affects the object created, so calls with or without
  // them give the same result.
  cls.def_static(
         "CreateFtdcTraderApi",
         [](const std::string& flow_prefix, bool production_mode) {
           (void)flow_prefix;  // nothing is written to the flow folder
           (void)production_mode;
           // Python owns the new object through take_ownership.
           return new ApiObject<Api::TD>();
         },
         nb::arg("pszFlowPath") = "", nb::arg("bIsProductionMode") = true,
         nb::rv_policy::take_ownership)
      .def("SubscribePrivateTopic", &ApiObject<Api::TD>::SubscribePrivateTopic,
           nb::arg("nResumeType"))
      .def("SubscribePublicTopic", &ApiObject<Api::TD>::SubscribePublicTopic,
           nb::arg("nResumeType"));
}
