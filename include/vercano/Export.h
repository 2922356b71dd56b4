// Marks what the package library shows to hosts; everything else in it is
// hidden.
#pragma once

#define VERCANO_API __attribute__((visibility("default")))
