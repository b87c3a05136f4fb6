#include "RelayFixture.h"

#include "CommonGUI.h"
#include "Format.h"

using namespace enginetest;

namespace relaytest {

const char* const kHostChallenge = "1122334455667788";

std::string InitializeUpdate() {
    return std::string("8050000008") + kHostChallenge;
}

std::vector<std::string> RelayEnglishTexts() {
    std::vector<std::string> lines = EngineEnglishTexts();
    const std::vector<std::string> relay = {
        "msg_CommCard=Talking to the card",
        "msg_CommServer=Talking to the server",
        "msg_ProcessResp=Processing the reply",
        "msg_Executing=Running card commands",
        "msg_Done=Done",
        "err_CardCommErr=Card communication failed",
        "err_CardErrorCode=Status word %.4X",
        "err_DataCorrupted=Data corrupted",
        "err_NoHexData=Not hex data",
        "err_CardException=\"Card failure: \"",
        "ls_GeneralException=\"Failure: \"",
        "err_SrvCOnnectDetails=The server could not be reached",
    };
    lines.insert(lines.end(), relay.begin(), relay.end());
    return lines;
}

TSimCardCmd Cmd(const std::string& Name, const std::string& Optional, const std::string& Apdu) {
    TSimCardCmd c;
    c.Name = Name;
    c.Optional = Optional;
    c.Apdu = Apdu;
    return c;
}

nvtest::TTestWorld* RelayFixture::World = nullptr;
nvtest::TPcscSandbox* RelayFixture::Sandbox = nullptr;
TUpdateServerSim* RelayFixture::Server = nullptr;
TTestTranslator* RelayFixture::Texts = nullptr;

void RelayFixture::SetUpTestSuite() {
    nvtest::TWorldSetup Setup;
    Setup.Server = BaseScenario();
    World = new nvtest::TTestWorld(Setup);
    Sandbox = &World->Sandbox();
    Server = &World->Server();
    Texts = new TTestTranslator(RelayEnglishTexts());
}

void RelayFixture::TearDownTestSuite() {
    delete Texts;
    delete World;
}

TSimScenario RelayFixture::BaseScenario() {
    TSimScenario s;
    nvtest::UseSessionKey(s);
    std::array<uint8_t, 8> challenge{};
    for (size_t i = 0; i < challenge.size(); ++i)
        challenge[i] =
            static_cast<uint8_t>(std::stoul(std::string(kHostChallenge + 2 * i, 2), nullptr, 16));
    s.HostChallenge = challenge;
    return s;
}

void RelayFixture::SetUp() {
    World->Reset(BaseScenario());
    SetProgramArguments({});
    Engine = std::make_unique<TRelayEngine>();
    Engine->SetClientType("Norva");
    Engine->Hooks.Sleep = [](uint32_t) {};
    Engine->Hooks.ProcessMessages = [] {};
    Engine->OnProgress = [this](int32_t code, const std::string& text) {
        Progress.emplace_back(code, text);
    };
}

void RelayFixture::TearDown() {
    Data = TXmlNode();
    Engine.reset();
    if (CheckProblems) {
        EXPECT_TRUE(Server->AllProblems().empty())
            << ::testing::PrintToString(Server->AllProblems());
    }
}

void RelayFixture::NextCase() {
    TearDown();
    Progress.clear();
    Msg.clear();
    Details.clear();
    SetUp();
}

void RelayFixture::StartSession(const std::string& CardScenario, const TSimScenario& Sim) {
    Sandbox->InsertCard(0, CardScenario);
    Server->SetScenario(Sim);
    std::string msg, details;
    int32_t action = -1;
    ASSERT_TRUE(Engine->CheckPrerequisites(msg, details, action)) << msg << " / " << details;
    ASSERT_EQ(action, 4);
    ASSERT_TRUE(Engine->Card);
    ASSERT_NE(Engine->SessionID, 0u);

    // The device report as the device step sends it; its reply carries the
    // first authentication command.
    const std::string cmd = "cmdCheckVelkInfo";
    const std::string content =
        "<operationName>" + Engine->NextOperation +
        "</operationName><serial>7</serial><versioninfo><boot_version>1</boot_version>"
        "<boot_crc>2</boot_crc><firmware_version>3</firmware_version><firmware_crc>4"
        "</firmware_crc><lock_bits>5</lock_bits></versioninfo>";
    std::unique_ptr<TNorvaServerResponse> reply;
    ASSERT_TRUE(Engine->Exchange(
        Engine->WrapPacket(Engine->WrapCommand(Engine->WrapBody(content, cmd), cmd),
                           Engine->SessionID),
        reply, msg))
        << msg;
    const TXmlNode command = reply->Data.SelectSingleNode("./norva_command");
    ASSERT_TRUE(command);
    Engine->CardCommand = command.Text();
    ASSERT_EQ(Engine->CardCommand, InitializeUpdate());

    ASSERT_TRUE(Server->AllProblems().empty()) << ::testing::PrintToString(Server->AllProblems());
    Server->ClearLog();
    Progress.clear();
    CardCommandsBefore = Sandbox->CardCommands(0).size();
}

bool RelayFixture::Auth() {
    return Engine->CardAuth(Data, Msg, Details);
}

bool RelayFixture::Update() {
    return Engine->CardAppletUpdate(Data, Msg, Details);
}

std::vector<std::string> RelayFixture::CardCommands() const {
    const std::vector<std::string> all = Sandbox->CardCommands(0);
    return std::vector<std::string>(
        all.begin() + static_cast<std::ptrdiff_t>(std::min(CardCommandsBefore, all.size())),
        all.end());
}

std::string RelayFixture::CardAnswerTo(const std::string& Apdu) const {
    const std::vector<std::string> log = Sandbox->CardLog(0);
    std::string answer;
    bool sent = false;
    for (const std::string& line : log) {
        if (line.rfind("> ", 0) == 0)
            sent = line == "> " + Apdu;
        else if (sent && line.rfind("< ", 0) == 0)
            answer = line.substr(2);
    }
    return answer;
}

} // namespace relaytest
