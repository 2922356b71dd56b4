// Images made in code whose decoding is costly for their size, as a hostile
// banner server would send them: every one is a valid image within the
// picture's size caps. For the decoding-budget tests and benchmarks.
#pragma once

#include <cstddef>
#include <string>

namespace vercano::testsupport {

// A grey progressive JPEG, width x height, of one DC scan followed by
// `repeats` copies of the same AC scan. Each AC scan is a few bytes (runs
// of empty blocks), yet a progressive decoder redoes the whole image for
// every scan. Ends with its end marker.
std::string ScanBombJpeg(int width, int height, int repeats);

// A GIF whose logical screen is width x height, holding `frames` frames
// that each cover the whole screen in one colour (alternating black and
// white), with a trailer.
std::string ManyFrameGif(int width, int height, int frames);

// A GIF of one width x height frame of noise in four colours: the most
// bytes of image data a frame of that size takes, which the GIF decoder
// puts together anew after every piece it is given.
std::string NoisyGif(int width, int height);

// An Adam7-interlaced 16-bit RGBA PNG, width x height, of one colour: a few
// hundred bytes a million pixels, the most pixel bytes a PNG of that size
// can make its decoder inflate and put together.
std::string InterlacedPng(int width, int height);

// The position of the n-th (from 0) start-of-scan marker in a JPEG made by
// ScanBombJpeg, for cutting it between two scans.
std::size_t NthScanOffset(const std::string& jpeg, int n);

}  // namespace vercano::testsupport
