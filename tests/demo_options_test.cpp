// The demo's command line: what each option sets, and the arguments it
// refuses with a usage error.
#include <ostream>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo/options.h"

namespace vercano::demo {
namespace {

TEST(DemoOptions, NoArgumentsMeanTheInProcessServerOnTheTerminal) {
  const DemoOptions options = ParseDemoOptions({});
  EXPECT_FALSE(options.cycles);
  EXPECT_FALSE(options.page);
  EXPECT_FALSE(options.cgi);
  EXPECT_FALSE(options.dir);
  EXPECT_EQ(options.interval, 1500);
  EXPECT_FALSE(options.gui);
  EXPECT_FALSE(options.help);
}

// Each option as two words and as one with '='.
class EveryOption : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(EveryOption, IsTaken) {
  const DemoOptions options = ParseDemoOptions(GetParam());
  EXPECT_EQ(options.cycles, 5);
  EXPECT_EQ(options.page, "http://127.0.0.1:9/banner");
  EXPECT_EQ(options.cgi, "https://h/cgi?ip=$remote_addr");
  EXPECT_EQ(options.interval, 0);
  EXPECT_EQ(options.dir, "/tmp/somewhere");
  EXPECT_TRUE(options.gui);
  EXPECT_TRUE(options.verbose);
  EXPECT_TRUE(options.help);
  EXPECT_TRUE(options.version);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, EveryOption,
    testing::Values(std::vector<std::string>{"--cycles", "5", "--page", "http://127.0.0.1:9/banner", "--cgi",
                                             "https://h/cgi?ip=$remote_addr", "--interval", "0", "--dir",
                                             "/tmp/somewhere", "--gui", "--verbose", "--help", "--version"},
                    std::vector<std::string>{"--cycles=5", "--page=http://127.0.0.1:9/banner",
                                             "--cgi=https://h/cgi?ip=$remote_addr", "--interval=0",
                                             "--dir=/tmp/somewhere", "--gui", "-v", "-h", "-V"},
                    std::vector<std::string>{"--cyc=5", "--pa", "http://127.0.0.1:9/banner", "--cg",
                                             "https://h/cgi?ip=$remote_addr", "--int=0", "--di=/tmp/somewhere",
                                             "--g", "-vhV"}),
    [](const testing::TestParamInfo<std::vector<std::string>>& param) {
      return std::string(param.index == 0 ? "Separate" : param.index == 1 ? "Joined" : "Abbreviated");
    });

TEST(DemoOptions, ParsesAgainFromTheStart) {
  EXPECT_EQ(ParseDemoOptions({"--cycles=2"}).cycles, 2);
  EXPECT_FALSE(ParseDemoOptions({"--gui"}).cycles);
  EXPECT_EQ(ParseDemoOptions({"--interval", "7", "--cycles", "4"}).cycles, 4);
}

struct BadCase {
  const char* name;
  std::vector<std::string> args;
  const char* says;  // part of the message
  // Named in test listings by its case name, not by its bytes.
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class BadArguments : public testing::TestWithParam<BadCase> {};

TEST_P(BadArguments, AreAUsageError) {
  const BadCase& c = GetParam();
  try {
    ParseDemoOptions(c.args);
    FAIL() << "accepted";
  } catch (const UsageError& error) {
    EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadArguments,
    testing::Values(BadCase{"UnknownOption", {"--fast"}, "unknown option --fast"},
                    BadCase{"UnknownOptionWithValue", {"--fast=1"}, "unknown option --fast"},
                    BadCase{"UnknownShortOption", {"-x"}, "unknown option -x"},
                    BadCase{"AmbiguousOption", {"--c", "3"}, "ambiguous option --c (--cycles, --cgi)"},
                    BadCase{"ValueForAFlag", {"--gui=yes"}, "--gui takes no value"},
                    BadCase{"Positional", {"banner"}, "unexpected argument \"banner\""},
                    BadCase{"CyclesMissing", {"--cycles"}, "--cycles needs a value"},
                    BadCase{"CyclesEmpty", {"--cycles="}, "whole number"},
                    BadCase{"CyclesZero", {"--cycles", "0"}, "at least 1"},
                    BadCase{"CyclesNegative", {"--cycles", "-2"}, "at least 1"},
                    BadCase{"CyclesWord", {"--cycles", "three"}, "whole number"},
                    BadCase{"CyclesTrailing", {"--cycles", "3x"}, "whole number"},
                    BadCase{"CyclesHuge", {"--cycles", "99999999999"}, "whole number"},
                    BadCase{"IntervalNegative", {"--interval", "-1"}, "at least 0"},
                    BadCase{"IntervalFraction", {"--interval", "1.5"}, "whole number"},
                    BadCase{"PageNotWeb", {"--page", "ftp://h/banner"}, "http://"},
                    BadCase{"PageBareScheme", {"--page", "http://"}, "http://"},
                    BadCase{"CgiNotAnAddress", {"--cgi", "banner?ip=$remote_addr"}, "http://"},
                    BadCase{"DirEmpty", {"--dir", ""}, "directory"},
                    BadCase{"IntervalMissing", {"--cycles", "2", "--interval"}, "needs a value"}),
    [](const testing::TestParamInfo<BadCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vercano::demo
