// The application ends, and the process with it, whatever state its banner
// threads are in: fetching, retrying against a closed port, pausing,
// waiting for the go-ahead, waiting in Synchronize for a UI thread that is
// busy, or with the "Error de E/S" box open. Each program runs in a child
// process; it must exit cleanly, with every worker ended by the time the
// application's loop returns. (How long that takes is measured by
// bench/reliability_bench.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "reliability_support.h"
#include "shutdown_states.h"

namespace vercano {
namespace shutdownstates {
void PrintTo(const NamedState& state, std::ostream* os) { *os << state.name; }
}  // namespace shutdownstates

namespace {

using namespace std::chrono_literals;
using reliability::ChildChecks;
using shutdownstates::NamedState;

class ShutdownStates : public testing::TestWithParam<NamedState> {};

TEST_P(ShutdownStates, TheProcessEndsCleanly) {
  const NamedState& state = GetParam();
  const auto outcome = reliability::RunInChild(
      [&](ChildChecks&) { std::exit(shutdownstates::RunProgram(state.state, -1)); }, 60s,
      reliability::ChildEnd::ScenarioExits);
  for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
  EXPECT_FALSE(outcome.timedOut) << "the program did not end";
  EXPECT_TRUE(outcome.ExitedZero()) << outcome.Describe() << " (20: a worker did not reach its "
                                    << "state, 21: workers outlived the loop)";
  std::cout << "  " << state.name << ": the program ran for " << outcome.elapsed.count()
            << " s in all\n";
}

INSTANTIATE_TEST_SUITE_P(Workers, ShutdownStates, testing::ValuesIn(shutdownstates::kWorkerStates),
                         [](const testing::TestParamInfo<NamedState>& named) {
                           return std::string(named.param.name);
                         });

}  // namespace
}  // namespace vercano
