// The memory-map picture of `boot --svg`: well-formed XML, the default type and what Ready to
// Boot did, a labelled address axis, and small ranges that stay visible and named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "sim/machine/devices/mtrr_processors.h"
#include "sim/mtrr/svg.h"
#include "sim/report/mtrr_report.h"
#include "sim/scenario/boot_runner.h"
#include "sim/scenario/builder.h"
#include "tests/sim/mtrr_model/xml_reader.h"

namespace {

using testxml::Element;

TEST(XmlReader, RejectsWhatIsNotWellFormed) {
  const Element ok =
      testxml::Parse(R"(<?xml version="1.0"?><a k='1 &lt; 2'><!-- c --><b/>x &amp; y&#33;</a>)");
  EXPECT_EQ(ok.Attributes.at("k"), "1 < 2");
  EXPECT_EQ(ok.Text, "x & y!");
  ASSERT_EQ(ok.Children.size(), 1u);
  for (const char *bad : {"<a><b></a>", "<a x='1' x='2'/>", "<a>&nbsp;</a>", "<a>1 < 2</a>",
                          "<a/><b/>", "<a", "<a x=1/>", "<a x='1'y='2'/>", "<a>R&D</a>", ""})
    EXPECT_THROW(testxml::Parse(bad), std::runtime_error) << bad;
}

std::vector<std::string> Texts(const Element &svg) {
  std::vector<std::string> out;
  for (const Element *t : svg.All("text")) out.push_back(t->Text);
  return out;
}

bool HasText(const Element &svg, const std::string &text) {
  for (const std::string &t : Texts(svg))
    if (t == text) return true;
  return false;
}

// The band rectangles: those with a tooltip naming their span.
std::vector<const Element *> RangeRects(const Element &svg) {
  std::vector<const Element *> out;
  for (const Element *r : svg.All("rect"))
    if (!r->Children.empty() && r->Children[0].Name == "title") out.push_back(r);
  return out;
}

const Element *RangeRect(const Element &svg, const std::string &tooltip) {
  for (const Element *r : RangeRects(svg))
    if (r->Children[0].Text == tooltip) return r;
  return nullptr;
}

// The x of the axis tick labelled `label`, in the first panel.
double TickX(const Element &svg, const std::string &label) {
  for (const Element *t : svg.All("text"))
    if (t->Text == label) return t->Number("x");
  return NAN;
}

TEST(MtrrSvg, ReferenceBoardPictureIsWellFormedAndLabelled) {
  const sim::BootResult boot = sim::RunBoot(sim::ReferenceScenario());
  const sim::MtrrLog &log = boot.Log<sim::MtrrLog>();
  const std::string text =
      sim::report::MtrrMemoryMapSvg(log.BeforeReadyToBoot.front(), log.AfterReadyToBoot.front());
  const Element svg = testxml::Parse(text);
  EXPECT_EQ(svg.Name, "svg");
  EXPECT_EQ(svg.Attributes.at("xmlns"), "http://www.w3.org/2000/svg");

  for (const char *want : {
           "processor 0, Ready to Boot: reprogrammed on processor 0",
           "default type WB: the layout is rebuilt over a WB default; variable pairs in use: 5 -> "
           "8 of 10",
           "IA32_MTRR_DEF_TYPE 0xC00: default uncachable, fixed ranges enabled (FE), MTRRs enabled "
           "(E)",
           "IA32_MTRR_DEF_TYPE 0xC06: default write-back, fixed ranges enabled (FE), MTRRs enabled "
           "(E)",
           "1 MiB",
           "4 GiB",
           "0x8000000000 (512 GiB)",
           "slot 4: base 0x400000000 mask 0x7C00000800  [0x400000000, 0x800000000) UC 16 GiB",
       })
    EXPECT_TRUE(HasText(svg, want)) << want;
  const std::vector<std::string> texts = Texts(svg);
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string &t) { return t.rfind("address scale: ", 0) == 0; }),
            1);

  // The axis agrees with the bands: the 4 GiB tick is where WB above 4 GiB starts, the end
  // tick where the last range ends.
  const Element *above4G = RangeRect(svg, "[0x100000000, 0x280000000) WB 6 GiB");
  const Element *last = RangeRect(svg, "[0x280000000, 0x8000000000) UC 502 GiB");
  ASSERT_TRUE(above4G && last);
  EXPECT_DOUBLE_EQ(TickX(svg, "4 GiB"), above4G->Number("x"));
  EXPECT_DOUBLE_EQ(TickX(svg, "0x8000000000 (512 GiB)"), last->Number("x") + last->Number("width"));

  // The 16 MiB below 4 GiB are a fraction of a pixel on this axis: drawn at the minimum
  // width, ending at 4 GiB, and named below the band.
  const Element *top = RangeRect(svg, "[0xFF000000, 0x100000000) WP 16 MiB");
  ASSERT_TRUE(top);
  EXPECT_DOUBLE_EQ(top->Number("width"), sim::mtrr::kMinRangeWidth);
  EXPECT_DOUBLE_EQ(top->Number("x") + top->Number("width"), TickX(svg, "4 GiB"));
  for (const Element *r : RangeRects(svg)) EXPECT_GE(r->Number("width"), sim::mtrr::kMinRangeWidth);

  // Every range too narrow for its name has one below its band, and those names do not
  // run into each other: a two-letter name at that size is up to 15 px wide, so centres in
  // one row stay at least 18 px apart.
  std::vector<const Element *> names;
  for (const Element *t : svg.All("text"))
    if (t->Attributes.count("font-size") && t->Attributes.at("font-size") == "9" &&
        t->Text.size() == 2)
      names.push_back(t);
  size_t narrow = 0;
  for (const Element *r : RangeRects(svg)) {
    if (r->Number("width") >= 22) continue;
    ++narrow;
    const double centre = r->Number("x") + r->Number("width") / 2;
    const std::string type = r->Children[0].Text.substr(r->Children[0].Text.find(") ") + 2, 2);
    const bool named = std::any_of(names.begin(), names.end(), [&](const Element *t) {
      return t->Text == type && t->Number("y") > r->Number("y") + r->Number("height") &&
             t->Number("x") >= centre - 1;
    });
    EXPECT_TRUE(named) << r->Children[0].Text;
  }
  EXPECT_EQ(names.size(), narrow);
  for (size_t i = 0; i < names.size(); ++i)
    for (size_t j = i + 1; j < names.size(); ++j)
      if (names[i]->Number("y") == names[j]->Number("y"))
        EXPECT_GE(std::fabs(names[i]->Number("x") - names[j]->Number("x")), 18)
            << names[i]->Text << " and " << names[j]->Text;
}

TEST(MtrrSvg, EscapesTextAndShowsWhatTheReportKnows) {
  sim::mtrr::MapPanel panel{"a < b & \"c\"", {{0, 1ull << 32, sim::mtrr::kWb}}, {}};
  panel.Note = "x > y";
  const Element svg = testxml::Parse(sim::mtrr::RenderMemoryMapSvg({panel}, 32, {"1 & 2"}));
  EXPECT_TRUE(HasText(svg, "a < b & \"c\""));
  EXPECT_TRUE(HasText(svg, "x > y"));
  EXPECT_TRUE(HasText(svg, "1 & 2"));
  // At 32 address bits 4 GiB is the end: one tick for it.
  EXPECT_TRUE(HasText(svg, "0x100000000 (4 GiB)"));
  EXPECT_FALSE(HasText(svg, "4 GiB"));
  EXPECT_TRUE(HasText(svg, "no variable register in use"));

  sim::ScenarioBuilder b = sim::ScenarioBuilder::Reference();
  b.Section<sim::MtrrSpec>().cpuidMtrrFeature = false;
  const sim::BootResult boot = sim::RunBoot(b.Build());
  const sim::MtrrLog &log = boot.Log<sim::MtrrLog>();
  const Element none = testxml::Parse(
      sim::report::MtrrMemoryMapSvg(log.BeforeReadyToBoot.front(), log.AfterReadyToBoot.front()));
  EXPECT_TRUE(HasText(none,
                      "processor 0, Ready to Boot: no register changed: no usable MTRRs on "
                      "processor 0 (CPUID 01H EDX bit 12 clear)"));
  EXPECT_TRUE(HasText(none, "no MTRRs: UC everywhere"));
}

}  // namespace
