#!/usr/bin/env bash
# The host targets compile the sources of one folder as one unit (cmake/unity.cmake), so two
# files of a folder must not both define the same name at file scope with internal linkage:
# in an anonymous namespace, `static`, or a namespace-scope `const`/`constexpr` variable. Such
# a pair either fails to compile, or, worse, becomes an overload set in which a call of one
# file can pick the other file's function. Nor may two files define the same macro without
# undefining it (the first one's would reach the second). This lists every such pair. GoogleTest's PrintTo is
# the exception: its overloads, one per printed type, are meant to stand side by side.
#
# The sources are formatted by clang-format (sources_are_formatted), so what stands at column
# 0 is a namespace-scope declaration, a closing brace, a preprocessor line or the text of a
# raw string; the scan relies on that.
#
# Usage: check_unity_names.sh SOURCE_DIR
set -euo pipefail
cd "${1:?usage: check_unity_names.sh SOURCE_DIR}"

mapfile -t files < <(find sim tools tests bench -name '*.cpp' -not -path 'tests/firmware/loader/*' | LC_ALL=C sort)

awk '
function scope(   s, i) {
  s = ""
  for (i = 1; i <= depth; i++) s = s stack[i] "::"
  return s
}
function anonymous(   i) {
  for (i = 1; i <= depth; i++) if (stack[i] == "(anonymous)") return 1
  return 0
}
# The name a namespace-scope declaration line declares, or "" for none.
function declared(line,   m, head, paren, equal) {
  if (match(line, /^(struct|class|union|enum( class| struct)?) [A-Za-z_][A-Za-z0-9_]*/)) {
    m = substr(line, RSTART, RLENGTH)
    sub(/.* /, "", m)
    return m
  }
  paren = index(line, "(")
  equal = index(line, "=")
  if (paren > 0 && (equal == 0 || paren < equal)) {
    head = substr(line, 1, paren - 1)
    if (head ~ /operator/ || head ~ /::[A-Za-z_][A-Za-z0-9_]*[ \t]*$/) return ""
    if (!match(head, /[A-Za-z_][A-Za-z0-9_]*[ \t]*$/)) return ""
    m = substr(head, RSTART, RLENGTH)
    sub(/[ \t]+$/, "", m)
    if (m ~ /^[A-Z][A-Z0-9_]*$/ && head == m) return ""  # a macro call: TEST(...), ...
    return m
  }
  head = line
  if (equal > 0) head = substr(line, 1, equal - 1)
  sub(/[\[{;].*$/, "", head)
  sub(/[ \t]+$/, "", head)
  if (head ~ /::[A-Za-z_][A-Za-z0-9_]*$/) return ""
  if (!match(head, /[A-Za-z_][A-Za-z0-9_]*$/)) return ""
  return substr(head, RSTART, RLENGTH)
}
# The names after the first of a variable declaration that declares several ("constexpr int
# kA = 1, kB = 2;"), separated by spaces: what follows each comma outside brackets and quotes.
function also_declared(line,   i, c, depth, quote, names, rest) {
  depth = 0; quote = ""; names = ""
  for (i = 1; i <= length(line); i++) {
    c = substr(line, i, 1)
    if (quote != "") {
      if (c == "\\") i++
      else if (c == quote) quote = ""
      continue
    }
    if (c == "\"" || c == "\047") quote = c
    else if (c == "(" || c == "[" || c == "{") depth++
    else if (c == ")" || c == "]" || c == "}") depth--
    else if (c == "," && depth == 0) {
      # A declarator is a name followed by its initializer, its bounds or the end; a comma
      # between template arguments ("std::map<int, Foo> kX") is followed by none of them.
      rest = substr(line, i + 1)
      if (match(rest, /^[ \t*&]*[A-Za-z_][A-Za-z0-9_]*[ \t]*[=\[{;,]/)) {
        rest = substr(rest, RSTART, RLENGTH - 1)
        gsub(/[ \t*&]/, "", rest)
        names = names " " rest
      }
    }
  }
  return names
}
# A file-scope name of this file: an error when another file of the folder has it too.
function note(name,   key) {
  if (name == "" || name == "PrintTo") return
  key = folder SUBSEP scope() name
  if ((key, base) in seen) return
  seen[key, base] = 1
  if (key in where) {
    printf "%s: %s is defined at file scope in %s and %s:%d\n", folder, scope() name, where[key], base, FNR
    bad = 1
  } else {
    where[key] = base ":" FNR
  }
}
# The macros a file defines and does not undefine reach the files after it in the unit.
function leaked(   m, key) {
  for (m in defines) {
    key = folder SUBSEP "#define " m
    if (key in where) {
      printf "%s: macro %s is defined in %s and %s, and not undefined\n", folder, m, where[key], defines[m]
      bad = 1
    } else {
      where[key] = defines[m]
    }
  }
  split("", defines)
}
FNR == 1 {
  leaked()
  depth = 0; raw = ""; continued = 0
  folder = FILENAME; sub(/\/[^\/]*$/, "", folder)
  base = FILENAME; sub(/.*\//, "", base)
}
{
  line = $0
  if (raw != "") {  # inside a raw string: look only for its end
    if (index(line, raw) > 0) raw = ""
    next
  }
  if (continued) { continued = (line ~ /\\$/); next }
  # A raw string that does not end on the line it starts on.
  if (match(line, /R"[^( ]*\(/)) {
    delim = ")" substr(line, RSTART + 2, RLENGTH - 3) "\""
    if (index(substr(line, RSTART + RLENGTH), delim) == 0) raw = delim
  }
  if (match(line, /^#define [A-Za-z_][A-Za-z0-9_]*/)) defines[substr(line, 9, RLENGTH - 8)] = base ":" FNR
  if (match(line, /^#undef [A-Za-z_][A-Za-z0-9_]*/)) delete defines[substr(line, 8, RLENGTH - 7)]
  if (line ~ /^#/) { continued = (line ~ /\\$/); next }
  if (line ~ /^namespace [A-Za-z_:]* *\{/) {
    n = line; sub(/^namespace */, "", n); sub(/ *\{.*$/, "", n)
    stack[++depth] = (n == "" ? "(anonymous)" : n)
    next
  }
  if (line ~ /^}/) {
    if (line ~ /^}  \/\/ namespace/ && depth > 0) depth--
    next
  }
  sub(/^\[\[[^\]]*\]\] */, "", line)  # [[maybe_unused]] and the like
  if (line !~ /^[A-Za-z_]/ || line ~ /^(using|template|extern|typedef|friend|namespace) /) next
  internal = anonymous() || line ~ /^static / || line ~ /^(inline )?(static )?(constexpr|const) [^(]*=/
  if (!internal) next
  name = declared(line)
  note(name)
  # A variable (no parameter list before its initializer) may declare more names after it.
  paren = index(line, "("); equal = index(line, "=")
  if (name != "" && line !~ /^(struct|class|union|enum) / && (paren == 0 || (equal > 0 && equal < paren))) {
    n = split(also_declared(line), more, " ")
    for (i = 1; i <= n; i++) note(more[i])
  }
}
END {
  leaked()
  if (bad) {
    print "Each folder is compiled as one unit (cmake/unity.cmake): rename one of each pair."
    exit 1
  }
}
' "${files[@]}"
