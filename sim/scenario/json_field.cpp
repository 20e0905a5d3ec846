/*
 * Turns JSON values into checked C++ values, throwing ScenarioError with the path of the offending
 * field on the first mismatch. Stepping into a member yields a new Field with a longer path, such
 * as "a.b" or "a[2]", so nested errors locate themselves. A Field refers to the JSON rather than
 * copying it, so the parsed document must outlive it.
 */
#include "sim/scenario/json_field.h"

#include <cmath>

#include "sim/firmware/guid_text.h"
#include "sim/report/hex.h"
#include "sim/scenario/numbers.h"

namespace sim {

Field Field::operator[](const char *key) const {
  if (!v_.is_object()) Fail("expected an object");
  // The check must come first: the const operator[] of nlohmann::json requires the key to exist. A
  // null member counts as present here, unlike in Has.
  if (!v_.contains(key)) throw ScenarioError(Join(key), "missing");
  return Field(v_[key], Join(key));
}

size_t Field::Size() const {
  if (!v_.is_array()) Fail("expected an array");
  return v_.size();
}

void Field::OnlyKeys(std::initializer_list<const char *> keys) const {
  std::vector<std::string> list(keys.begin(), keys.end());
  OnlyKeys(list);
}

void Field::OnlyKeys(const std::vector<std::string> &keys) const {
  if (!v_.is_object()) Fail("expected an object");
  for (auto it = v_.begin(); it != v_.end(); ++it) {
    // Every object of named fields may say in a comment what its values are and where they
    // come from; the simulator reads nothing from it.
    if (it.key() == "comment") {
      if (!it.value().is_string()) throw ScenarioError(Join("comment"), "expected a string");
      continue;
    }
    bool known = false;
    for (const std::string &k : keys) known = known || it.key() == k;
    if (!known) throw ScenarioError(Join(it.key().c_str()), "unknown field");
  }
}

std::string Field::String() const {
  if (!v_.is_string()) Fail("expected a string");
  return v_.get<std::string>();
}

bool Field::Bool() const {
  if (!v_.is_boolean()) Fail("expected true or false");
  return v_.get<bool>();
}

// `max` is inclusive and applies to all the accepted forms through the one test at the end.
uint64_t Field::Unsigned(uint64_t max) const {
  uint64_t value = 0;
  if (v_.is_number_unsigned()) {
    value = v_.get<uint64_t>();
  } else if (v_.is_number_integer()) {
    // Non-negative integers from the parser are stored as unsigned and took the branch above, so
    // this one mostly sees negatives.
    if (v_.get<int64_t>() < 0) Fail("must not be negative");
    value = uint64_t(v_.get<int64_t>());
  } else if (v_.is_string()) {
    const std::string s = v_.get<std::string>();
    const NumberError error = ParseUnsigned(s, value);
    if (error == NumberError::TooLarge) Fail("out of range (at most " + std::to_string(max) + ")");
    if (error != NumberError::None)
      Fail("expected a number (decimal or 0x-hexadecimal), got \"" + s + "\"");
  } else if (v_.is_number_float()) {
    // Integers past 64 bits come from the parser as floating point, like 1.5 and 1e3.
    const double d = v_.get<double>();
    if (d < 0) Fail("must not be negative");
    if (std::floor(d) != d) Fail("not a whole number");
    // The bound is 2^64, tested before the cast because converting a double that large to uint64_t
    // is undefined. So 1e3 gives 1000, 1.5 fails the test above, and 18446744073709551616 stops
    // here.
    if (d >= 18446744073709551616.0) Fail("out of range (at most " + std::to_string(max) + ")");
    value = uint64_t(d);
  } else {
    Fail("expected a number");
  }
  if (value > max) Fail("out of range (at most " + std::to_string(max) + ")");
  return value;
}

EFI_GUID Field::Guid() const {
  auto g = GuidFromString(String());
  if (!g) Fail("expected a GUID like 3FCA54F6-E1A2-4B20-BE76-926B4B48BFAA");
  return *g;
}

// A hexadecimal string gives the bytes directly; an object gives `size` copies of `fill`, 0 if
// absent, with patches laid over them in array order, so a later patch wins where two overlap.
std::vector<uint8_t> Field::Bytes(size_t maxSize) const {
  std::vector<uint8_t> out;
  if (v_.is_string()) {
    size_t bad = 0;
    if (!report::ParseHexBytes(v_.get<std::string>(), out, bad))
      Fail("bad hexadecimal at character " + std::to_string(bad));
  } else if (v_.is_object()) {
    OnlyKeys({"size", "fill", "patches"});
    // Bounding the size here keeps an oversized request from being allocated.
    const uint64_t size = (*this)["size"].Unsigned(maxSize);
    const uint8_t fill = Has("fill") ? uint8_t((*this)["fill"].Unsigned(0xFF)) : 0;
    out.assign(size, fill);
    if (Has("patches")) {
      Field patches = (*this)["patches"];
      for (size_t i = 0; i < patches.Size(); ++i) {
        Field p = patches.At(i);
        p.OnlyKeys({"offset", "hex"});
        // An offset equal to `size` passes, but then only an empty patch fits. With size 16,
        // offset 14 takes two bytes and a third is refused below.
        const uint64_t offset = p["offset"].Unsigned(size);
        // Recursion lets a patch's "hex" be a size-and-fill object as well as a string.
        std::vector<uint8_t> bytes = p["hex"].Bytes(maxSize);
        if (offset + bytes.size() > size) p.Fail("patch runs past the end of the data");
        std::copy(bytes.begin(), bytes.end(), out.begin() + long(offset));
      }
    }
  } else {
    Fail("expected a hexadecimal string or {\"size\": N, \"fill\": B}");
  }
  // This catches long hexadecimal strings, whose length is known only once parsed; the object form
  // was bounded above.
  if (out.size() > maxSize) Fail("too long (at most " + std::to_string(maxSize) + " bytes)");
  return out;
}

}  // namespace sim
