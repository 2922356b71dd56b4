// The demo's command line: what each option sets, and the arguments it
// refuses with a usage error.
#include <ostream>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vercano-demo-options.h"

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

TEST(DemoOptions, EveryOptionIsTaken) {
  const DemoOptions options = ParseDemoOptions(
      {"--cycles", "5", "--page", "http://127.0.0.1:9/banner", "--cgi", "https://h/cgi?ip=$remote_addr",
       "--interval", "0", "--dir", "/tmp/somewhere", "--gui", "--help"});
  EXPECT_EQ(options.cycles, 5);
  EXPECT_EQ(options.page, "http://127.0.0.1:9/banner");
  EXPECT_EQ(options.cgi, "https://h/cgi?ip=$remote_addr");
  EXPECT_EQ(options.interval, 0);
  EXPECT_EQ(options.dir, "/tmp/somewhere");
  EXPECT_TRUE(options.gui);
  EXPECT_TRUE(options.help);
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
    testing::Values(BadCase{"UnknownOption", {"--fast"}, "unknown argument"},
                    BadCase{"Positional", {"banner"}, "unknown argument"},
                    BadCase{"CyclesMissing", {"--cycles"}, "needs a value"},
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
