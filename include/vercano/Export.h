// Marks what the package library shows to hosts; everything else in it is
// hidden.
#pragma once

#if defined(_WIN32)
#if defined(VERCANO_BUILDING_PACKAGE)
#define VERCANO_API __declspec(dllexport)
#else
#define VERCANO_API __declspec(dllimport)
#endif
#else
#define VERCANO_API __attribute__((visibility("default")))
#endif
