// A private X server (Xvfb) for one test program, and private XDG
// directories for GTK, GIO and WebKit, set up before anything touches the
// display.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace vercano::gtktest {

class DisplaySession {
 public:
  // Starts Xvfb on a free display of its choosing and points DISPLAY
  // and the XDG variables at it and at fresh directories. Call before any
  // other thread exists. Throws std::runtime_error when no server starts.
  DisplaySession();
  // Stops the server and removes the directories.
  ~DisplaySession();
  DisplaySession(const DisplaySession&) = delete;
  DisplaySession& operator=(const DisplaySession&) = delete;

  const std::string& Display() const { return display_; }

  // Is there an X server program to start?
  static bool ServerInstalled();

 private:
  std::filesystem::path root_;
  std::string display_;
  pid_t server_ = -1;
};

}  // namespace vercano::gtktest
