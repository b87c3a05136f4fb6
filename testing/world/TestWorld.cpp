#include "TestWorld.h"

#include <cstdlib>

namespace nvtest {

TTestWorld::TTestWorld(TWorldSetup Setup) {
    if (Setup.Pcscd) {
        FSandbox = std::make_unique<TPcscSandbox>();
        if (Setup.Card)
            FSandbox->InsertCard(0, *Setup.Card);
    }
    UseSessionKey(Setup.Server);
    FServer = std::make_unique<TUpdateServerSim>(std::move(Setup.Server));
    FServer->Start();
    FSettings = std::make_unique<TTestSettings>(FServer->Address(), Setup.ExpectedPersonalizer);
}

TTestWorld::~TTestWorld() {
    if (FRegistry)
        unsetenv("NVUPDATER_REGISTRY");
    FRegistry.reset();
    FSettings.reset();
    FServer->Stop();
    FServer.reset();
    FSandbox.reset();
}

void TTestWorld::Reset(TSimScenario Scenario) {
    if (FSandbox)
        for (int Slot = 0; Slot < TPcscSandbox::cSlots; ++Slot)
            FSandbox->RemoveCard(Slot);
    UseSessionKey(Scenario);
    FServer->SetScenario(std::move(Scenario));
    FServer->ResetSession();
    FServer->ClearLog();
}

std::string TTestWorld::UseRegistry() {
    if (!FRegistry)
        FRegistry = std::make_unique<TTempDir>();
    setenv("NVUPDATER_REGISTRY", FRegistry->Path().c_str(), 1);
    return FRegistry->Path().string();
}

} // namespace nvtest
