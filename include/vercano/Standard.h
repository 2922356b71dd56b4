// The language level the package's headers need, checked first so that an
// older one fails with this message rather than with the errors it causes.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "Vercano's headers need C++20 or later: compile the host with -std=c++20 (or -std=c++23)"
#endif
