/*
 * Walks a JSON value recursively and appends its text to one growing string. AppendJson picks a
 * writer by type; objects and arrays go through AppendItems, which places the brackets, commas and
 * indentation and calls back into AppendJson one step deeper for nested values. What the quick
 * writers don't cover goes to the library at the current depth.
 */
#include "sim/report/json_text.h"

#include <charconv>
#include <string_view>

namespace sim::report {

using nlohmann::json;

namespace {

constexpr unsigned kIndentStep = 2;

// A string written as it stands between its quotes: printable ASCII without '"' and '\'.
bool Plain(std::string_view text) {
  for (const unsigned char c : text)
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  return true;
}

void AppendString(std::string &out, const std::string &text) {
  // The library does the escaping here; it throws on text that is not valid UTF-8.
  if (!Plain(text)) {
    out += json(text).dump();
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

template <class Number>
void AppendNumber(std::string &out, Number value) {
  // The longest values take 20 characters, 20 digits unsigned or a sign and 19 digits, so to_chars
  // cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// The members of an object or the items of an array, one a line at `indent`, each through
// `item`.
template <class Items, class Item>
void AppendItems(std::string &out, const Items &items, char open, char close, unsigned indent,
                 Item item) {
  // Empty containers print as {} or [] on one line, as the library does.
  if (items.empty()) {
    out += open;
    out += close;
    return;
  }
  out += open;
  out += '\n';
  bool first = true;
  for (const auto &i : items) {
    if (!first) out += ",\n";
    first = false;
    // Items sit one step deeper than the closing bracket: at `indent` 4 they start after 6 blanks
    // and the bracket after 4. The comma is written before each later item, so none trails the
    // last.
    out.append(indent + kIndentStep, ' ');
    item(i);
  }
  out += '\n';
  out.append(indent, ' ');
  out += close;
}

}  // namespace

void AppendJson(std::string &out, const json &value, unsigned indent) {
  const unsigned inner = indent + kIndentStep;
  switch (value.type()) {
    case json::value_t::object:
      // get_ref gives the stored container itself; get would copy the whole subtree at every
      // level.
      AppendItems(out, value.get_ref<const json::object_t &>(), '{', '}', indent,
                  [&](const auto &member) {
                    // Keys take the same path as string values, so a key that needs escaping gets
                    // it too.
                    AppendString(out, member.first);
                    out += ": ";
                    AppendJson(out, member.second, inner);
                  });
      return;
    case json::value_t::array:
      AppendItems(out, value.get_ref<const json::array_t &>(), '[', ']', indent,
                  [&](const json &item) { AppendJson(out, item, inner); });
      return;
    case json::value_t::string:
      AppendString(out, value.get_ref<const std::string &>());
      return;
    case json::value_t::number_integer:
      AppendNumber(out, value.get<json::number_integer_t>());
      return;
    case json::value_t::number_unsigned:
      AppendNumber(out, value.get<json::number_unsigned_t>());
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::null:
      out += "null";
      return;
    default: {
      // Floating-point numbers and the rest: the library's own text at this depth.
      nlohmann::detail::serializer<json> serializer(nlohmann::detail::output_adapter<char>(out),
                                                    ' ', json::error_handler_t::strict);
      // The arguments ask for pretty printing without forcing ASCII, and `indent` as the starting
      // depth keeps a nested value's later lines aligned.
      serializer.dump(value, true, false, kIndentStep, indent);
      return;
    }
  }
}

}  // namespace sim::report
