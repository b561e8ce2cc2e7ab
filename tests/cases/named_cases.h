// Names for the cases of parameterised tests: every case type has a `name` member (a text
// of letters and digits), which names the test and stands for the case in failure output.
//
//   MORVANE_PRINTS_NAME(Case)   defines PrintTo(const Case&, std::ostream*) beside Case, where
//                               GoogleTest finds it (by argument-dependent lookup);
//   INSTANTIATE_TEST_SUITE_P(Prefix, Suite, ::testing::ValuesIn(kCases), morvane_cases::ByName());
//   morvane_cases::ByText() names cases that are texts by their letters and digits.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace morvane_cases {

struct ByName {
    template <class Case> std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return std::string(info.param.name);
    }
};

// A free text made into a test name: its letters and digits.
inline std::string NameFromText(const std::string& text) {
    std::string name;
    for (unsigned char c : text) {
        if (std::isalnum(c))
            name += static_cast<char>(c);
    }
    return name;
}

// For cases that are texts themselves.
struct ByText {
    template <class Text> std::string operator()(const ::testing::TestParamInfo<Text>& info) const {
        return NameFromText(info.param);
    }
};

} // namespace morvane_cases

#define MORVANE_PRINTS_NAME(Case)                                                                  \
    [[maybe_unused]] void PrintTo(const Case& c, std::ostream* os) {                               \
        *os << c.name;                                                                             \
    }
