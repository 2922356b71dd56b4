// Whether the tests run under Wine, whose system libraries differ from
// Windows' in a few known ways (the README's Windows section lists them).
// A test row that Wine cannot pass says so instead of failing.
#pragma once

#include <iostream>
#include <string_view>

namespace vercano::testsupport {

bool RunningUnderWine();

// Wine's WinINet reads a chunked body whose connection breaks mid-chunk as
// a whole body that ends there: nothing in its calls tells the two apart.
inline constexpr std::string_view kWineEndsCutChunkedBodies =
    "Wine's WinINet ends a chunked body cut mid-chunk as if it were whole";

// Wine's WinINet ends a body whose connection was reset as one whose
// connection closed early: the failure says the second.
inline constexpr std::string_view kWineEndsResetBodiesAsClosed =
    "Wine's WinINet reports a connection reset mid-body as a connection closed early";

// On Windows the HTTP client reads whole 64 KB pieces, and a WinINet read
// waits until it has all it asked for or the body ends: the client sees no
// byte of a body that trickles in until a piece has come, and the stall
// bound cuts it first.
inline constexpr std::string_view kWinInetReadsWholePieces =
    "the HTTP client's WinINet reads wait for whole 64 KB pieces, so a trickle meets the stall bound first";

// Leaves a row out under Wine, with its reason on the test's output;
// true when the row is to be left out.
inline bool LeftOutUnderWine(std::string_view row, std::string_view reason) {
  if (!RunningUnderWine()) return false;
  std::cout << "[  WINE    ] row \"" << row << "\" left out: " << reason << "\n";
  return true;
}

}  // namespace vercano::testsupport
