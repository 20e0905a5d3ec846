// The one live instance of a protocol model, for the EFIAPI functions of its interface:
// members that carry no `This` pointer (and those that do, alike) reach the model through
// it. One boot at a time per process, as for the firmware itself.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "sim/firmware/firmware_internal.h"

namespace sim {

template <class T>
class LiveInstance {
 public:
  // Cast at the call, when the model is whole: during construction `this` is not a T yet.
  static T *Current() { return current_ == nullptr ? nullptr : static_cast<T *>(current_); }

 protected:
  // Kept as the base until asked for: while this constructor runs, the T is not built yet.
  LiveInstance() {
    if (current_ != nullptr) throw std::logic_error("a model of this protocol is already alive");
    current_ = this;
  }
  ~LiveInstance() { current_ = nullptr; }
  LiveInstance(const LiveInstance &) = delete;
  LiveInstance &operator=(const LiveInstance &) = delete;

 private:
  static inline LiveInstance *current_ = nullptr;
};

// The live model of type T for a call of `member`; a call with none is a defect of the
// caller (the interface outlived its model).
template <class T>
T &LiveModel(const char *member) {
  LiveFirmware(member);
  T *model = T::Current();
  if (model == nullptr) {
    std::fprintf(stderr, "platinit simulator: %s called with no model alive\n", member);
    std::abort();
  }
  return *model;
}

}  // namespace sim
