/*
 * Copies MTRR contents between the driver's settings value, the simulator's register image, the
 * oracle's image and a processor's MSRs. Values move raw, with no decoding or validation. Every
 * loop over the variable pairs is bounded by HeldPairs, because a processor model may have more
 * pairs than a settings value can hold.
 */
#include "sim/mtrr/settings_image.h"

#include <algorithm>

#include "sim/mtrr/views.h"

namespace sim::mtrr {

namespace {

// A processor with 40 pairs is cut to the 32 that fit, which keeps the indexing of
// settings.Variable in bounds.
unsigned HeldPairs(size_t pairs) {
  return unsigned(std::min<size_t>(pairs, kMtrrMaxVariablePairs));
}

}  // namespace

MtrrRegisterImage ImageFromSettings(const MtrrSettings &settings, unsigned addressBits,
                                    unsigned vcnt) {
  MtrrRegisterImage image;
  image.CpuidMtrrFeature = true;
  image.AddressBits = addressBits;
  image.HasCap = true;
  // VCNT keeps the requested count even when fewer pairs are stored: 40 gives a VCNT of 40 but 32
  // entries in Variable. The WC capability bit stays clear.
  image.Cap = (vcnt & sim::kMtrrCapVcntMask) | sim::kMtrrCapFix;
  image.DefType = settings.DefaultType;
  image.HasFixed = true;
  std::copy(std::begin(settings.Fixed), std::end(settings.Fixed), image.Fixed.begin());
  for (unsigned i = 0; i < HeldPairs(vcnt); ++i)
    image.Variable.push_back({settings.Variable[i].Base, settings.Variable[i].Mask});
  return image;
}

RegisterImage OracleImageFromSettings(const MtrrSettings &settings, unsigned addressBits,
                                      unsigned vcnt) {
  return FromCapture(ImageFromSettings(settings, addressBits, vcnt));
}

MtrrSettings SettingsFromImage(const MtrrRegisterImage &image) {
  MtrrSettings settings = {};
  std::copy(image.Fixed.begin(), image.Fixed.end(), std::begin(settings.Fixed));
  for (unsigned i = 0; i < HeldPairs(image.Variable.size()); ++i)
    settings.Variable[i] = {image.Variable[i].Base, image.Variable[i].Mask};
  settings.DefaultType = image.DefType;
  return settings;
}

bool ImageHoldsSettings(const MtrrRegisterImage &image, const MtrrSettings &settings) {
  const MtrrSettings held = SettingsFromImage(image);
  if (held.DefaultType != settings.DefaultType) return false;
  if (!std::equal(std::begin(held.Fixed), std::end(held.Fixed), std::begin(settings.Fixed)))
    return false;
  // The bound comes from the image, so leftover values in higher slots of the settings cannot
  // cause a mismatch.
  for (unsigned i = 0; i < HeldPairs(image.Variable.size()); ++i)
    if (held.Variable[i].Base != settings.Variable[i].Base ||
        held.Variable[i].Mask != settings.Variable[i].Mask)
      return false;
  return true;
}

void LoadSettings(Processor &cpu, const MtrrSettings &settings, unsigned vcnt) {
  // E may become set here before the ranges are stored, so the processor should not be running
  // during the load.
  cpu.SetMsr(kMsrMtrrDefType, settings.DefaultType);
  for (size_t k = 0; k < kMtrrFixedRegisters.size(); ++k)
    cpu.SetMsr(kMtrrFixedRegisters[k].Msr, settings.Fixed[k]);
  for (unsigned i = 0; i < HeldPairs(vcnt); ++i) {
    cpu.SetMsr(MtrrPhysBaseMsr(i), settings.Variable[i].Base);
    cpu.SetMsr(MtrrPhysMaskMsr(i), settings.Variable[i].Mask);
  }
}

}  // namespace sim::mtrr
