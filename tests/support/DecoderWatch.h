// Which threads ran the image library's decoders in this process, and the
// largest pixel buffer its decoder modules made.
//
// The executable that uses this gets its own definitions of the library's
// decoding entry points (an executable's symbols come before those of the
// libraries it loads), each of which records the call and then forwards it
// to the library. Nothing in the code under test changes. Decoders built
// into the library itself (PNG, JPEG) make their pixel buffers through the
// library's own internal calls, which no watch sees; the module decoders
// (BMP, GIF and the others) are seen.
#pragma once

#include <cstdint>

namespace vercano::testsupport {

struct DecoderCalls {
  // Calls that read image bytes (a file loaded or probed whole, or a piece
  // written to an incremental decoder), by where they ran.
  int onUiThread = 0;
  int elsewhere = 0;
  // The most pixels of one buffer a decoder module made.
  std::int64_t largestBuffer = 0;
};

// What was seen since the last reset (or the start of the process).
DecoderCalls DecoderCallsSoFar();
void ResetDecoderCalls();

}  // namespace vercano::testsupport
