// cancel_order: a working order of the book is cancelled through the order sender; a finished or
// unknown one is refused with a text.
#include "trader/orders/internal.h"

namespace vantrel::trader::orders {

namespace {

const char* const kCancelDoc =
    "监控撤单是否成功需要时间,也可在下一行情变动或委托单状态变动时若撤单未完成再次撤单,"
    "撤单失败应该会体现在状态信息里";

nb::object logged(nb::handle self, const std::string& line, bool echo) {
  log_line(self, line, echo);
  return nb::str(line.c_str(), line.size());
}

bool finished(nb::handle status) {
  for (const char* code : {"0", "2", "4", "5"})
    if (is_text(status, code)) return true;
  return false;
}

nb::object cancel_order(nb::handle self, nb::handle i) {
  nb::object not_dict = refuse_not_dict(self, i, "撤单");
  if (not_dict.is_valid()) return not_dict;
  if (native(self).stopping.load()) return refuse_stopped(self, "撤单");
  wake_order_sender(self);
  nb::object too_deep = refuse_too_deep(self, i, "撤单");
  if (too_deep.is_valid()) return too_deep;
  // The memo goes into the cancel's request as it goes into an order's: checked the same way.
  std::string memo = memo_fault(get_or_none(i, VTK("OrderMemo")));
  if (!memo.empty())
    return logged(self,
                  now_text() + " -撤单失败,输入参数不合法" + memo + ",参数:" + text_of(i) + "\n",
                  true);
  nb::object book = nb::getattr(self, VTK("_OrderDict"));
  nb::object order_id = item(i, VTK("order_id"));
  // An id the book does not hold cannot be cancelled from here; say so instead of failing the
  // caller (or the order worker) with a bare missing key.
  if (!has_key(book, order_id))
    return logged(
        self,
        now_text() + " -撤单失败,委托单不存在:" + text_of(order_id) + ",参数:" + text_of(i) + "\n",
        true);
  if (finished(item(item(book, order_id), VTK("OrderStatus"))))
    return logged(self, now_text() + " -委托单已结束,不可重复撤单,参数:" + text_of(i) + "\n", true);
  for (nb::handle key : {VTK("InstrumentID"), VTK("ExchangeID"), VTK("OrderSysID")})
    if (PyObject_SetItem(i.ptr(), key.ptr(), item(item(book, order_id), key).ptr()) < 0)
      throw nb::python_error();
  if (PyObject_SetItem(i.ptr(), VTK("wait_return").ptr(), Py_True) < 0) throw nb::python_error();

  return hand_over(self, "ReqOrderAction", i, request_of(i), "撤单", "请检查委托单",
                   [](nb::handle) {});
}

}  // namespace

void add_cancel(nb::dict ns) {
  def_method(
      ns, "cancel_order",
      [](nb::handle self, nb::handle i) {
        return refusing_missing_keys(self, i, [&] { return cancel_order(self, i); });
      },
      nb::arg("i"), kCancelDoc);
}

}  // namespace vantrel::trader::orders
