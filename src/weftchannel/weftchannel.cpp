#include <nanobind/nanobind.h>
namespace nb = nanobind;
NB_MODULE(weftchannel, m) { m.doc() = "channels and worker threads"; }
