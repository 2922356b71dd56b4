// A figure and its baseline measured in alternating rounds of one run, in
// one process: round after round, a batch of the figure's work and a batch
// of the baseline's, the order swapped every round so that neither always
// runs on a warmer machine. The counters give each side's median time per
// call and its spread over the rounds, and the ratio (figure / baseline)
// with its spread.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vercano::bench {

inline constexpr int kRounds = 7;

inline double Median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

inline double Quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
}

// Sets name (median), name_min and name_max from the samples.
inline void SetSpread(benchmark::State& state, const std::string& name,
                      const std::vector<double>& samples) {
  state.counters[name] = Median(samples);
  state.counters[name + "_min"] = samples.empty() ? 0 : *std::min_element(samples.begin(), samples.end());
  state.counters[name + "_max"] = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}

// Per-round results of a figure and its baseline, and their counters.
struct Rounds {
  std::vector<double> value;
  std::vector<double> baseline;

  void Report(benchmark::State& state, const std::string& prefix = "") const {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < value.size() && i < baseline.size(); ++i) {
      if (baseline[i] != 0) ratios.push_back(value[i] / baseline[i]);
    }
    SetSpread(state, prefix + "value", value);
    SetSpread(state, prefix + "baseline", baseline);
    SetSpread(state, prefix + "ratio", ratios);
    state.counters[prefix + "rounds"] = static_cast<double>(value.size());
  }
};

// Seconds per call of value() and of baseline(), batch against batch, over
// kRounds rounds after one warm-up call of each. A call that returns false
// ends the run with an error.
inline Rounds TimePaired(benchmark::State& state, int callsPerRound,
                         const std::function<bool()>& value, const std::function<bool()>& baseline) {
  using Clock = std::chrono::steady_clock;
  Rounds rounds;
  const auto batch = [&](const std::function<bool()>& call) -> double {
    const auto start = Clock::now();
    for (int i = 0; i < callsPerRound; ++i) {
      if (!call()) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / callsPerRound;
  };
  if (!value() || !baseline()) {
    state.SkipWithError("the warm-up call failed");
    return rounds;
  }
  for (int round = 0; round < kRounds; ++round) {
    double v = 0;
    double b = 0;
    if (round % 2 == 0) {
      v = batch(value);
      b = batch(baseline);
    } else {
      b = batch(baseline);
      v = batch(value);
    }
    if (v < 0 || b < 0) {
      state.SkipWithError("a call failed");
      return rounds;
    }
    rounds.value.push_back(v);
    rounds.baseline.push_back(b);
  }
  return rounds;
}

// The usual shape: one benchmark iteration that runs every round.
inline void RunPaired(benchmark::State& state, int callsPerRound, const std::function<bool()>& value,
                      const std::function<bool()>& baseline) {
  Rounds rounds;
  for (auto _ : state) rounds = TimePaired(state, callsPerRound, value, baseline);
  rounds.Report(state);
}

}  // namespace vercano::bench
