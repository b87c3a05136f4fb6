#include <gtest/gtest.h>

#include "PcscSandbox.h"

namespace {

const bool Installed = [] {
    nvtest::TPcscSandbox::RunFailed = [] { return ::testing::Test::HasFailure(); };
    return true;
}();

} // namespace
