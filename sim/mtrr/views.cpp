/*
 * Turns a captured processor's registers into the oracle's form and its ranges into JSON. The
 * capture overload of EffectiveMapJson chains the steps: FromCapture, then EffectiveMap, then the
 * range overload, which derives each exclusive end as base plus length.
 */
#include "sim/mtrr/views.h"

#include <cstdio>

namespace sim::mtrr {

RegisterImage FromCapture(const sim::MtrrRegisterImage &capture) {
  RegisterImage image;
  image.AddressWidth = capture.AddressBits;
  // A processor without MTRRs behaves as one with them disabled: UC everywhere.
  image.DefType = capture.HasCap ? capture.DefType : 0;
  // When HasFixed is false, Fixed keeps whatever RegisterImage initialises it to.
  if (capture.HasFixed) image.Fixed = capture.Fixed;
  for (const sim::MtrrPair &pair : capture.Variable)
    image.Variable.push_back({pair.Base, pair.Mask});
  return image;
}

std::string HexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

nlohmann::json EffectiveMapJson(const std::vector<Range> &map) {
  nlohmann::json out = nlohmann::json::array();
  for (const Range &r : map)
    out.push_back({{"base", HexText(r.Base)},
                   {"end", HexText(r.Base + r.Length)},
                   {"type", TypeName(r.Type)}});
  return out;
}

nlohmann::json EffectiveMapJson(const sim::MtrrRegisterImage &capture) {
  return EffectiveMapJson(EffectiveMap(FromCapture(capture)));
}

}  // namespace sim::mtrr
