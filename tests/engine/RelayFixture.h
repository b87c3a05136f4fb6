#pragma once

// The update step's engine calls against the virtual card in the private
// PC/SC sandbox and the update server simulator in this process. A test
// starts a session the way the wizard does before the update step (card
// check, device report), then calls CardAuth and CardAppletUpdate. The
// card's card manager and the simulator open a real SCP02 channel with the
// test keys; scenario rules of the card stand in where a test needs other
// answers.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "EngineTestSupport.h"
#include "TestWorld.h"
#include "UpdateNVProcess.h"

namespace relaytest {

// The maker's personalizer code as the virtual card's CPLC holds it.
constexpr uint16_t kMakerPersonalizer = nvtest::MakerPersonalizer;
// The host challenge of the simulator's INITIALIZE UPDATE.
extern const char* const kHostChallenge;
// The INITIALIZE UPDATE the simulator sends for kHostChallenge.
std::string InitializeUpdate();

// The engine with its steps open to the tests.
class TRelayEngine : public TNorvaUpdate {
public:
    using TNorvaUpdate::BuildCardResponse;
    using TNorvaUpdate::BuildCommandResult;
    using TNorvaUpdate::ExecCardCommand;
    using TNorvaUpdate::RunCardCommandSequence;
};

// The texts of the engine tests plus those of the update step.
std::vector<std::string> RelayEnglishTexts();

using TProgress = std::vector<std::pair<int32_t, std::string>>;

// A command of a sequence: name, optional, hex text.
TSimCardCmd Cmd(const std::string& Name, const std::string& Optional, const std::string& Apdu);

class RelayFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The simulator's scenario of these tests: the test transport key and
    // the card of the sandbox.
    static TSimScenario BaseScenario();

    // Inserts a card with CardScenario, sets the simulator to Sim and runs
    // the card check and a device report, so the engine holds Card,
    // SessionID, CardSerial and CardCommand as the update step finds them.
    // Afterwards the progress record, the server log and the card's command
    // list start empty.
    void StartSession(const std::string& CardScenario, const TSimScenario& Sim);

    bool Auth();
    bool Update();

    // Ends the case of a table and starts the next one on a fresh engine.
    void NextCase();

    // The APDUs the card got since StartSession.
    std::vector<std::string> CardCommands() const;
    // The card's last answer to Apdu, as its log holds it.
    std::string CardAnswerTo(const std::string& Apdu) const;
    std::vector<TSimRequest> Requests() const { return Server->Requests(); }

    // The suite's world; Sandbox and Server are its parts.
    static nvtest::TTestWorld* World;
    static nvtest::TPcscSandbox* Sandbox;
    static TUpdateServerSim* Server;
    static enginetest::TTestTranslator* Texts;

    std::unique_ptr<TRelayEngine> Engine;
    TProgress Progress;
    TXmlNode Data;
    std::string Msg, Details;
    bool CheckProblems = true; // TearDown expects a clean server log
    size_t CardCommandsBefore = 0;
};

} // namespace relaytest
