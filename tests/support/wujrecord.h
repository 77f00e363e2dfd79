// What the test WUJ server (tests/support/wujserver.cpp) recorded in "<plugin file>.rec": how
// often it was started and ended, and each message it received as flat "path=value" pairs.
#pragma once

#include <stdint.h>

#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace kuvtest {

struct WujRecord {
    int starts = 0, exits = 0;
    std::vector<std::map<std::string, std::string>> messages;

    // The messages whose entry key has that value.
    std::vector<std::map<std::string, std::string>> with(const std::string &key,
                                                         const std::string &value) const {
        std::vector<std::map<std::string, std::string>> out;
        for (const auto &m : messages) {
            auto it = m.find(key);
            if (it != m.end() && it->second == value) out.push_back(m);
        }
        return out;
    }
};

inline WujRecord read_wuj_record(const std::string &path) {
    WujRecord r;
    std::ifstream in(path);
    std::string line;
    std::map<std::string, std::string> *cur = nullptr;
    while (std::getline(in, line)) {
        if (line == "argv0=revedor") r.starts++;
        if (line == "exit") r.exits++;
        if (line == "msg") {
            r.messages.emplace_back();
            cur = &r.messages.back();
        } else if (line == "end") {
            cur = nullptr;
        } else if (cur) {
            size_t eq = line.find('=');
            (*cur)[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
        }
    }
    return r;
}

// Whether a recorded message has any entry under the map key (as "key.<...>").
inline bool has_map(const std::map<std::string, std::string> &m, const std::string &key) {
    auto it = m.lower_bound(key + ".");
    return it != m.end() && it->first.compare(0, key.size() + 1, key + ".") == 0;
}

inline uint64_t wuj_bits(std::initializer_list<int> nos) {
    uint64_t m = 0;
    for (int n : nos) m |= 1ull << n;
    return m;
}

}  // namespace kuvtest
