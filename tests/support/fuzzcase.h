// The inputs that once broke a decoder, kept as seeds of its fuzz target
// (tests/fuzz/corpus/<target>/): unit tests read them from there.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace kuvtest {

inline std::string fuzz_case(const std::string &target, const std::string &name) {
    std::ifstream in(std::string(KUV_SOURCE_DIR) + "/tests/fuzz/corpus/" + target + "/" + name,
                     std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kuvtest
