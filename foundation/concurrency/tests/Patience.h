#pragma once

#include <chrono>

// How long a test waits for work it expects to finish at once before it fails instead of hanging.
inline constexpr auto kPatience = std::chrono::seconds(30);
