// Internal to the framework layer: the end of the process's private
// directory (see PrivateFile in SysUtils.h).
#pragma once

namespace vercano::platform::detail {

// Removes the private directory with its files, if this process made one;
// the next PrivateFile makes a new one. Called by the application's
// shutdown once its workers have ended or the grace has run out.
void RemovePrivateDirectory();

}  // namespace vercano::platform::detail
