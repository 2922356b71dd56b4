// The demo rotating by itself: one banner page and one CGI banner at a
// time, asked for by a key press once the pause after the last one is over.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "vercano/Hilo.h"

namespace vercano::demo {

// How often the key press is repeated while a banner is due: presses
// during a pause are lost by design.
inline constexpr auto kPokeEvery = std::chrono::milliseconds(250);

// One kind of banner (web or CGI) in the rotation.
struct Rotation {
  int seen = 0;
  std::chrono::steady_clock::time_point arrived;  // the last banner
  std::chrono::steady_clock::time_point nextPoke;

  // A banner arrived at now; the next is asked for after the pause.
  void Arrived(std::chrono::steady_clock::time_point now, std::chrono::milliseconds pause) {
    ++seen;
    arrived = now;
    nextPoke = now + pause;
  }
};

// What the rotation needs at a given moment.
struct RotationStep {
  bool done = false;                   // both kinds have shown `cycles` banners
  std::optional<std::string> failure;  // a banner did not come within the patience
  bool webLate = false;                // that banner is the web one (the banner page)
  bool poke = false;                   // press a key now
};

struct RotationPlan {
  int cycles;
  std::chrono::steady_clock::time_point started;
  std::chrono::milliseconds pause;
  std::chrono::milliseconds patience;
};

// Decides the step at now; moves a rotation's next key press on when it
// asks for one.
RotationStep StepRotations(Rotation& web, Rotation& cgi, const RotationPlan& plan,
                           std::chrono::steady_clock::time_point now);

// What a host reports for a step with a failure: the late banner's last
// failed attempt (lastPageFailure for the web banner, lastCgiFailure for
// the CGI one; each empty once a banner came) is added, since it usually
// says why.
std::string RotationFailure(const RotationStep& step, std::string_view lastPageFailure,
                            std::string_view lastCgiFailure = {});

// The texts both hosts report, without a line end (each host writes them
// to its own stream). What the banner server sent is made Printable: it
// never reaches a terminal as control bytes.

// The web banner number seen of cycles, from the page it came in and the
// file it is shown from: "web N/M link=... image=... alt="..." file=...".
std::string WebBannerLine(int seen, int cycles, const std::string& page, std::string_view file);
// A failed load of the banner page: "attempt N failed: CAUSE".
std::string PageAttemptFailure(int attempt, std::string_view cause);
// The CGI banner thread's end after banners hand-offs, with its reason.
std::string CgiThreadEnded(int banners, std::string_view reason);

// The demo's CGI thread outlasts a server that is down: it retries with the
// back-off until a banner comes.
TAjustesHilo CgiSettings();

}  // namespace vercano::demo
