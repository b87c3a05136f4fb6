#pragma once

// The world outside the program, as one session meets it: a private pcscd
// with the vpcd reader and, if asked, a virtual card in its first reader;
// the update server simulator on a loopback port with the session's key;
// and the program's settings file naming that server (NVUPDATER_CONFIG).
//
//   nvtest::TWorldSetup Setup;
//   Setup.Card = "preset norva\n";
//   nvtest::TTestWorld World(Setup);
//   World.Sandbox().CardLog(0);                   // what the card saw
//   World.Server().Requests();                    // what the server saw
//
// Everything ends with the object, in reverse order: settings, server,
// pcscd and cards.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "PcscSandbox.h"
#include "TestFiles.h"
#include "TestSettings.h"
#include "UpdateServerSim.h"

namespace nvtest {

// The maker's personalizer code as the virtual card's CPLC holds it.
constexpr uint16_t MakerPersonalizer = 0x4321;

struct TWorldSetup {
    bool Pcscd = true;               // false: no PC/SC world (device tests)
    std::optional<std::string> Card; // the scenario of a card in the first reader
    TSimScenario Server;             // given the session's key
    uint16_t ExpectedPersonalizer = MakerPersonalizer;
};

class TTestWorld {
public:
    explicit TTestWorld(TWorldSetup Setup);
    ~TTestWorld();
    TTestWorld(const TTestWorld&) = delete;
    TTestWorld& operator=(const TTestWorld&) = delete;

    // Only in a world with Pcscd.
    TPcscSandbox& Sandbox() { return *FSandbox; }
    TUpdateServerSim& Server() { return *FServer; }
    const std::string& SettingsFile() const { return FSettings->FileName(); }

    // A fresh start for the next case of a suite sharing the world: both
    // readers empty, the server on Scenario (given the session's key) with
    // a new session and an empty log.
    void Reset(TSimScenario Scenario);

    // Points NVUPDATER_REGISTRY at an empty folder of the world until the
    // world ends; gives the folder.
    std::string UseRegistry();

private:
    std::unique_ptr<TPcscSandbox> FSandbox;
    std::unique_ptr<TUpdateServerSim> FServer;
    std::unique_ptr<TTestSettings> FSettings;
    std::unique_ptr<TTempDir> FRegistry;
};

} // namespace nvtest
