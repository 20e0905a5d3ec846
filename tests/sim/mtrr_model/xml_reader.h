// A strict reader of well-formed XML for tests of generated documents: elements, attributes
// in single or double quotes, character data, comments and the five predefined entities plus
// character references. Anything else (a bare '<' or '&', an unknown entity, a mismatched or
// unclosed tag, a repeated attribute, content after the root) throws std::runtime_error
// naming the offset.
#pragma once

#include <cctype>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace testxml {

// Recursive descent turns a text into a tree of elements that own their children by value. Parse
// makes a Reader over the text and asks it for the document: optional declaration, comments, one
// root, comments, end. The Reader's methods share one cursor, and each leaves it just past what it
// consumed, so their order of calls is the grammar. Tests then search the tree by element name and
// read attributes from what they find.
struct Element {
  std::string Name;
  std::map<std::string, std::string> Attributes;
  std::vector<Element> Children;
  std::string Text;  // the character data directly inside, entities decoded

  // Every element named `name` in this subtree, in document order.
  void FindAll(const std::string &name, std::vector<const Element *> &out) const {
    // The element tests itself before its children, so a search can return the element it started
    // from.
    if (Name == name) out.push_back(this);
    for (const Element &child : Children) child.FindAll(name, out);
  }
  // The pointers lead into this tree and are valid only while it lives unchanged.
  std::vector<const Element *> All(const std::string &name) const {
    std::vector<const Element *> out;
    FindAll(name, out);
    return out;
  }
  // A missing attribute or a value that doesn't start with a number throws; text after the number
  // is ignored, so "12px" reads as 12.
  double Number(const std::string &attribute) const { return std::stod(Attributes.at(attribute)); }
};

class Reader {
 public:
  explicit Reader(const std::string &text) : s_(text) {}

  Element Document() {
    SkipSpace();
    if (Starts("<?xml")) {
      const size_t end = s_.find("?>", i_);
      if (end == std::string::npos) Fail("unclosed XML declaration");
      i_ = end + 2;
    }
    SkipMisc();
    Element root = ReadElement();
    SkipMisc();
    if (i_ != s_.size()) Fail("content after the root element");
    return root;
  }

 private:
  [[noreturn]] void Fail(const std::string &why) const {
    throw std::runtime_error(why + " at offset " + std::to_string(i_));
  }
  // At the end of the text this compares against an empty rest and is false, so callers need no
  // check first.
  bool Starts(const char *text) const { return s_.compare(i_, std::strlen(text), text) == 0; }
  bool More() const { return i_ < s_.size(); }
  void SkipSpace() {
    while (More() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  void SkipMisc() {
    for (SkipSpace(); Starts("<!--"); SkipSpace()) SkipComment();
  }
  void SkipComment() {
    // The search starts after the four opening characters, so the dashes of "<!-->" can't also
    // close it.
    const size_t end = s_.find("-->", i_ + 4);
    if (end == std::string::npos) Fail("unclosed comment");
    i_ = end + 3;
  }
  void Expect(char c) {
    if (!More() || s_[i_] != c) Fail(std::string("expected '") + c + "'");
    ++i_;
  }
  std::string Name() {
    auto start = [](char c) {
      return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
    };
    auto inside = [&](char c) {
      return start(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    };
    if (!More() || !start(s_[i_])) Fail("expected a name");
    const size_t from = i_;
    while (More() && inside(s_[i_])) ++i_;
    return s_.substr(from, i_ - from);
  }
  // Character data up to `stop`, entities decoded; a '<' inside is an error.
  std::string Data(char stop) {
    std::string out;
    while (More() && s_[i_] != stop) {
      const char c = s_[i_];
      // Reached only for attribute values: with '<' as `stop` the loop has already ended.
      if (c == '<') Fail("'<' in character data");
      if (c != '&') {
        out += c;
        ++i_;
        continue;
      }
      const size_t end = s_.find(';', i_);
      if (end == std::string::npos) Fail("bare '&'");
      const std::string name = s_.substr(i_ + 1, end - i_ - 1);
      static const std::map<std::string, char> named = {
          {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
      if (auto it = named.find(name); it != named.end()) {
        out += it->second;
      } else if (name.size() > 1 && name[0] == '#') {
        const bool hex = name[1] == 'x';
        const std::string digits = name.substr(hex ? 2 : 1);
        // Checked before std::stoul, which would accept a sign or leading space. "#33" and "#x21"
        // both pass and give '!'.
        if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF"
                                                           : "0123456789") != std::string::npos)
          Fail("bad character reference");
        out += char(std::stoul(digits, nullptr, hex ? 16 : 10));  // tests use ASCII only
      } else {
        Fail("unknown entity '&" + name + ";'");
      }
      i_ = end + 1;
    }
    return out;
  }
  Element ReadElement() {
    Expect('<');
    Element e;
    e.Name = Name();
    for (;;) {
      // Remembers whether whitespace was skipped: a tag's end may follow directly, another
      // attribute may not.
      const size_t before = i_;
      SkipSpace();
      if (Starts("/>")) {
        i_ += 2;
        return e;
      }
      if (Starts(">")) {
        ++i_;
        break;
      }
      if (i_ == before) Fail("expected whitespace before an attribute");
      const std::string name = Name();
      SkipSpace();
      Expect('=');
      SkipSpace();
      if (!More() || (s_[i_] != '"' && s_[i_] != '\'')) Fail("expected a quoted value");
      const char quote = s_[i_++];
      std::string value = Data(quote);
      Expect(quote);
      // emplace keeps the first value and reports false for a name already present.
      if (!e.Attributes.emplace(name, std::move(value)).second) Fail("repeated attribute " + name);
    }
    for (;;) {
      if (!More()) Fail("unclosed <" + e.Name + ">");
      if (Starts("</")) {
        i_ += 2;
        if (Name() != e.Name) Fail("mismatched closing tag for <" + e.Name + ">");
        SkipSpace();
        Expect('>');
        return e;
      }
      if (Starts("<!--")) {
        SkipComment();
      } else if (s_[i_] == '<') {
        // The child consumes its own closing tag, so the next one seen here must be this
        // element's.
        e.Children.push_back(ReadElement());
      } else {
        // Appended, since children split the text: "x<b/>y" gives "xy".
        e.Text += Data('<');
      }
    }
  }

  // A reference, not a copy: the text must outlive the reader.
  const std::string &s_;
  size_t i_ = 0;
};

inline Element Parse(const std::string &text) {
  return Reader(text).Document();
}

}  // namespace testxml
