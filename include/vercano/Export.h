// Marks what the libraries show to hosts; everything else in them is
// hidden.
#pragma once

#include "vercano/Standard.h"

// The package library's surface.
#define VERCANO_API __attribute__((visibility("default")))
// The framework layer's surface: what its headers declare.
#define VERCANO_PLATFORM_API __attribute__((visibility("default")))
