// Reads the whitespace-separated lines of a reference fixture written by
// tools/reference/*.py (VELKOR_FIXTURES), skipping comments.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velkor::testing {

inline std::vector<std::vector<std::string>> fixture_lines(const std::string& name, const std::string& tag) {
    std::ifstream in(std::string(VELKOR_FIXTURES) + "/" + name);
    std::vector<std::vector<std::string>> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        if (!fields.empty() && fields[0] == tag) lines.push_back(std::move(fields));
    }
    return lines;
}

}  // namespace velkor::testing
