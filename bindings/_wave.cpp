#include <nanobind/nanobind.h>
namespace nb = nanobind;
NB_MODULE(_wave, m) { m.attr("SIGNAL_LENGTH") = 256; }
