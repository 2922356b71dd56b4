/*
 * Decides what a self-running rotation does next and words its results, without waiting, drawing
 * or reading a clock: the time comes in as a parameter. StepRotations weighs both banner kinds
 * against the plan and changes nothing but nextPoke; the counts and arrival times it reads move on
 * through Rotation::Arrived. A step with a failure goes to RotationFailure, which builds the text
 * to report.
 */
#include "rotation.h"

#include "screen.h"
#include "vercano/Hilo.h"

namespace vercano::demo {

RotationStep StepRotations(Rotation& web, Rotation& cgi, const RotationPlan& plan,
                           std::chrono::steady_clock::time_point now) {
  RotationStep step;
  if (web.seen >= plan.cycles && cgi.seen >= plan.cycles) {
    step.done = true;
    return step;
  }
  const struct {
    const char* name;
    Rotation& rotation;
  } rotations[] = {{"web", web}, {"CGI", cgi}};
  for (const auto& [name, rotation] : rotations) {
    // A kind that has shown its share is skipped, so it cannot time out while the other catches
    // up.
    if (rotation.seen >= plan.cycles) continue;
    // A banner is asked for once the pause after the previous one is over.
    const auto asked = rotation.seen == 0 ? plan.started : rotation.arrived + plan.pause;
    // The patience counts from the end of the pause. With a pause of 1500 ms and a patience of
    // 10000 ms, a banner is late once more than 11500 ms have passed since the previous one.
    if (now > asked + plan.patience) {
      step.failure = std::string("no ") + name + " banner " + std::to_string(rotation.seen + 1) +
                     " within " + std::to_string(plan.patience.count() / 1000) + " s";
      step.webLate = &rotation == &web;
      // The step may already hold a poke for the web banner when the CGI one is found late, so
      // poke and failure can both be set.
      return step;
    }
    // The first banner of a kind needs no key press. Later ones ask again every kPokeEvery until
    // Arrived moves nextPoke past the next pause.
    if (rotation.seen > 0 && now >= rotation.nextPoke) {
      step.poke = true;
      rotation.nextPoke = now + kPokeEvery;
    }
  }
  return step;
}

std::string RotationFailure(const RotationStep& step, std::string_view lastPageFailure,
                            std::string_view lastCgiFailure) {
  std::string text = step.failure.value_or(std::string());
  if (step.webLate && !lastPageFailure.empty()) text += " (banner page: " + std::string(lastPageFailure) + ")";
  if (!step.webLate && !lastCgiFailure.empty()) text += " (banner CGI: " + std::string(lastCgiFailure) + ")";
  return text;
}

std::string WebBannerLine(int seen, int cycles, const std::string& page, std::string_view file) {
  return "web " + std::to_string(seen) + "/" + std::to_string(cycles) + " link=" + Printable(THilo::SacarLink(page)) +
         " image=" + Printable(THilo::SacarImagen(page)) + " alt=\"" + Printable(THilo::SacarAlterna(page)) + "\"" +
         " file=" + Printable(file);
}

std::string PageAttemptFailure(int attempt, std::string_view cause) {
  return "attempt " + std::to_string(attempt) + " failed: " + Printable(cause);
}

std::string CgiThreadEnded(int banners, std::string_view reason) {
  return "the CGI banner thread ended after " + std::to_string(banners) + " banner(s): " + Printable(reason);
}

TAjustesHilo CgiSettings() {
  TAjustesHilo ajustes;
  ajustes.Reintentar = true;
  return ajustes;
}

}  // namespace vercano::demo
