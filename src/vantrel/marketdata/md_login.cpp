// Connection and login callbacks: log in after every connection, keep the two connection flags,
// tell the owner when the session is ready, and subscribe again what was subscribed.
#include <cstdio>

#include "md_internal.h"
#include "py/log.h"

namespace vantrel::md {

static void on_front_connected(nb::handle self) {
  char lat[64];
  snprintf(lat, sizeof lat, "%.3f", nb::cast<double>(self.attr(VTK("lat"))));
  echo(log::now_text_seconds() + " -行情地址连接成功,网络完成3次握手最低延时: " + lat + " ms\n");

  nb::object field = login_field(self);
  nb::int_ n = next_request_id(self);
  nb::object rc = self.attr(VTK("CMdApi")).attr(VTK("ReqUserLogin"))(field, n);

  std::string line = log::stamped("请求登录行情账户:" + code_text(rc) + "\n");
  log(self, line, false);
  if (!rc.equal(nb::int_(0))) echo(line);
  self.attr(VTK("_TimeFrequency")).attr(VTK("clear"))();
  nb::setattr(self, VTK("Disconnected"), nb::bool_(false));
}

static void on_front_disconnected(nb::handle self, nb::handle reason) {
  nb::setattr(self, VTK("_is_login"), nb::bool_(false));
  if (!nb::cast<bool>(nb::bool_(self.attr(VTK("Disconnected"))))) {
    nb::object text = self.attr(VTK("_nReason")).attr(VTK("get"))(reason, nb::str("未知原因"));
    log(self, log::now_text_seconds() + " -行情连接失败,错误原因:" + text_of(reason) + "-" +
                  text_of(text) + "\n");
  }
  nb::setattr(self, VTK("Disconnected"), nb::bool_(true));
}

// Ids to subscribe again after a fresh login: the cached ones in cache order, then those
// requested that never ticked (sorted, for a stable order), except unsubscribed ones.
static nb::list resubscription_ids(nb::handle self) {
  nb::object quote = self.attr(VTK("_Quote"));
  nb::object unsub = self.attr(VTK("_UnsubQuote"));
  nb::list ids;
  for (nb::handle id : quote) ids.append(id);
  nb::list pending;
  for (nb::handle id : self.attr(VTK("_subsymbols")))
    if (!in_set(quote, id) && !in_set(unsub, id)) pending.append(id);
  pending.sort();
  for (nb::handle id : pending) ids.append(id);
  return ids;
}

static void on_rsp_user_login(nb::handle self, nb::handle login, nb::handle info, nb::handle,
                              nb::handle last) {
  nb::object rsp = record_dict(login);
  nb::object err = record_dict(info);
  if (!err.is_none() && nb::len(err) > 0 && !err[VTK("ErrorID")].equal(nb::int_(0))) {
    std::string text =
        log::stamped("登录行情账户失败,错误信息:" + text_of(err[VTK("ErrorMsg")]) + "\n");
    log(self, text);
    // Without this the owner would wait for LoginReady that never comes.
    report_owner(self, text);
    return;
  }
  if (!nb::cast<bool>(nb::bool_(last))) return;
  log(self, log::stamped("行情登录成功\n"), true);
  if (nb::cast<bool>(nb::bool_(self.attr(VTK("_is_login"))))) return;
  self.attr(VTK("ReqBack"))(true, false);
  nb::setattr(self, VTK("_is_login"), nb::bool_(true));
  if (!rsp.is_none())
    nb::setattr(self, VTK("TradingDay"), rsp[VTK("TradingDay")]);
  else if (!nb::hasattr(self, VTK("TradingDay")))
    nb::setattr(self, VTK("TradingDay"), nb::str(""));

  nb::list ids = resubscription_ids(self);
  if (nb::len(ids) == 0) return;
  nb::object unsub = self.attr(VTK("_UnsubQuote"));
  queue_batches(self, self.attr(VTK("CMdApi")).attr(VTK("SubscribeMarketData")), "订阅行情", ids,
                nb::handle(), [&](nb::handle batch) {
                  for (nb::handle id : batch) sets_discard(unsub, id);
                });
}

void add_login_methods(nb::dict ns) {
  def_method(ns, "OnFrontConnected", &on_front_connected);
  def_method(ns, "OnFrontDisconnected", &on_front_disconnected, nb::arg("nReason").none());
  def_method(ns, "OnRspUserLogin", &on_rsp_user_login, nb::arg("pRspUserLogin").none(),
             nb::arg("pRspInfo").none(), nb::arg("nRequestID").none(), nb::arg("bIsLast").none());
}

}  // namespace vantrel::md
