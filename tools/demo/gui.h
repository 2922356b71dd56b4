// vercano-demo --gui: the demo host in a window. The web banner's page on
// top, shown by a real browser view, and the CGI banner's picture with its
// link and alternate text under it; keys and clicks anywhere in the window
// bring the next banners, and closing the window ends the program.
#pragma once

#include "options.h"

namespace vercano::demo {

// Runs the demo in a window until it is closed or, with options.cycles,
// until that many banners of each kind have been shown (rotating by
// itself). The program's exit code: 0 when done, 1 when a banner did not
// come in time (or another failure), kNoDisplayExit (3) when no display
// could be opened, 128 + N after signal N.
int RunGuiDemo(const DemoOptions& options);

}  // namespace vercano::demo
