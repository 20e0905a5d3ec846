// platinit-sim devpath, run as users run it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
  int Status = -1;
  std::string Out, Err;
};

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Tests may run in parallel processes: the files are this process's own.
std::string TempPath(const std::string &name) {
  return ::testing::TempDir() + "devpath_" + std::to_string(getpid()) + "_" + name;
}

// `input` is a shell redirection or a pipeline that feeds standard input; `output` where
// standard output goes (empty: a file the result holds).
Outcome Devpath(const std::string &arguments, const std::string &input = "</dev/null",
                const std::string &output = "") {
  const std::string out = TempPath("out.txt"), err = TempPath("err.txt");
  std::remove(out.c_str());
  const bool piped = input.find('|') != std::string::npos;
  const std::string command = (piped ? input + " " : "") + PLATINIT_SIM_EXE + " devpath " +
                              arguments + " >" + (output.empty() ? out : output) + " 2>" + err +
                              (piped ? "" : " " + input);
  const int raw = std::system(command.c_str());
  Outcome r;
  r.Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.Out = Slurp(out);
  r.Err = Slurp(err);
  return r;
}

TEST(DevpathCommand, RendersPathsOneLineEach) {
  struct {
    const char *Arguments, *Expected;
  } cases[] = {
      {"02010C00D041030A0000000001010600021F7FFF0400", "PciRoot(0x0)/Pci(0x1F,0x2)\n"},
      // No end node: the path ends at its last node.
      {"02010C00D041030A00000000", "PciRoot(0x0)\n"},
      // Instances are joined by the end-of-instance text.
      {"'02010C00D041030A00000000 7F010400 02010C00D041030A01000000 01010600001C 7FFF0400'",
       "PciRoot(0x0),PciRoot(0x1)/Pci(0x1C,0x0)\n"},
      // One line per argument; bytes after an end-of-entire-path node are another path.
      {"01010600031F 03630600ABCD 7FFF0400", "Pci(0x1F,0x3)\nMsg(99,ABCD)\n\n"},
      {"01010600031F7FFF040009010400", "Pci(0x1F,0x3)\nPath(9,1)\n"},
      {"--display-only 0402180000000000100000000000000020000000000000007FFF0400", "CDROM(0x0)\n"},
      {"0402180000000000100000000000000020000000000000007FFF0400", "CDROM(0x0,0x10,0x20)\n"},
      {"--display-only 02021400D041030A0000000000000000003000007FFF0400", "PciRoot(0)\n"},
      {"02021400D041030A0000000000000000003000007FFF0400", "AcpiExp(PNP0A03,0,0)\n"},
      {"--shortcuts 030A14006560A6DF19B4D3119A2D0090273FC14D", "VenVt100()\n"},
      {"030A14006560A6DF19B4D3119A2D0090273FC14D",
       "VenMsg(DFA66065-B419-11D3-9A2D-0090273FC14D)\n"},
      // A node with an empty text leaves no separator behind.
      {"--shortcuts 01010600031F 030A18009D9A49372F54894CA02635DA142094E403000000 0105080001000000",
       "Pci(0x1F,0x3)\n\nCtrl(0x1)\n"},
      {"'01010600031F 030A18009D9A49372F54894CA02635DA142094E403000000 0105080001000000' "
       "--shortcuts",
       "Pci(0x1F,0x3)/Ctrl(0x1)\n"},
      {"'0x04, 0x04, 0x0A, 0x00, 0x41, 0x00, 0x5C, 0x00, 0x00, 0x00'", "A\\\n"},
  };
  for (const auto &c : cases) {
    const Outcome r = Devpath(c.Arguments);
    EXPECT_EQ(r.Status, 0) << c.Arguments << "\n" << r.Err;
    EXPECT_EQ(r.Out, c.Expected) << c.Arguments;
  }
}

TEST(DevpathCommand, BadInputNamesTheOffsetAndExitsWithTwo) {
  struct {
    const char *Arguments, *ErrorPart;
  } cases[] = {
      {"0201G0", "byte offset 4: 'G' is not a hexadecimal digit"},
      {"02010", "byte offset 4: the hexadecimal digit there has no second digit"},
      {"'02 0 1'", "byte offset 3: the hexadecimal digit there has no second digit"},
      {"'02010C00D041030A00000000 01010200'",
       "node at byte offset 12 (type 0x01, subtype 0x01) "
       "has Length 2, below the 4 bytes of its header"},
      {"'02010C00D041030A00000000 01010800031F'",
       "node at byte offset 12 (type 0x01, subtype 0x01) has Length 8, past the end of the "
       "input (6 bytes left)"},
      {"'02010C00D041030A00000000 7F'", "node at byte offset 12 is cut short: 1 byte left"},
      {"--bogus 7FFF0400", "unknown option '--bogus'"},
      {"--file /nonexistent/devpath.bin",
       "file /nonexistent/devpath.bin: cannot open: No such file or directory"},
  };
  for (const auto &c : cases) {
    const Outcome r = Devpath(c.Arguments);
    EXPECT_EQ(r.Status, 2) << c.Arguments;
    EXPECT_NE(r.Err.find(c.ErrorPart), std::string::npos) << c.Arguments << "\n" << r.Err;
  }
  EXPECT_EQ(Devpath("").Status, 2);
  // The paths before the bad one are still printed; later ones are not looked at.
  const Outcome r = Devpath("01010600031F 0101 01010600001C");
  EXPECT_EQ(r.Status, 2);
  EXPECT_EQ(r.Out, "Pci(0x1F,0x3)\n");
  EXPECT_NE(r.Err.find("argument 2"), std::string::npos) << r.Err;
}

TEST(DevpathCommand, ReadsBinaryFiles) {
  const std::string path = TempPath("path.bin");
  const std::vector<unsigned char> bytes = {
      0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01,
      0x06, 0x00, 0x00, 0x1D, 0x03, 0x05, 0x06, 0x00, 0x01, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  const Outcome r = Devpath("--file " + path + " 09010400");
  EXPECT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Out, "PciRoot(0x0)/Pci(0x1D,0x0)/USB(0x1,0x0)\nPath(9,1)\n");
  EXPECT_EQ(Devpath("--help").Status, 0);
  // A pipe is read like a file, named or as standard input.
  for (const char *file : {"/dev/stdin", "-"}) {
    const Outcome piped = Devpath(std::string("--file ") + file, "cat " + path + " |");
    EXPECT_EQ(piped.Status, 0) << file << "\n" << piped.Err;
    EXPECT_EQ(piped.Out, "PciRoot(0x0)/Pci(0x1D,0x0)/USB(0x1,0x0)\n") << file;
  }
}

// Inputs that are not a device path's bytes, and outputs that cannot be written: refused
// with the input's name and the reason, never a crash, a hang or an empty line.
TEST(DevpathCommand, RefusesInputsAndOutputsItCannotUse) {
  const std::string empty = TempPath("empty.bin"), large = TempPath("large.bin");
  std::ofstream(empty, std::ios::binary).flush();
  // An end node, then one byte past the limit.
  std::string big = "\x7F\xFF\x04";
  big.resize((1u << 20) + 1, '\0');
  std::ofstream(large, std::ios::binary) << big;
  const std::string dir = ::testing::TempDir();
  struct {
    std::string Arguments, Input, Output, ErrorPart;
    std::string Printed = "";  // what reached standard output before the error
  } cases[] = {
      {"''", "</dev/null", "", "argument 1: holds no bytes"},
      {"0x", "</dev/null", "", "argument 1: holds no bytes"},
      {"'0x, 0x'", "</dev/null", "", "argument 1: holds no bytes"},
      {"--file " + empty, "</dev/null", "", "file " + empty + ": holds no bytes"},
      {"--file -", "</dev/null", "", "standard input: holds no bytes"},
      {"--file " + dir, "</dev/null", "", "is a directory, not a regular file or a pipe"},
      {"--file /dev/zero", "</dev/null", "", "file /dev/zero: is a character device, not a"},
      {"--file /dev/full", "</dev/null", "", "file /dev/full: is a character device, not a"},
      {"--file " + large, "</dev/null", "", "holds 1048577 bytes, more than the limit of 1048576"},
      {"--file -", "</dev/zero", "", "standard input: holds more than 1048576 bytes"},
      {"--file", "</dev/null", "", "--file: needs a file name"},
      {"7FFF0400 --file", "</dev/null", "", "--file: needs a file name", "\n"},
      {"02010C00D041030A00000000", "</dev/null", "/dev/full",
       "standard output: No space left on device"},
      {"--help", "</dev/null", "/dev/full", "standard output: No space left on device"},
  };
  for (const auto &c : cases) {
    const Outcome r = Devpath(c.Arguments, c.Input, c.Output);
    EXPECT_EQ(r.Status, 2) << c.Arguments;
    EXPECT_EQ(r.Err.rfind("platinit-sim: devpath: ", 0), 0u) << c.Arguments << "\n" << r.Err;
    EXPECT_NE(r.Err.find(c.ErrorPart), std::string::npos) << c.Arguments << "\n" << r.Err;
    if (c.Output.empty()) EXPECT_EQ(r.Out, c.Printed) << c.Arguments;
  }
  // A reader that stops early wants no more: the run ends as the standard tools end, by
  // SIGPIPE (the shell's status 141), with no message.
  const std::string many = TempPath("many.bin");
  std::string paths;
  for (int i = 0; i < 20000; ++i)
    paths += std::string("\x01\x01\x06\x00\x03\x1F\x7F\xFF\x04\x00", 10);
  std::ofstream(many, std::ios::binary) << paths;
  const std::string err = TempPath("pipe_err.txt");
  const std::string command = "(" + std::string(PLATINIT_SIM_EXE) + " devpath --file " + many +
                              " 2>" + err + "; echo $? >" + err + ".status) | head -c 1 >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(Slurp(err + ".status"), "141\n");
  EXPECT_EQ(Slurp(err), "");
}

}  // namespace
