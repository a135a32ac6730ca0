// Included by a Wendrel test program whose tests need the library: it is initialised once
// before the first test and cleaned up after the last.
#pragma once

#include "include/WendrelApi.h"

#include <gtest/gtest.h>

namespace wendrel_test {

class LibraryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(wendrel::WendrelApi::Init(), 0); }
    void TearDown() override { wendrel::WendrelApi::CleanUp(); }
};

inline ::testing::Environment *const g_library = ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

} // namespace wendrel_test
