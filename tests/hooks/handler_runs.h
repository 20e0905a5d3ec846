// How many times a boot ran a notify function, found by its routine's name.
#pragma once

#include <cstddef>
#include <string>

#include "sim/scenario/boot_result.h"

inline size_t HandlerRuns(const sim::BootResult &r, const std::string &handler) {
  size_t n = 0;
  for (const sim::DispatchRecord &d : r.Dispatches) n += r.SymbolName(d.Notify) == handler;
  return n;
}
