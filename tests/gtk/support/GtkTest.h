// What the desktop test programs declare alike: the framework layer's
// short name, the shared fixtures and the banner's size. A test file puts
// its tests in vercano::gtktest and finds these and the desktop helpers
// there without naming them one by one.
#pragma once

#include "support/Desktop.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"

namespace vercano::gtktest {

namespace p = vercano::platform;
using testsupport::LoopbackServer;
using testsupport::ReadWholeFile;
using testsupport::Reply;
using testsupport::TempDir;

// A banner's size: the one every test window gives its view.
inline constexpr int kBannerWidth = 468;
inline constexpr int kBannerHeight = 60;

}  // namespace vercano::gtktest
