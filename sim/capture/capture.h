// platinit-sim capture: a running Linux machine (or a capture directory of its files) made a
// scenario the simulator boots as it is. The scenario states every value taken and where
// from (comment fields); what could not be read is the reference board's, listed under
// "captured.assumed", so that nothing unread looks measured. docs/capture.md has the files
// and the rules.
#pragma once

#include <string>
#include <vector>

#include "sim/capture/capture_source.h"
#include "sim/capture/findings.h"

namespace sim::capture {

struct CaptureOptions {
  // Keep serial numbers, asset tags and the system UUID in the SMBIOS records.
  bool keepIdentifiers = false;
};

struct CaptureResult {
  std::string scenario;  // JSON text, ending in a newline
  Findings findings;
  std::vector<std::string> neededRoot;  // files not read without root
};

// Reads everything from `source` and builds the scenario; the scenario is checked by the
// simulator's own loader before it is returned. Throws CaptureError naming the file that is
// wrong.
CaptureResult Capture(CaptureSource &source, const CaptureOptions &options);

// What the command says on standard error about a capture: one line per value assumed, per
// remark, and the files that needed root.
std::vector<std::string> CaptureMessages(const CaptureResult &result);

}  // namespace sim::capture
