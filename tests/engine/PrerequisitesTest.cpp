// The card check through the private PC/SC sandbox with virtual cards and
// the update server simulator: card search in two passes, server test,
// prerequisites report, the wait schedule through the host hooks.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <numeric>

#include "CommonGUI.h"
#include "EngineTestSupport.h"
#include "Format.h"
#include "NvVersion.h"
#include "TestWorld.h"
#include "UpdateNVProcess.h"

using namespace enginetest;

namespace {

// The maker's personalizer code as the virtual card's CPLC holds it (21 43,
// read little-endian).
constexpr uint16_t kMakerPersonalizer = nvtest::MakerPersonalizer;
constexpr uint32_t kCardSerial = 0x12345678; // CPLC bytes 78 56 34 12

// The engine's protected steps, for the tests that call one directly.
class TTestEngine : public TNorvaUpdate {
public:
    using TNorvaUpdate::BuildPrerequisitesPacket;
    using TNorvaUpdate::BuildRepairPacket;
    using TNorvaUpdate::ReadAppletInfo;
};

class PrerequisitesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The settings' server address carries a port: the server test
        // must use it.
        nvtest::TWorldSetup Setup;
        Setup.Server = BaseScenario();
        World = new nvtest::TTestWorld(Setup);
        Sandbox = &World->Sandbox();
        Server = &World->Server();
        Texts = new TTestTranslator(EngineEnglishTexts());
    }
    static void TearDownTestSuite() {
        delete Texts;
        delete World;
    }

    static TSimScenario BaseScenario() {
        TSimScenario s;
        nvtest::UseSessionKey(s);
        s.ClientType = "Norva";
        s.VerMajor = NV_VERSION_MAJOR;
        s.VerMinor = NV_VERSION_MINOR;
        s.VerRelease = NV_VERSION_RELEASE;
        s.VerBuild = NV_VERSION_BUILD;
        s.Personalizer = kMakerPersonalizer;
        s.Date = 0x0315;
        s.Language = "lngEnglish";
        return s;
    }

    void SetUp() override {
        World->Reset(BaseScenario());
        SetProgramArguments({});
        Engine = std::make_unique<TTestEngine>();
        Engine->SetClientType("Norva");
        RecordWaits(*Engine, Events);
        Engine->OnProgress = [this](int32_t code, const std::string& text) {
            Progress.emplace_back(code, text);
        };
    }

    void TearDown() override {
        Engine.reset();
        EXPECT_TRUE(Server->AllProblems().empty())
            << ::testing::PrintToString(Server->AllProblems());
    }

    bool Check() {
        Msg.clear();
        Details.clear();
        Events.clear();
        Progress.clear();
        return Engine->CheckPrerequisites(Msg, Details, Action);
    }

    uint32_t SleptMs() const {
        uint32_t total = 0;
        for (const auto& e : Events)
            if (e.rfind("sleep ", 0) == 0)
                total += static_cast<uint32_t>(std::stoul(e.substr(6)));
        return total;
    }

    std::string ConnectError(int Slot) const {
        return "Error when connecting card in " + Sandbox->ReaderName(Slot);
    }

    // The suite's world; Sandbox and Server are its parts.
    static nvtest::TTestWorld* World;
    static nvtest::TPcscSandbox* Sandbox;
    static TUpdateServerSim* Server;
    static TTestTranslator* Texts;

    std::unique_ptr<TTestEngine> Engine;
    std::vector<std::string> Events;
    std::vector<std::pair<int32_t, std::string>> Progress;
    std::string Msg, Details;
    int32_t Action = -7;
};

nvtest::TTestWorld* PrerequisitesTest::World = nullptr;
nvtest::TPcscSandbox* PrerequisitesTest::Sandbox = nullptr;
TUpdateServerSim* PrerequisitesTest::Server = nullptr;
TTestTranslator* PrerequisitesTest::Texts = nullptr;

} // namespace

TEST_F(PrerequisitesTest, NormalReport) {
    Sandbox->InsertCard(0, "preset norva\n");
    TSimScenario s = BaseScenario();
    s.Repair = false;
    s.AppletVersion = 0x0100;
    s.AppletDescription = "Norva applet";
    s.CardSerial = kCardSerial;
    Server->SetScenario(s);

    ASSERT_TRUE(Check()) << Msg << " / " << Details;
    EXPECT_EQ(Msg, "The card is ready for the update.");
    EXPECT_EQ(Details, "Card 305419896, session 1001");
    EXPECT_EQ(Action, 4);
    EXPECT_EQ(Engine->NextOperation, "actUpdate");
    EXPECT_EQ(Engine->SessionID, 1001u);
    EXPECT_EQ(Engine->CardSerial, kCardSerial);
    EXPECT_TRUE(Engine->Card);
    const std::vector<std::pair<int32_t, std::string>> progress = {{1, "305419896"},
                                                                   {1, "305419896"}};
    EXPECT_EQ(Progress, progress);

    const auto requests = Server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.Command, "cmdCheckPrerequisites");
    EXPECT_FALSE(r.SessionID);
    EXPECT_FALSE(r.CardSerial);
    EXPECT_EQ(r.Packet,
              Format("<?xml version='1.0'?><x:packet xmlns:x='urn:Norva'><NVUpdate "
                     "ProtoVersion='1'><Command cmdName='cmdCheckPrerequisites'><Body>"
                     "<cmdCheckPrerequisites><ClientVersion  verMajor='%u' verMinor='%u' "
                     "verRelease='%u' verBuild='%u' clientType='Norva'/><AppletInfo "
                     "version='256' description='Norva applet'/><PersonalizationInfo "
                     "serial='305419896' personalizer='17185' date='789'/><Language "
                     "ID='lngEnglish'/></cmdCheckPrerequisites></Body></Command></NVUpdate>"
                     "</x:packet>",
                     {NV_VERSION_MAJOR, NV_VERSION_MINOR, NV_VERSION_RELEASE, NV_VERSION_BUILD}));
    // The server test's connection, then the post's own.
    EXPECT_EQ(Server->ConnectionCount(), 2);
}

TEST_F(PrerequisitesTest, WaitScheduleAndMessagePoints) {
    Sandbox->InsertCard(0, "preset norva\n");
    ASSERT_TRUE(Check()) << Msg;
    const std::vector<std::string> first = {
        "messages",                                      // before the search
        "sleep 500", "messages",                         // start of the pass
        "sleep 500", "messages", "sleep 500",            // between the passes
        "messages",                                      // before the server test
        "messages",                                      // before the report
        "messages",  "messages", "messages",  "messages" // within the report
    };
    EXPECT_EQ(Events, first);
    EXPECT_EQ(SleptMs(), 1500u);

    // A held card is released first; the second pass takes the repair
    // candidate that is now in the reader.
    Sandbox->InsertCard(0, "preset repair\n");
    ASSERT_TRUE(Check()) << Msg;
    const std::vector<std::string> held = {
        "messages",  "sleep 500",              // the held card released
        "messages",                            // before the search
        "sleep 500", "messages",               // first pass
        "sleep 500", "messages",  "sleep 500", // between the passes
        "sleep 500", "messages",               // second pass
        "messages",                            // before the server test
        "messages",                            // before the report
        "messages"                             // within the repair report
    };
    EXPECT_EQ(Events, held);
    EXPECT_EQ(SleptMs(), 2500u);
}

TEST_F(PrerequisitesTest, RepairCandidateInTheSecondPass) {
    Sandbox->InsertCard(0, "preset repair\n");
    TSimScenario s = BaseScenario();
    s.Repair = true;
    Server->SetScenario(s);
    ASSERT_TRUE(Check()) << Msg << " / " << Details;
    EXPECT_EQ(Msg, "The card can be repaired.");
    EXPECT_EQ(Action, 4);
    const auto requests = Server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Command, "cmdCheckPrerequisitesForRepair");
    EXPECT_EQ(requests[0].Packet.find("AppletInfo"), std::string::npos);
    EXPECT_EQ(Progress.size(), 1u);
    EXPECT_EQ(SleptMs(), 2000u);
}

TEST_F(PrerequisitesTest, DetailsKeepTheFirstPassReason) {
    // The candidate's card manager refuses the selection in the report.
    Sandbox->InsertCard(0, "preset repair\non 00A4040007A000000003 reply 6A82\n");
    EXPECT_FALSE(Check());
    EXPECT_EQ(Msg, Translate("err_CardCommErr1"));
    // The first pass failed last on the empty second reader.
    EXPECT_EQ(Details.rfind(ConnectError(1), 0), 0u) << Details;
    EXPECT_EQ(Action, -7);
    EXPECT_TRUE(Server->Requests().empty());
}

TEST_F(PrerequisitesTest, CardReadsThatFailInTheReport) {
    // The applet selection of the search answers 9000, the report's does not.
    const std::string selectApplet = std::string("on 00A404000B") + AppletAID;
    // The CPLC answer of the default card: personalizer 21 43, date 03 15,
    // serial 78 56 34 12, then the status word.
    const std::string cplc =
        "on 80CA9F7F reply 9F7F2A" + std::string(68, '0') + "21430315785634129000 once\n";
    struct {
        const char* What;
        std::string Card;
        std::string Msg;
        bool FirstPassReason; // Details: the first pass's connection error
    } cases[] = {
        {"applet selection",
         "preset norva\n" + selectApplet + " reply 9000 once\n" + selectApplet + " reply 6A82\n",
         "err_CardIdentErr", false},
        {"applet information", "preset norva\non 1006000022 pending 0007\n", "err_NoCardContent",
         false},
        {"CPLC", "preset norva\ncplc absent\n", "err_CardCommErr2", false},
        // Read twice by the two passes, refused by the repair report.
        {"CPLC of the repair candidate",
         "preset repair\n" + cplc + cplc + "on 80CA9F7F reply 6A88\n", "err_CardCommErr2", true},
    };
    for (const auto& c : cases) {
        Sandbox->InsertCard(0, c.Card);
        EXPECT_FALSE(Check()) << c.What;
        EXPECT_EQ(Msg, Translate(c.Msg.c_str())) << c.What;
        if (c.FirstPassReason) {
            EXPECT_EQ(Details.rfind(ConnectError(1), 0), 0u) << c.What << ": " << Details;
        } else {
            EXPECT_EQ(Details, "") << c.What;
        }
        EXPECT_EQ(Action, -7) << c.What;
        EXPECT_TRUE(Server->Requests().empty()) << c.What;
    }
}

TEST_F(PrerequisitesTest, SecondPassCandidates) {
    // A card that answers the applet selection only in the second pass is
    // still a repair candidate.
    Sandbox->InsertCard(0, "preset norva\non 00A404000B reply 6A82 once\n");
    TSimScenario s = BaseScenario();
    s.Repair = true;
    Server->SetScenario(s);
    ASSERT_TRUE(Check()) << Msg << " / " << Details;
    ASSERT_EQ(Server->Requests().size(), 1u);
    EXPECT_EQ(Server->Requests()[0].Command, "cmdCheckPrerequisitesForRepair");
    EXPECT_EQ(Server->Requests()[0].Packet.find("AppletInfo"), std::string::npos);
    EXPECT_EQ(SleptMs(), 2000u);

    // Two candidates in the second pass: the first reader's is taken, also
    // when the second reader's card now answers with its applet.
    Server->ClearLog();
    Sandbox->InsertCard(0, "preset repair\ncplc-serial 01000000\n");
    Sandbox->InsertCard(1, "preset norva\non 00A404000B reply 6A82 once\n");
    ASSERT_TRUE(Check()) << Msg << " / " << Details;
    ASSERT_EQ(Server->Requests().size(), 1u);
    EXPECT_EQ(Server->Requests()[0].Command, "cmdCheckPrerequisitesForRepair");
    EXPECT_EQ(Server->Requests()[0].Field("PersonalizationInfo/@serial"), "1");
    EXPECT_EQ(Engine->CardSerial, 1u);
}

TEST_F(PrerequisitesTest, CardWithTheAppletBeatsAnEarlierRepairCandidate) {
    Sandbox->InsertCard(0, "preset repair\n");
    Sandbox->InsertCard(1, "preset norva\n");
    TSimScenario s = BaseScenario();
    s.Repair = false;
    Server->SetScenario(s);
    ASSERT_TRUE(Check()) << Msg;
    ASSERT_EQ(Server->Requests().size(), 1u);
    EXPECT_EQ(Server->Requests()[0].Command, "cmdCheckPrerequisites");
    EXPECT_EQ(SleptMs(), 1500u);
}

TEST_F(PrerequisitesTest, ForeignCards) {
    // The second reader empty: the reason is its connection error.
    Sandbox->InsertCard(0, "preset foreign\n");
    EXPECT_FALSE(Check());
    EXPECT_EQ(Msg, Translate("err_CardConnectErr"));
    EXPECT_EQ(Details.rfind(ConnectError(1), 0), 0u) << Details;
    EXPECT_FALSE(Engine->Card);

    // The first reader empty, the second foreign: still a connection error.
    Sandbox->RemoveCard(0);
    Sandbox->InsertCard(1, "preset foreign\n");
    EXPECT_FALSE(Check());
    EXPECT_EQ(Details.rfind(ConnectError(0), 0), 0u) << Details;

    // Foreign cards in both readers: nothing failed, nothing found.
    Sandbox->InsertCard(0, "preset no-cplc\n");
    EXPECT_FALSE(Check());
    EXPECT_EQ(Msg, Translate("err_CardConnectErr"));
    EXPECT_EQ(Details, Translate("msg_CantFindDongle"));
    EXPECT_EQ(Action, -7);
    EXPECT_EQ(SleptMs(), 2000u);
    EXPECT_TRUE(Server->Requests().empty());
}

TEST_F(PrerequisitesTest, ServerUnreachable) {
    Sandbox->InsertCard(0, "preset norva\n");
    SetProgramArguments({"nv", "--velksrvredirect", "127.0.0.1:" + std::to_string(ClosedPort())});
    EXPECT_FALSE(Check());
    EXPECT_EQ(Msg, Translate("err_SrvConnectErr"));
    const std::string prefix = Format(Translate("err_NetError"), {""});
    EXPECT_EQ(Details.rfind(prefix, 0), 0u) << Details;
    EXPECT_GT(Details.size(), prefix.size());
    // The card found stays held.
    EXPECT_TRUE(Engine->Card);
    EXPECT_EQ(Action, -7);
}

TEST_F(PrerequisitesTest, ApplicationErrorReply) {
    Sandbox->InsertCard(0, "preset norva\n");
    TSimReply reply;
    reply.Command = "cmdCheckPrerequisites";
    reply.HttpStatus = 202;
    reply.StatusMessage = "The card is blocked.";
    reply.Details = "Call the help desk.";
    Server->AddReply(reply);
    Engine->SessionID = 5;
    EXPECT_FALSE(Check());
    EXPECT_EQ(Msg, "The card is blocked.");
    EXPECT_EQ(Details, "Call the help desk.");
    EXPECT_EQ(Action, -7);
    EXPECT_EQ(Engine->SessionID, 5u);
    EXPECT_EQ(Engine->CardSerial, 0u);
}

TEST_F(PrerequisitesTest, FinishKeepsTheSession) {
    Sandbox->InsertCard(0, "preset norva\n");
    TSimScenario s = BaseScenario();
    s.NextAction = "actFinish";
    s.SessionID = "99";
    Server->SetScenario(s);
    Engine->SessionID = 77;
    ASSERT_TRUE(Check()) << Msg;
    EXPECT_EQ(Action, 6);
    EXPECT_EQ(Engine->SessionID, 77u);
    EXPECT_EQ(Engine->CardSerial, kCardSerial);
    EXPECT_EQ(Engine->NextOperation, "actFinish");
    EXPECT_EQ(Msg, "The card is ready for the update.");
}

TEST_F(PrerequisitesTest, SessionNumberKeepsItsLow32Bits) {
    Sandbox->InsertCard(0, "preset norva\ncplc-serial FFFFFFFF\n");
    TSimScenario s = BaseScenario();
    s.SessionID = "4294967297";
    s.CardSerial = 4294967295u;
    Server->SetScenario(s);
    ASSERT_TRUE(Check()) << Msg;
    EXPECT_EQ(Engine->SessionID, 1u);
    EXPECT_EQ(Engine->CardSerial, 4294967295u);
    ASSERT_FALSE(Progress.empty());
    EXPECT_EQ(Progress[0].second, "4294967295");
}

TEST_F(PrerequisitesTest, ReplyWithoutSessionIsRefused) {
    Sandbox->InsertCard(0, "preset norva\n");
    TSimReply reply;
    reply.Command = "cmdCheckPrerequisites";
    reply.Omit = {"Session"};
    Server->AddReply(reply);
    Engine->SessionID = 5;
    EXPECT_FALSE(Check());
    EXPECT_EQ(Msg, "Invalid server reply format");
    EXPECT_EQ(Engine->SessionID, 5u);
    EXPECT_EQ(Engine->CardSerial, 0u);
    EXPECT_EQ(Action, -7);
}

TEST_F(PrerequisitesTest, SessionNumberThatIsNoNumberRaisesAfterTheReplyIsTakenOver) {
    struct {
        const char* Card;
        bool Repair;
        size_t Progress;
    } cases[] = {{"preset norva\n", false, 2}, {"preset repair\n", true, 1}};
    for (const auto& c : cases) {
        Sandbox->InsertCard(0, c.Card);
        TSimScenario s = BaseScenario();
        s.Repair = c.Repair;
        s.SessionID = "12x";
        Server->SetScenario(s);
        Engine->SessionID = 5;
        Engine->CardSerial = 0;
        Engine->NextOperation = "before";
        try {
            Check();
            ADD_FAILURE() << c.Card << ": no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "'12x' is not a valid integer value") << c.Card;
        }
        EXPECT_EQ(Engine->CardSerial, kCardSerial) << c.Card;
        EXPECT_EQ(Progress.size(), c.Progress) << c.Card;
        EXPECT_EQ(Msg, c.Repair ? "The card can be repaired." : "The card is ready for the update.")
            << c.Card;
        EXPECT_FALSE(Details.empty()) << c.Card;
        EXPECT_EQ(Engine->NextOperation, "actUpdate") << c.Card;
        EXPECT_EQ(Action, 4) << c.Card;
        EXPECT_EQ(Engine->SessionID, 5u) << c.Card;
        Action = -7;
    }
}

TEST_F(PrerequisitesTest, DescriptionWithMarkupIsEscaped) {
    Sandbox->InsertCard(0, "preset norva\napplet-description It's <b> & \"q\"\n");
    TSimScenario s = BaseScenario();
    s.AppletDescription = "It's <b> & \"q\"";
    Server->SetScenario(s);
    ASSERT_TRUE(Check()) << Msg << " / " << Details;
    const auto requests = Server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Field("AppletInfo/@description"), "It's <b> & \"q\"");
    EXPECT_NE(requests[0].Packet.find("<AppletInfo version='256' description='It&apos;s "
                                      "&lt;b&gt; &amp; &quot;q&quot;'/><PersonalizationInfo "),
              std::string::npos);
    EXPECT_TRUE(requests[0].Problems.empty()) << requests[0].Problems.front();
    Server->ClearLog();
}

TEST_F(PrerequisitesTest, DescriptionWithControlBytesKeepsThePacketWellFormed) {
    // XML 1.0 cannot carry these bytes, not even as references; DEL and
    // bytes above 127 it can.
    const std::string raw = "A\x01"
                            "B\x02\x08\x0B\x0C\x0E\x1F\x7F\xE9";
    Sandbox->InsertCard(0, "preset norva\napplet-description " + raw + "\n");
    TSimScenario s = BaseScenario();
    s.AppletDescription = "A?B??????\x7F\xE9";
    Server->SetScenario(s);
    ASSERT_TRUE(Check()) << Msg << " / " << Details;
    const auto requests = Server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].Problems.empty()) << ::testing::PrintToString(requests[0].Problems);
    EXPECT_EQ(requests[0].Field("AppletInfo/@description"), "A?B??????\x7F\xE9");
}

TEST_F(PrerequisitesTest, AppletInformationAnswers) {
    struct {
        std::string Rule;
        bool Result;
        uint16_t Version;
        std::string Descr;
    } cases[] = {
        {"on 1006000022 reply 01024142009000", true, 258, "AB"},
        {"on 1006000022 reply 6D00", true, 27904, ""},
        {"on 1006000022 reply 0001" + std::string(64, '4') + "9000", true, 1,
         std::string(32, 'D') + "\x90"},
        {"on 1006000022 pending 0003414243", true, 3, "ABC"},
        {"on 1006000022 pending 0007", false, 0, ""},
    };
    for (const auto& c : cases) {
        Sandbox->InsertCard(0, "preset norva\n" + c.Rule + "\n");
        TKtCardAPI api(0);
        auto readers = std::move(api.Readers);
        auto card = readers->Items(0).Connect(1);
        uint16_t version = 0;
        std::string descr = "previous";
        EXPECT_EQ(Engine->ReadAppletInfo(*card, version, descr), c.Result) << c.Rule;
        if (c.Result) {
            EXPECT_EQ(version, c.Version) << c.Rule;
        }
        EXPECT_EQ(descr, c.Descr) << c.Rule;
    }
}

TEST_F(PrerequisitesTest, PacketsCarryNoSessionWhateverTheEngineHolds) {
    Engine->SessionID = 5;
    Engine->CardSerial = 7;
    TVSFixedFileInfo info;
    ASSERT_TRUE(GetOwnVersionInfo(info));
    EXPECT_EQ(info.dwFileVersionMS, (uint32_t(NV_VERSION_MAJOR) << 16) | NV_VERSION_MINOR);
    EXPECT_EQ(info.dwFileVersionLS, (uint32_t(NV_VERSION_RELEASE) << 16) | NV_VERSION_BUILD);
    info.dwFileVersionMS = (1u << 16) | 5;
    info.dwFileVersionLS = (0u << 16) | 2;
    std::string packet;
    Engine->BuildRepairPacket(4294967295u, 65535, 1, info, packet);
    EXPECT_EQ(packet,
              "<?xml version='1.0'?><x:packet xmlns:x='urn:Norva'><NVUpdate ProtoVersion='1'>"
              "<Command cmdName='cmdCheckPrerequisitesForRepair'><Body>"
              "<cmdCheckPrerequisitesForRepair><ClientVersion  verMajor='1' verMinor='5' "
              "verRelease='0' verBuild='2' clientType='Norva'/><PersonalizationInfo "
              "serial='4294967295' personalizer='65535' date='1'/><Language ID='lngEnglish'/>"
              "</cmdCheckPrerequisitesForRepair></Body></Command></NVUpdate></x:packet>");
    Translator->Language = lngPersian;
    Engine->BuildPrerequisitesPacket(258, "AB", 1, 2, 3, info, packet);
    Translator->Language = lngEnglish;
    EXPECT_NE(packet.find("<AppletInfo version='258' description='AB'/><PersonalizationInfo "
                          "serial='1' personalizer='2' date='3'/><Language ID='lngPersian'/>"),
              std::string::npos);
    EXPECT_EQ(packet.find("SessionID"), std::string::npos);
}
