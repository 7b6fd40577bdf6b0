// A rewound temporary stream holding a given text, for the readers' tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "common.h"

namespace skolvar::testing {

inline FilePtr text_stream(std::string_view text) {
    FilePtr f(std::tmpfile());
    EXPECT_TRUE(f);
    std::fwrite(text.data(), 1, text.size(), f.get());
    std::rewind(f.get());
    return f;
}

}  // namespace skolvar::testing
