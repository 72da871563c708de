#include "tool_support/progress.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace {

using tool_support::progress_line;

TEST(ProgressLine, StaysNarrowerThanTheTerminal) {
  const std::string label = "250000 orders";
  for (std::size_t columns : {200u, 80u, 40u, 30u, 24u, 16u, 8u, 2u, 1u, 0u}) {
    for (std::uint64_t done : {0u, 499u, 1000u}) {
      const std::string line = progress_line(columns, done, 1000, label);
      EXPECT_LT(line.size(), std::max<std::size_t>(columns, 1))
          << columns << " columns, done " << done << ": [" << line << "]";
    }
  }
}

TEST(ProgressLine, ShowsTheShareInTheBarAndInFigures) {
  struct Case {
    std::size_t columns;
    std::uint64_t done, total;
    std::string expected;
  };
  const Case cases[] = {
      {80, 500, 1000, "[###############...............] 50%  12 orders"},
      {80, 0, 1000, "[..............................] 0%  12 orders"},
      // Past the total (a file that grew while it was read) and an unknown total are full.
      {80, 1500, 1000, "[##############################] 100%  12 orders"},
      {80, 7, 0, "[##############################] 100%  12 orders"},
      // Narrower terminals take from the bar first, then the bar goes, then the label is cut.
      {30, 500, 1000, "[######......] 50%  12 orders"},
      {20, 500, 1000, "50%  12 orders"},
      {10, 500, 1000, "50%  12 o"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_line(c.columns, c.done, c.total, "12 orders"), c.expected)
        << c.columns << " columns";
  }
}

TEST(ProgressBar, DrawsNothingWhenNotShown) {
  std::ostringstream out;
  {
    tool_support::ProgressBar bar(out, false, 100);
    bar.update(50, "5 orders");
    bar.clear();
  }
  EXPECT_EQ(out.str(), "");
}

TEST(ProgressBar, ClearsWhatItDrew) {
  std::ostringstream out;
  tool_support::ProgressBar bar(out, true, 100, -1);  // no terminal: COLUMNS or 80 columns
  bar.update(50, "5 orders");
  const std::string drawn = out.str();
  EXPECT_NE(drawn.find("50%  5 orders"), std::string::npos) << drawn;
  bar.clear();
  EXPECT_GT(out.str().size(), drawn.size());
  const std::string cleared = out.str();
  bar.clear();  // nothing left to take off
  EXPECT_EQ(out.str(), cleared);
}

}  // namespace
