// The digest the fake runtime's log gives a fetched text, too long to write out: FNV-1a, 64 bits,
// in hex. Shared by the fake and the tests that read its log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace quorvane::test_support {

inline std::string fnv1a64(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return hex;
}

}  // namespace quorvane::test_support
