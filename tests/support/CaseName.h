#pragma once

#include <cctype>
#include <string>

namespace testsupport {

// A readable name for a parameterised test from its case's description: GoogleTest accepts only
// letters, digits and '_' there.
inline std::string caseName(const char* what) {
    std::string name;
    for (const char* c = what; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

} // namespace testsupport
