#pragma once

// The program's name on the command line and in its diagnostics, its title,
// and its version, which comes from the build (the CMake project version).
inline constexpr const char* PROGRAM = "zarv";
inline constexpr const char* DESCRIPTION = "Karvelo";
inline constexpr const char* VERSION = ZARV_VERSION;
