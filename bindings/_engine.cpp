#include <nanobind/nanobind.h>
namespace nb = nanobind;
NB_MODULE(_engine, m) { m.attr("_indexed") = false; }
