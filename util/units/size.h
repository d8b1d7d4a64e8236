// Byte counts as short human-readable texts. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace units {

// FormatFileSize renders size with two decimals and a binary-step suffix:
// B, KB, MB, GB, TB, PB (steps of 1024). Negative sizes are never scaled.
// The value is rounded once, correctly (exact ties go to the even digit), and
// is never promoted to the next unit after rounding: 2^20-1 is "1024.00KB".
std::string FormatFileSize(std::int64_t size);

}  // namespace units
