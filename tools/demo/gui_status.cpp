/*
 * Builds the status text in one pass: a line of banner counts, then a line for each problem whose
 * text is not empty, and the inner details only when verbose.
 */
#include "gui_status.h"


namespace vercano::demo {

std::string GuiStatusText(const GuiStatus& status, bool verbose) {
  std::string text = "web banners shown: " + std::to_string(status.webShown) +
                     " · CGI banners shown: " + std::to_string(status.cgiShown);
  if (!status.cgiEnded.empty()) text += "\nthe CGI banner thread has ended: " + status.cgiEnded;
  if (!status.pageFailure.empty()) text += "\nbanner page: " + status.pageFailure;
  if (!status.cgiFailure.empty()) text += "\nbanner CGI: " + status.cgiFailure;
  if (!verbose) return text;
  text += "\npages stored: " + std::to_string(status.pagesStored) +
          " · clicks passed on by the banner hook: " + std::to_string(status.clicksForwarded);
  if (!status.lastInput.empty()) text += "\nlast input: " + status.lastInput;
  // The user agent is long and always the same.
  const std::string request = status.lastRequest.substr(0, status.lastRequest.find(" agent="));
  if (!request.empty()) text += "\nserver: " + request;
  return text;
}

}  // namespace vercano::demo
