#include "TestSettings.h"

#include <cstdlib>

#include "Settings.h"
#include "SimCodec.h"
#include "UpdateServerSim.h"

namespace nvtest {

const std::array<uint8_t, 24> TestKey = {0x3A, 0x91, 0x5C, 0x0E, 0x77, 0xB2, 0x48, 0xD3,
                                         0x1F, 0x6A, 0xC4, 0x29, 0x85, 0xE0, 0x5B, 0x13,
                                         0x9D, 0x62, 0x07, 0xFA, 0x4E, 0xB8, 0x31, 0xC6};

std::string TestKeyHex() {
    return simcodec::ToHex(TestKey.data(), TestKey.size());
}

void UseSessionKey(TSimScenario& S) {
    S.Key = TestKey;
    S.IV = TestIV;
}

TTestSettings::TTestSettings(const std::string& ServerAddress, uint16_t ExpectedPersonalizer) {
    FFile = FDir.Write("nvupdater.ini",
                       "[settings]\nTransportKey=" + TestKeyHex() + "\nTransportIV=" +
                           simcodec::ToHex(&TestIV, 1) + "\nServerAddress=" + ServerAddress +
                           "\nExpectedPersonalizer=" + std::to_string(ExpectedPersonalizer) + "\n");
    setenv("NVUPDATER_CONFIG", FFile.c_str(), 1);
    ResetSettings();
}

TTestSettings::~TTestSettings() {
    unsetenv("NVUPDATER_CONFIG");
    ResetSettings();
}

} // namespace nvtest
