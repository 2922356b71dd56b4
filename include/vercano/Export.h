// Marks what the package library shows to hosts; everything else in it is
// hidden.
#pragma once

#include "vercano/Standard.h"

#define VERCANO_API __attribute__((visibility("default")))
