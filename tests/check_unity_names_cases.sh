#!/usr/bin/env bash
# check_unity_names.sh on a small tree of its own: the pairs it must name (a function that
# would become an overload, a macro that reaches the next file, a constant declared after
# another in one declaration), and the look-alikes it must pass over (a name in a raw string
# or a string, a macro undefined where it is defined, names of other folders or namespaces,
# template arguments and initializers, GoogleTest's PrintTo).
set -uo pipefail
check=$(dirname "$0")/check_unity_names.sh
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{sim/a,sim/b,tools,bench,tests}
cat > "$tree/sim/a/one.cpp" <<'CPP'
#define LEAKS 1
#define CLEAN 1
#undef CLEAN
namespace sim {
namespace {
int Helper(int x) {
  return x;
}
void PrintTo(const int &v, std::ostream *os);
const char *kText = R"(
int Fake(
)";
}  // namespace
constexpr int kLimit = 4;
constexpr int kAlign = 16, kSpan = 1 << 4, kEnd = 64;
const std::map<int, Shape> kShapes = {{1, Shape{2, 3}}};
const char *const kNames[] = {"a, kQuoted = 1", "b"};
int Public(int x);
}  // namespace sim
CPP
cat > "$tree/sim/a/two.cpp" <<'CPP'
#define LEAKS 2
#define CLEAN 2
namespace sim {
namespace {
long Helper(long x) {
  return x;
}
void PrintTo(const long &v, std::ostream *os);
int Fake(int x);
}  // namespace
constexpr long kLimit = 8;
constexpr long kWindow = 4, kEnd = 48;
constexpr int kShape = 1, Shape = 2, kQuoted = 3;
int Public(int x);
}  // namespace sim
namespace other {
namespace {
int Helper(int x);
}  // namespace
}  // namespace other
CPP
cat > "$tree/sim/b/three.cpp" <<'CPP'
namespace sim {
namespace {
int Helper(int x);
}  // namespace
}  // namespace sim
CPP
out=$("$check" "$tree")
status=$?
expected="sim/a: sim::(anonymous)::Helper is defined at file scope in one.cpp:6 and two.cpp:5
sim/a: sim::kLimit is defined at file scope in one.cpp:14 and two.cpp:11
sim/a: sim::kEnd is defined at file scope in one.cpp:15 and two.cpp:12
sim/a: macro LEAKS is defined in one.cpp:1 and two.cpp:1, and not undefined
Each folder is compiled as one unit (cmake/unity.cmake): rename one of each pair."
fail() { echo "check_unity_names_cases: $*"; echo "--- got (status $status):"; echo "$out"; exit 1; }
((status == 1)) || fail "expected status 1"
[[ $out == "$expected" ]] || fail "expected:"$'\n'"$expected"
rm "$tree/sim/a/two.cpp"
out=$("$check" "$tree")
status=$?
((status == 0)) && [[ -z $out ]] || fail "a tree without pairs must pass"
echo "check_unity_names_cases: passed"
