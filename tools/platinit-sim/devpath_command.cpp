// platinit-sim devpath: renders device paths given as hexadecimal bytes or binary files with
// the driver's own node-text code, one line per path.
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/core/context.h"
#include "driver/text/node_text.h"
#include "sim/firmware/host_pool.h"
#include "sim/report/hex.h"
#include "tools/platinit-sim/command.h"
#include "tools/platinit-sim/io.h"

namespace {

// Goes to standard output for --help, and to standard error below the message when no path is
// given.
constexpr const char *kUsage =
    "usage: platinit-sim devpath [--display-only] [--shortcuts] PATH...\n"
    "\n"
    "Renders device paths as text, one output line per path.\n"
    "\n"
    "Each PATH is the bytes of one device path in hexadecimal (\"02010C00D041030A...\";\n"
    "blanks, commas, colons and 0x prefixes are ignored), or --file FILE for a binary file\n"
    "holding the bytes (a regular file or a pipe, at most 1 MiB; \"-\" reads standard input).\n"
    "Nodes of one instance are joined with \"/\", instances with \",\". An end-of-entire-path\n"
    "node ends the path; bytes after it start another path on its own line.\n"
    "\n"
    "  --display-only   the shorter display forms\n"
    "  --shortcuts      the short names of well-known messaging vendor nodes\n"
    "  --file FILE      read one input from FILE instead of the command line\n"
    "\n"
    "Exit status 0 when every path was rendered, 2 for bad input (the error names the\n"
    "offset) or a failed write to standard output, 1 when the text could not be produced.\n";

// The bytes of one argument or file, which may hold several paths one after another.
struct Input {
  std::string Name;  // how errors refer to it
  std::vector<uint8_t> Bytes;
};

// UTF-8 of a node text. Control characters and unpaired surrogates become U+FFFD, so a path
// always stays on its one line.
void AppendUtf8(std::string &out, const CHAR16 *text, UINT64 count) {
  // Encodes one code point in one to four bytes. U+00E9 is below 0x800 and becomes C3 A9: 0xC0 |
  // 3, then 0x80 | 0x29.
  auto put = [&out](uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  };
  for (UINT64 i = 0; i < count; ++i) {
    const uint32_t c = text[i];
    if (c < 0x20 || c == 0x7F) {
      put(0xFFFD);
    } else if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && text[i + 1] >= 0xDC00 &&
               text[i + 1] < 0xE000) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i skips the
      // low half, which would otherwise come out again as U+FFFD.
      put(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      // Reached by a low half on its own and by a high half with no low half after it, also at the
      // very end of the text.
      put(0xFFFD);
    } else {
      put(c);
    }
  }
}

std::string HexByte(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", v & 0xFF);
  return text;
}

// RenderInputs turns BadInput into exit status 2 and Failed into 1.
enum class RenderOutcome { Ok, BadInput, Failed };

// Renders every path in `input`, printing one line each. Stops at the first bad node.
RenderOutcome RenderInput(const Input &input, bool displayOnly, bool shortcuts,
                          const sim::HostPool &pool) {
  const std::vector<uint8_t> &b = input.Bytes;
  size_t offset = 0;
  // Each turn prints one path. The inner loop stops at an end-of-entire-path node or at the end of
  // the bytes; a path that lacks the end node still gets its line.
  do {
    std::string line;
    bool needSlash = false;
    bool ended = false;
    while (offset < b.size()) {
      const size_t left = b.size() - offset;
      // These three checks come before any use of the node. The header must be there before Length
      // is read; a Length of 0 would leave `offset` where it is and loop for ever; one past the
      // end would make the copy below read outside the vector.
      if (left < 4) {
        std::fprintf(stderr,
                     "platinit-sim: devpath: %s: node at byte offset %zu is cut short: %zu "
                     "byte%s left, a node header needs 4\n",
                     input.Name.c_str(), offset, left, left == 1 ? "" : "s");
        // The nodes of this path rendered so far are dropped with `line`, while earlier paths of
        // the same input are already printed.
        return RenderOutcome::BadInput;
      }
      const unsigned type = b[offset], subType = b[offset + 1];
      // Length is little-endian and includes the header: bytes 0C 00 are 12, a header and 8 bytes
      // of data. The shift binds before the or.
      const size_t length = b[offset + 2] | b[offset + 3] << 8;
      if (length < 4) {
        std::fprintf(stderr,
                     "platinit-sim: devpath: %s: node at byte offset %zu (type %s, subtype %s) "
                     "has Length %zu, below the 4 bytes of its header\n",
                     input.Name.c_str(), offset, HexByte(type).c_str(), HexByte(subType).c_str(),
                     length);
        return RenderOutcome::BadInput;
      }
      if (length > left) {
        std::fprintf(stderr,
                     "platinit-sim: devpath: %s: node at byte offset %zu (type %s, subtype %s) "
                     "has Length %zu, past the end of the input (%zu byte%s left)\n",
                     input.Name.c_str(), offset, HexByte(type).c_str(), HexByte(subType).c_str(),
                     length, left, left == 1 ? "" : "s");
        return RenderOutcome::BadInput;
      }
      // `offset` moves on before the node is rendered, so every way back to the loop's head finds
      // the next node; the start is kept for the copy and the error message.
      const size_t nodeOffset = offset;
      offset += length;
      if (type == 0x7F && subType == 0xFF) {
        ended = true;
        break;
      }
      // Each node is rendered from its own exact copy, so the renderer can reach nothing
      // beyond the node's Length.
      std::vector<uint8_t> node(b.begin() + nodeOffset, b.begin() + nodeOffset + length);
      NodeTextBuffer text;
      DeviceNodeText(&text, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(node.data()),
                     displayOnly, shortcuts);
      const bool endOfInstance = type == 0x7F && subType == 0x01;
      if (text.Text == nullptr) {
        // A null text alone does not say why there is none; the pool's failure count tells a
        // failed allocation from a node without text.
        if (pool.Failures() != 0) {
          std::fprintf(stderr,
                       "platinit-sim: devpath: %s: out of memory rendering the node at byte "
                       "offset %zu\n",
                       input.Name.c_str(), nodeOffset);
          return RenderOutcome::Failed;
        }
        // `needSlash` stays as it was, so an empty node between two others leaves one slash and
        // not two.
        continue;  // a node whose text is empty (a UART flow-control node with map 3)
      }
      // The slash is put before a node, not after it, so none trails at the end of a path. For
      // nodes A, B, an end of instance and C, the line grows as A, /B, the end node's own text,
      // then C: no slash stands on either side of the instance break.
      if (needSlash && !endOfInstance) line += '/';
      AppendUtf8(line, text.Text, text.Count);
      // The text belongs to the caller and is released once its characters are in `line`.
      gDriver.BootServices->FreePool(text.Text);
      needSlash = !endOfInstance;
    }
    // An input that is only an end-of-entire-path node prints an empty line.
    line += '\n';
    tool::Print(line);
    if (!ended) break;
  } while (offset < b.size());
  return RenderOutcome::Ok;
}

void ReportBadHex(const std::string &name, const std::string &text, size_t at) {
  std::string what;
  // An offset at the end of the text has no character to show, so c is 0 then. The cast to
  // unsigned char matters because isxdigit and isprint are undefined for negative values.
  const unsigned char c = at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
  const bool separator = c == ' ' || c == ',' || c == ':' || c == '\t' || c == '\n' || c == '\r';
  // With "1 2" and a stop at the blank, `at` goes from 1 to 0 and the message points at the 1. c
  // still holds the blank, which is why the next test asks for `separator` too.
  if (separator && at > 0) --at;  // the lone digit just before the separator
  if (std::isxdigit(c) || separator) {
    what = "the hexadecimal digit there has no second digit (each byte is two digits)";
  } else if (std::isprint(c)) {
    what = std::string("'") + char(c) + "' is not a hexadecimal digit";
  } else {
    char code[16];
    std::snprintf(code, sizeof code, "byte 0x%02X", c);
    what = std::string(code) + " is not a hexadecimal digit";
  }
  std::fprintf(stderr, "platinit-sim: devpath: %s: bad hexadecimal at byte offset %zu: %s\n",
               name.c_str(), at, what.c_str());
}

// One input's bytes: a hexadecimal argument or a file. False after reporting why not.
bool LoadInput(const std::string &arg, const char *file, Input &in, size_t &argumentNumber) {
  if (file != nullptr) {
    in.Name =
        std::string(file) == "-" ? std::string("standard input") : std::string("file ") + file;
    std::string bytes, why;
    if (!tool::ReadInputFile(file, tool::kInputFileLimit, bytes, why)) {
      std::fprintf(stderr, "platinit-sim: devpath: %s: %s\n", in.Name.c_str(), why.c_str());
      return false;
    }
    in.Bytes.assign(bytes.begin(), bytes.end());
  } else {
    // Counts the hexadecimal arguments only: in "--file a.bin 0201" the last word is argument 1.
    in.Name = "argument " + std::to_string(++argumentNumber);
    size_t at = 0;
    if (!sim::report::ParseHexBytes(arg, in.Bytes, at)) {
      ReportBadHex(in.Name, arg, at);
      return false;
    }
  }
  // Nothing to render is a mistake (an empty variable, a lost shell expansion), not a path.
  if (in.Bytes.empty()) {
    std::fprintf(stderr,
                 "platinit-sim: devpath: %s: holds no bytes; a device path has at least one node\n",
                 in.Name.c_str());
    return false;
  }
  return true;
}

// Renders the inputs in order; the first bad one ends the run.
int RenderInputs(int argc, char **argv, bool displayOnly, bool shortcuts) {
  // One pool serves the whole run and must outlive the rendering: RenderInput frees the node texts
  // through the same boot services and asks this pool about failures.
  sim::HostPool pool(gDriver.BootServices);
  size_t inputs = 0, argumentNumber = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // RunDevpath has already read these flags and refused unknown ones, so what remains is --file
    // or the bytes of a path.
    if (arg == "--display-only" || arg == "--shortcuts") continue;
    const char *file = nullptr;
    if (arg == "--file") {
      // The first pass in RunDevpath steps over the name without looking whether there is one, so
      // a missing name is noticed here.
      if (i + 1 >= argc) {
        std::fprintf(stderr, "platinit-sim: devpath: --file: needs a file name\n");
        return tool::kExitBadInput;
      }
      file = argv[++i];
    }
    Input in;
    if (!LoadInput(arg, file, in, argumentNumber)) return tool::kExitBadInput;
    ++inputs;
    switch (RenderInput(in, displayOnly, shortcuts, pool)) {
      case RenderOutcome::Ok:
        break;
      case RenderOutcome::BadInput:
        return tool::kExitBadInput;
      case RenderOutcome::Failed:
        return tool::kExitFailure;
    }
  }
  // Flags do not count as inputs, so "devpath --shortcuts" alone ends here.
  if (inputs == 0) {
    std::fprintf(stderr, "platinit-sim: devpath: no device path given\n\n%s", kUsage);
    return tool::kExitBadInput;
  }
  return tool::kExitOk;
}

// Goes over the arguments twice, here for the options and in RenderInputs for the paths, so an
// unknown option is refused before anything is rendered. Both passes start at 1 because argv[0] is
// the subcommand's name.
int RunDevpath(int argc, char **argv) {
  bool displayOnly = false, shortcuts = false, help = false;
  // Options first, so a flag applies to every path wherever it stands.
  for (int i = 1; i < argc && !help; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      // Ends the pass: an unknown option after --help goes unnoticed, one before it is still
      // refused.
      help = true;
    } else if (arg == "--display-only") {
      displayOnly = true;
    } else if (arg == "--shortcuts") {
      shortcuts = true;
    } else if (arg == "--file") {
      // Steps over the file name, so a file whose name starts with two dashes is not taken for an
      // option. RenderInputs takes the same step, and the two must stay in agreement.
      ++i;
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
      // Two dashes make an option; a word with a single one, other than -h, is left for
      // RenderInputs to read as a path.
      std::fprintf(stderr,
                   "platinit-sim: devpath: unknown option '%s' (platinit-sim devpath --help "
                   "lists the options)\n",
                   arg.c_str());
      return tool::kExitBadInput;
    }
  }
  int status = tool::kExitOk;
  if (help)
    tool::Print(kUsage);
  else
    status = RenderInputs(argc, argv, displayOnly, shortcuts);
  std::string why;
  // A failed write wins over the status of the rendering, since the lines printed may not have
  // arrived: 0 or 1 becomes 2.
  if (!tool::FinishStandardOutput(why)) {
    std::fprintf(stderr, "platinit-sim: devpath: standard output: %s\n", why.c_str());
    return tool::kExitBadInput;
  }
  return status;
}

const tool::CommandRegistration kDevpathCommand{
    {"devpath", "render device paths given as hexadecimal bytes or files", RunDevpath}};

}  // namespace
