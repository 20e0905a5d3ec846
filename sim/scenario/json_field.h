// A JSON value of a scenario together with its path, for error messages: every accessor
// checks the value and throws ScenarioError naming the field. The loader and every model's
// scenario section read through it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/scenario/scenario.h"

namespace sim {

class Field {
 public:
  Field(const nlohmann::json &value, std::string path) : v_(value), path_(std::move(path)) {}

  const std::string &Path() const { return path_; }
  const nlohmann::json &Raw() const { return v_; }
  [[noreturn]] void Fail(const std::string &problem) const { throw ScenarioError(path_, problem); }

  // The key is present and not null.
  bool Has(const char *key) const {
    return v_.is_object() && v_.contains(key) && !v_[key].is_null();
  }
  // The key is present, possibly null (a section switched off with null or false).
  bool Contains(const char *key) const { return v_.is_object() && v_.contains(key); }
  // The value is null or false: a section switched off.
  bool Off() const { return v_.is_null() || (v_.is_boolean() && !v_.get<bool>()); }
  Field operator[](const char *key) const;
  Field At(size_t i) const { return Field(v_[i], path_ + "[" + std::to_string(i) + "]"); }
  size_t Size() const;

  // Rejects keys this format does not have, so a typo is not silently ignored.
  void OnlyKeys(std::initializer_list<const char *> keys) const;
  void OnlyKeys(const std::vector<std::string> &keys) const;

  std::string String() const;
  bool Bool() const;
  // A number: a JSON integer, or a string in decimal or 0x-hexadecimal.
  uint64_t Unsigned(uint64_t max = ~0ull) const;
  EFI_GUID Guid() const;
  // Bytes: a hexadecimal string, or {"size": N, "fill": B} with optional
  // "patches" [{"offset": O, "hex": "..."}] on top.
  std::vector<uint8_t> Bytes(size_t maxSize = 1 << 20) const;

 private:
  std::string Join(const char *key) const { return path_.empty() ? key : path_ + "." + key; }
  const nlohmann::json &v_;
  std::string path_;
};

// A boot point by its scenario name ("before-entry", "after-entry", ...).
BootPoint ParseBootPoint(const Field &f);

}  // namespace sim
