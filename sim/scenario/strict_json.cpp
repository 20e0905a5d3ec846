#include "sim/scenario/strict_json.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

namespace sim {

namespace {

using nlohmann::json;

// A character iterator that remembers the furthest character the parser has read, so that a
// refusal raised between two tokens can say where in the text it is.
class TrackedChar {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = const char &;

  TrackedChar(const char *at, const char **furthest) : at_(at), furthest_(furthest) {}
  const char &operator*() const {
    *furthest_ = at_;
    return *at_;
  }
  TrackedChar &operator++() {
    ++at_;
    return *this;
  }
  TrackedChar operator++(int) {
    TrackedChar before = *this;
    ++at_;
    return before;
  }
  bool operator==(const TrackedChar &other) const { return at_ == other.at_; }
  bool operator!=(const TrackedChar &other) const { return at_ != other.at_; }

 private:
  const char *at_;
  const char **furthest_;
};

// "line L, column C" of the character at `at` (both from 1, as the parser counts them).
std::string Where(const std::string &text, const char *at) {
  const char *begin = text.data();
  const size_t offset = at == nullptr ? 0 : size_t(at - begin);
  const size_t line = 1 + size_t(std::count(begin, begin + offset, '\n'));
  const size_t lineStart = text.rfind('\n', offset == 0 ? std::string::npos : offset - 1);
  const size_t column = offset - (lineStart == std::string::npos ? 0 : lineStart + 1) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The parser's words from "at line L, column C" on, without its exception tag.
std::string SyntaxText(const std::string &what) {
  const size_t at = what.find("at line ");
  if (at != std::string::npos) return "not valid JSON " + what.substr(at);
  const size_t tag = what.find("] ");
  return "not valid JSON: " + (tag == std::string::npos ? what : what.substr(tag + 2));
}

// Builds the value as the parser reads it. Each value is put in its place once: the time is
// linear in the text (the library's callback parser scans the whole enclosing container again
// each time a value ends, which is quadratic in the number of values).
class StrictJsonBuilder {
 public:
  StrictJsonBuilder(const std::string &text, const char *const &furthest, int maxDepth,
                    const StreamedList *streamed)
      : text_(text), furthest_(furthest), max_depth_(size_t(maxDepth)), streamed_(streamed) {}

  json Take() { return std::move(root_); }

  bool null() { return Put(nullptr); }
  bool boolean(bool value) { return Put(value); }
  bool number_integer(json::number_integer_t value) { return Put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return Put(value); }
  bool number_float(json::number_float_t value, const json::string_t &) { return Put(value); }
  bool string(json::string_t &value) { return Put(std::move(value)); }
  bool binary(json::binary_t &) { return true; }  // JSON text has no binary values

  bool start_object(std::size_t) { return Open(json::object()); }
  bool start_array(std::size_t) { return Open(json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(json::string_t &name) {
    Level &level = open_.back();
    auto [slot, added] = level.Value->get_ref<json::object_t &>().emplace(std::move(name), nullptr);
    if (!added)
      throw JsonTextError("field '" + Path(&slot->first) + "' is given twice, again at " +
                          Where(text_, furthest_));
    level.Key = &slot->first;
    slot_ = &slot->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error) {
    throw JsonTextError(SyntaxText(error.what()));
  }

 private:
  // An open object or array: where it is, and (for an object) the key of its open member.
  // Map keys and the values of open containers stay where they are until the container ends.
  struct Level {
    json *Value;
    const std::string *Key = nullptr;
  };

  // Puts a value where the text has got to: the root, the end of the open array, or the
  // member the last key made.
  json *Place(json &&value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json &container = *open_.back().Value;
    if (container.is_array()) {
      container.get_ref<json::array_t &>().push_back(std::move(value));
      return &container.get_ref<json::array_t &>().back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool Put(json &&value) {
    Place(std::move(value));
    HandOver();
    return true;
  }
  bool Open(json &&container) {
    if (open_.size() >= max_depth_)
      throw JsonTextError("nested more than " + std::to_string(max_depth_) + " levels deep, at " +
                          Where(text_, furthest_));
    open_.push_back({Place(std::move(container))});
    return true;
  }
  bool Close() {
    open_.pop_back();
    HandOver();
    return true;
  }

  // Whether open level `i` is the streamed list: the array under its key in the top-level
  // object.
  bool Streamed(size_t i) const {
    return streamed_ != nullptr && i == 1 && open_.size() > 1 && open_[0].Key != nullptr &&
           *open_[0].Key == streamed_->Key && open_[1].Value->is_array();
  }
  // An element of the streamed list just completed goes to its taker.
  void HandOver() {
    if (open_.size() != 2 || !Streamed(1)) return;
    json::array_t &list = open_[1].Value->get_ref<json::array_t &>();
    json element = std::move(list.back());
    list.pop_back();
    streamed_->Take(std::move(element), streamed_count_++);
  }

  // The path of member `name` of the innermost open object: "machine.pmc.answers", "hobs[2]".
  std::string Path(const std::string *name) const {
    std::string path;
    for (size_t i = 0; i < open_.size(); ++i) {
      const Level &level = open_[i];
      const bool last = i + 1 == open_.size();
      if (level.Value->is_array()) {
        const size_t index = Streamed(i) ? streamed_count_ : level.Value->size() - 1;
        path += "[" + std::to_string(index) + "]";
        continue;
      }
      const std::string &key = last ? *name : *level.Key;
      path += path.empty() ? key : "." + key;
    }
    return path;
  }

  const std::string &text_;
  const char *const &furthest_;
  const size_t max_depth_;
  const StreamedList *streamed_;
  size_t streamed_count_ = 0;
  json root_;
  std::vector<Level> open_;
  json *slot_ = nullptr;
};

json Parse(const std::string &text, int maxDepth, const StreamedList *streamed) {
  const char *furthest = nullptr;
  StrictJsonBuilder builder(text, furthest, maxDepth, streamed);
  const char *begin = text.data();
  json::sax_parse(TrackedChar(begin, &furthest), TrackedChar(begin + text.size(), &furthest),
                  &builder);
  return builder.Take();
}

}  // namespace

nlohmann::json ParseStrictJson(const std::string &text, int maxDepth) {
  return Parse(text, maxDepth, nullptr);
}

nlohmann::json ParseStrictJson(const std::string &text, int maxDepth, const StreamedList &list) {
  return Parse(text, maxDepth, &list);
}

}  // namespace sim
