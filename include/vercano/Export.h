// Marks what the libraries show to hosts; everything else in them is
// hidden.
#pragma once

#include "vercano/Standard.h"

#if defined(_WIN32)
// The package library's surface.
#if defined(VERCANO_BUILDING_PACKAGE)
#define VERCANO_API __declspec(dllexport)
#else
#define VERCANO_API __declspec(dllimport)
#endif
// The framework layer's DLL marks nothing and so exports all of its
// symbols (MinGW's rule for a DLL without dllexport), which hosts import.
#define VERCANO_PLATFORM_API
#else
// The package library's surface.
#define VERCANO_API __attribute__((visibility("default")))
// The framework layer's surface: what its headers declare.
#define VERCANO_PLATFORM_API __attribute__((visibility("default")))
#endif
