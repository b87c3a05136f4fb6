#pragma once

// One whole update session without a user interface: the engine driven as
// the wizard's steps 3, 4 and 5 drive it, against the world outside the
// program (a private pcscd with the virtual card, the update server
// simulator, and the Velk device simulator loaded in place of VelkLib).
//
//   e2e::TSessionWorld World(CardScenario, ServerScenario);
//   e2e::THeadlessWizard Wizard(false);          // recorded waits
//   Wizard.CheckCard();                          // step 3
//   Wizard.ConnectDevice(0);                     // step 4, LPT with Auto
//   Wizard.Update();                             // step 5

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TestWorld.h"
#include "UpdateNVProcess.h"

namespace e2e {

using nvtest::UseSessionKey;

// The world of one session (see TestWorld.h) with the card in the first
// reader and the program's own language files, read from the source tree.
class TSessionWorld : public nvtest::TTestWorld {
public:
    TSessionWorld(const std::string& CardScenario, TSimScenario ServerScenario);
    ~TSessionWorld();

private:
    std::string FOldLangDir;
};

// What one engine call of a step gave.
struct TStepResult {
    bool Ok = false;
    std::string Msg;
    std::string Details;
    int32_t Action = -1; // written only on success
    std::vector<std::pair<int32_t, std::string>> Progress;
};

// The engine of the program and the steps' calls of it.
class THeadlessWizard {
public:
    // RealWaits: the engine's waits really sleep, as in the program; else
    // they are only recorded.
    explicit THeadlessWizard(bool RealWaits);

    TNorvaUpdate& Engine() { return *FEngine; }

    // Step 3: the card check.
    TStepResult CheckCard();
    // Step 4: sets the transport (0 LPT, 1 USB); for LPT searches the three
    // standard ports in table order (the Auto choice), then reads and
    // reports the device on the port found (0 for USB). Not found: Ok false
    // and no report.
    TStepResult ConnectDevice(int32_t CommType);
    // Step 5: the authentication relay, then the command sequence.
    TStepResult Update();

    uint16_t FoundPort = 0;
    // The waits ("sleep N"), message points ("messages") and step-4 status
    // texts ("status ...") in order.
    std::vector<std::string> Events;
    // The sum of the engine's waits so far, in milliseconds.
    uint64_t WaitedMs = 0;

private:
    void InstallProgress(TStepResult& R);

    std::unique_ptr<TNorvaUpdate> FEngine;
};

// The standard parallel-port base addresses of the device step, in order.
extern const uint16_t LptPorts[3];

} // namespace e2e
