#pragma once

// The program's settings for a test: the session's transport key, shared
// by the settings file and the update server simulator, and a settings file
// that NVUPDATER_CONFIG points at.

#include <array>
#include <cstdint>
#include <string>

#include "TestFiles.h"

struct TSimScenario;

namespace nvtest {

// The transport key and IV byte of every test session.
extern const std::array<uint8_t, 24> TestKey;
constexpr uint8_t TestIV = 0x5A;
std::string TestKeyHex();

// Gives the simulator the session's transport key.
void UseSessionKey(TSimScenario& S);

// NVUPDATER_CONFIG pointed at a settings file with the session key for the
// lifetime of the object, in a temporary folder of its own; the settings are
// loaded afresh both ways.
class TTestSettings {
public:
    explicit TTestSettings(const std::string& ServerAddress = "127.0.0.1",
                           uint16_t ExpectedPersonalizer = 0x4711);
    ~TTestSettings();
    TTestSettings(const TTestSettings&) = delete;
    TTestSettings& operator=(const TTestSettings&) = delete;
    const std::string& FileName() const { return FFile; }

private:
    TTempDir FDir;
    std::string FFile;
};

} // namespace nvtest
