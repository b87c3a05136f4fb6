#pragma once

// A suite whose tests share one PC/SC sandbox: started before the suite's
// first test, stopped after its last. When it cannot start, GoogleTest fails
// the suite and skips its tests.

#include <gtest/gtest.h>

#include <memory>

#include "PcscSandbox.h"

namespace nvtest {

class TSandboxSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Sandbox = std::make_unique<TPcscSandbox>(); }
    static void TearDownTestSuite() { Sandbox.reset(); }

    static inline std::unique_ptr<TPcscSandbox> Sandbox;
};

} // namespace nvtest
