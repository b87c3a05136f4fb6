// The device step's engine side against the Velk device simulator (the sim
// build of VelkLib) and the update server simulator: the port probe, the
// read-out with its waits and device calls, the progress texts and the
// device report.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CommonGUI.h"
#include "EngineTestSupport.h"
#include "TestWorld.h"
#include "UpdateNVProcess.h"
#include "VelkTestSupport.h"

using namespace enginetest;

namespace {

constexpr uint32_t kCardSerial = 0x12345678;
// The simulator's device unless a scenario says otherwise.
constexpr uint32_t kDeviceSerial = 0x00C0FFEE;
const velk_version_info kDeviceWords = {0x00010004, 0x1B00C0DE, 0x00020007, 0x2F00C0DE, 0x0000003F};
const std::string kDeviceText = "Boot version: 10004 Boot CRC: 1B00C0DE Firmware vers.: 20007 "
                                "Firmware CRC: 2F00C0DE lock bits: 3F ";

const std::string kVelkConnect = "The Velk device does not respond.";
const std::string kCantReadSerial = "The serial number of the Velk device cannot be read.";

// A plain LPT device scenario with the PortTalk driver missing and the
// service manager refusing: the library cannot get the port right.
const std::string kNoPortRight = "porttalk.service = missing\nporttalk.manager = denied\n";

class TTestEngine : public TNorvaUpdate {
public:
    using TNorvaUpdate::BuildPrerequisitesPacket;
    using TNorvaUpdate::BuildVelkInfoPacket;
};

using TEvents = std::vector<std::string>;

class VelkReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Never run the product library here: it would reach for real ports.
        ASSERT_EQ(velktest::LoadedVelkLibFolder(), velktest::SimulatorFolder());
        nvtest::TWorldSetup Setup;
        Setup.Pcscd = false;
        Setup.Server = Scenario();
        Setup.ExpectedPersonalizer = 0x4711;
        World = std::make_unique<nvtest::TTestWorld>(Setup);
        Server = &World->Server();
        std::vector<std::string> texts = EngineEnglishTexts();
        texts.push_back("err_VelkConnect=" + kVelkConnect);
        texts.push_back("err_CantReadVelkSerial=" + kCantReadSerial);
        texts.push_back("err_CantReadVelkVersion=Cannot read the firmware version of the Velk "
                        "device (serial number %u).");
        Texts = std::make_unique<TTestTranslator>(texts);
        SetProgramArguments({});
        Engine = std::make_unique<TTestEngine>();
        Engine->SetClientType("Norva");
        RecordWaits(*Engine, Events);
        Engine->OnProgress = [this](int32_t code, const std::string& text) {
            Events.push_back("progress " + std::to_string(code) + " " + text);
        };
        velktest::SetDeviceCallListener(
            [this](const std::string& call) { Events.push_back(call); });
    }

    void TearDown() override {
        velktest::SetDeviceCallListener(nullptr);
        Engine.reset();
        if (World) {
            EXPECT_TRUE(Server->AllProblems().empty())
                << ::testing::PrintToString(Server->AllProblems());
            World.reset();
        }
    }

    TSimScenario Scenario() const {
        TSimScenario s;
        nvtest::UseSessionKey(s);
        return s;
    }

    // The device the server expects to see reported.
    void ExpectDevice(uint32_t Serial, const velk_version_info& W) {
        TSimScenario s = Scenario();
        s.VelkSerial = Serial;
        s.BootVersion = W.boot_version;
        s.BootCrc = W.boot_crc;
        s.FirmwareVersion = W.firmware_version;
        s.FirmwareCrc = W.firmware_crc;
        s.LockBits = W.lock_bits;
        Server->SetScenario(s);
    }

    // The state that the card check leaves: a session with the server, its
    // next action and the card's serial. Sent through the engine's own
    // prerequisites packet, so the server's session is in the same state.
    void OpenSession(const std::string& NextAction = "actUpdate") {
        TSimScenario s = Server->Scenario();
        s.NextAction = NextAction;
        Server->SetScenario(s);
        TVSFixedFileInfo info;
        ASSERT_TRUE(GetOwnVersionInfo(info));
        std::string packet;
        Engine->BuildPrerequisitesPacket(0x0100, "Norva applet", kCardSerial, 0x4321, 0x0315, info,
                                         packet);
        std::unique_ptr<TNorvaServerResponse> response;
        std::string msg;
        ASSERT_TRUE(Engine->Exchange(packet, response, msg)) << msg;
        Engine->NextOperation.clear();
        Engine->ParseNextAction(*response, Engine->NextOperation);
        Engine->SessionID = static_cast<uint32_t>(
            std::stoul(response->Data.SelectSingleNode("./Session/@ID").Text()));
        Engine->CardSerial = kCardSerial;
        Engine->CardCommand = "kept";
        Server->ClearLog();
        Events.clear();
    }

    bool CheckVelkInfo(uint16_t Port = 0x378) {
        Msg = "stale message";
        Details = "stale details";
        return Engine->CheckVelkInfo(Port, Msg, Details, Action);
    }

    // The engine state that a failed report must leave alone.
    void ExpectStateKept(const std::string& NextOperation = "actUpdate") {
        EXPECT_EQ(Action, -7);
        EXPECT_EQ(Engine->NextOperation, NextOperation);
        EXPECT_EQ(Engine->CardCommand, "kept");
        EXPECT_EQ(Engine->SessionID, 1001u);
    }

    TEvents ReadOutCalls(const TEvents& Tail) const {
        TEvents e = {
            "sleep 100", "lpt_open 0x378 \"\" = 1", "sleep 800",          "reset_velk 1 = 0",
            "sleep 100", "velk_serial = 1",         "velk_version_ex = 1"};
        e.insert(e.end(), Tail.begin(), Tail.end());
        return e;
    }

    std::unique_ptr<nvtest::TTestWorld> World;
    TUpdateServerSim* Server = nullptr;
    std::unique_ptr<TTestTranslator> Texts;
    std::unique_ptr<TTestEngine> Engine;
    TEvents Events;
    std::string Msg, Details;
    int32_t Action = -7;
};

} // namespace

TEST_F(VelkReportTest, LoadsTheSimulatorInPlaceOfTheProduct) {
    // The same soname as the product library, from the simulator's folder.
    EXPECT_EQ(velktest::LoadedVelkLibFolder(), velktest::SimulatorFolder());
}

TEST_F(VelkReportTest, PacketOfTheDeviceReport) {
    Engine->NextOperation = "actUpdate";
    std::string packet;
    Engine->BuildVelkInfoPacket({1, 2, 3, 4, 5}, 1000, packet);
    EXPECT_EQ(packet, "<?xml version='1.0'?><x:packet xmlns:x='urn:Norva'><NVUpdate "
                      "ProtoVersion='1'><Command cmdName='cmdCheckVelkInfo'><Body>"
                      "<cmdCheckVelkInfo><operationName>actUpdate</operationName><serial>1000"
                      "</serial><versioninfo><boot_version>1</boot_version><boot_crc>2</boot_crc>"
                      "<firmware_version>3</firmware_version><firmware_crc>4</firmware_crc>"
                      "<lock_bits>5</lock_bits></versioninfo></cmdCheckVelkInfo></Body>"
                      "</Command></NVUpdate></x:packet>");

    // With a session the envelope names it; numbers are full unsigned words.
    Engine->SessionID = 4294967295u;
    Engine->CardSerial = 7;
    Engine->NextOperation.clear();
    Engine->BuildVelkInfoPacket({0xFFFFFFFF, 0, 0xB000A0FF, 0, 0}, 4294967295u, packet);
    EXPECT_NE(packet.find("<NVUpdate ProtoVersion='1' SessionID='4294967295' CardSerial='7'>"),
              std::string::npos)
        << packet;
    EXPECT_NE(packet.find("<operationName></operationName><serial>4294967295</serial>"
                          "<versioninfo><boot_version>4294967295</boot_version><boot_crc>0"
                          "</boot_crc><firmware_version>2952831231</firmware_version>"),
              std::string::npos)
        << packet;
}

TEST_F(VelkReportTest, ServerGivenNameIsEscapedInThePacket) {
    // A next action name with markup characters must not change the packet's
    // structure; the server reads back exactly the name it sent.
    Engine->NextOperation = "act<Update>&'\"";
    std::string packet;
    Engine->BuildVelkInfoPacket(kDeviceWords, kDeviceSerial, packet);
    EXPECT_NE(packet.find("<operationName>act&lt;Update&gt;&amp;&apos;&quot;</operationName>"),
              std::string::npos)
        << packet;
    const TXmlNode doc = XmlLoadDocument(packet);
    const TXmlNode name = doc.SelectSingleNode("//operationName");
    ASSERT_TRUE(name);
    EXPECT_EQ(name.Text(), "act<Update>&'\"");
}

TEST_F(VelkReportTest, SuccessfulReport) {
    if (velktest::RunWithDevice(""))
        return;
    ExpectDevice(kDeviceSerial, kDeviceWords);
    OpenSession();
    TSimReply reply;
    reply.Command = "cmdCheckVelkInfo";
    reply.NextAction = "actUpdate";
    reply.NorvaCommand = "00B0000010";
    Server->AddReply(reply);

    ASSERT_TRUE(CheckVelkInfo()) << Msg << " / " << Details;
    EXPECT_EQ(Msg, "The device is ready.");
    EXPECT_EQ(Details, "Device 12648430 accepted");
    EXPECT_EQ(Action, 4);
    EXPECT_EQ(Engine->NextOperation, "actUpdate");
    EXPECT_EQ(Engine->CardCommand, "00B0000010");
    EXPECT_EQ(Engine->SessionID, 1001u);
    EXPECT_EQ(Engine->CardSerial, kCardSerial);

    // The waits, the device calls and the progress, in order; the device is
    // closed before anything is reported, and no messages are run.
    EXPECT_EQ(Events, ReadOutCalls({"lpt_close = 1", "progress 1 12648430", "progress 2 0.07"}));

    const auto requests = Server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Packet,
              "<?xml version='1.0'?><x:packet xmlns:x='urn:Norva'><NVUpdate ProtoVersion='1' "
              "SessionID='1001' CardSerial='305419896'><Command cmdName='cmdCheckVelkInfo'><Body>"
              "<cmdCheckVelkInfo><operationName>actUpdate</operationName><serial>12648430"
              "</serial><versioninfo><boot_version>65540</boot_version><boot_crc>453034206"
              "</boot_crc><firmware_version>131079</firmware_version><firmware_crc>788578526"
              "</firmware_crc><lock_bits>63</lock_bits></versioninfo></cmdCheckVelkInfo></Body>"
              "</Command></NVUpdate></x:packet>");
}

TEST_F(VelkReportTest, AServerCommandIsTakenAsSent) {
    if (velktest::RunWithDevice(""))
        return;
    OpenSession();
    // The session's own INITIALIZE UPDATE, with its random host challenge.
    ASSERT_TRUE(CheckVelkInfo()) << Msg;
    const auto requests = Server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    const TXmlNode sent =
        XmlLoadDocument(requests[0].ReplyXml).SelectSingleNode("/response/data/norva_command");
    ASSERT_TRUE(sent);
    EXPECT_EQ(Engine->CardCommand, sent.Text());
    EXPECT_EQ(Engine->CardCommand.substr(0, 10), "8050000008");
    EXPECT_EQ(Engine->CardCommand.size(), 26u);
}

// ---- Read-out failures: nothing is reported ----

struct TReadOutFailure {
    const char* Name;
    std::string Scenario;
    std::string Msg;
    TEvents Calls;
};

void PrintTo(const TReadOutFailure& c, std::ostream* os) {
    *os << c.Name;
}

class VelkReadOutFailureTest : public VelkReportTest,
                               public ::testing::WithParamInterface<TReadOutFailure> {};

TEST_P(VelkReadOutFailureTest, FailsWithoutProgressOrReport) {
    const TReadOutFailure& c = GetParam();
    if (velktest::RunWithDevice(c.Scenario))
        return;
    OpenSession();
    EXPECT_FALSE(CheckVelkInfo());
    EXPECT_EQ(Msg, c.Msg);
    EXPECT_EQ(Details, "");
    EXPECT_EQ(Events, c.Calls);
    EXPECT_TRUE(Server->Requests().empty());
    ExpectStateKept();
}

const TEvents kOpenFails = {"sleep 100", "lpt_open 0x378 \"\" = 0"};

INSTANTIATE_TEST_SUITE_P(
    Device, VelkReadOutFailureTest,
    ::testing::Values(
        // The port right is refused: no close, no texts.
        TReadOutFailure{"NoPortRight", kNoPortRight, "", kOpenFails},
        // A wrong answer byte, and a port without any device behind it.
        TReadOutFailure{"WrongAnswer",
                        "lpt.fault = answer:0x00\n",
                        kVelkConnect,
                        {"sleep 100", "lpt_open 0x378 \"\" = 1", "sleep 800", "reset_velk 1 = -3",
                         "lpt_close = 1"}},
        TReadOutFailure{"NoDeviceOnThePort",
                        "lpt.base = 0x278\n",
                        kVelkConnect,
                        {"sleep 100", "lpt_open 0x378 \"\" = 1", "sleep 800", "reset_velk 1 = -1",
                         "lpt_close = 1"}},
        TReadOutFailure{"SerialRefused",
                        "lpt.fault = status:0x21\n",
                        kCantReadSerial,
                        {"sleep 100", "lpt_open 0x378 \"\" = 1", "sleep 800", "reset_velk 1 = 0",
                         "sleep 100", "velk_serial = 0", "lpt_close = 1"}},
        // The version read stalls after the serial number came.
        TReadOutFailure{"VersionStalls",
                        "lpt.serial = 305419896\nlpt.fault = stall_after_reset:30\n",
                        "Cannot read the firmware version of the Velk device (serial number "
                        "305419896).",
                        {"sleep 100", "lpt_open 0x378 \"\" = 1", "sleep 800", "reset_velk 1 = 0",
                         "sleep 100", "velk_serial = 1", "velk_version_ex = 0", "lpt_close = 1"}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(VelkReportTest, ATextThatFailsToFormatStillClosesTheDevice) {
    if (velktest::RunWithDevice("lpt.fault = stall_after_reset:30\n"))
        return;
    OpenSession();
    // A language file whose text does not take the serial number.
    Texts.reset();
    Texts = std::make_unique<TTestTranslator>(
        std::vector<std::string>{"err_CantReadVelkVersion=No version for %s"});
    EXPECT_THROW(CheckVelkInfo(), Exception);
    EXPECT_EQ(Events,
              (TEvents{"sleep 100", "lpt_open 0x378 \"\" = 1", "sleep 800", "reset_velk 1 = 0",
                       "sleep 100", "velk_serial = 1", "velk_version_ex = 0", "lpt_close = 1"}));
    EXPECT_TRUE(Server->Requests().empty());
}

TEST_F(VelkReportTest, UsbWithoutDeviceCallsNothingElse) {
    if (velktest::RunWithDevice(""))
        return;
    OpenSession();
    set_communication_type(1);
    Events.clear();
    EXPECT_FALSE(CheckVelkInfo(0));
    EXPECT_EQ(Msg, "");
    EXPECT_EQ(Details, "");
    EXPECT_EQ(Events, (TEvents{"sleep 100", "lpt_open 0x0 \"\" = 0"}));
    EXPECT_TRUE(Server->Requests().empty());
    ExpectStateKept();
}

TEST_F(VelkReportTest, UsbReadOut) {
    if (velktest::RunWithDevice("lpt.base = none\nusb.device = 1\nusb.serial = 305419896\n"
                                "usb.version = 0x10, 0xC3, 0x105, 0, 0xFF\n"))
        return;
    ExpectDevice(305419896, {0x10, 0xC3, 0x105, 0, 0xFF});
    OpenSession();
    set_communication_type(1);
    Events.clear();
    ASSERT_TRUE(CheckVelkInfo(0)) << Msg << " / " << Details;
    EXPECT_EQ(Events,
              (TEvents{"sleep 100", "lpt_open 0x0 \"\" = 1", "sleep 800", "reset_velk 1 = 0",
                       "sleep 100", "velk_serial = 1", "velk_version_ex = 1", "lpt_close = 1",
                       "progress 1 305419896", "progress 2 1.05"}));
    EXPECT_EQ(Action, 4);
}

// ---- What the device delivers, as text and as report ----

struct TDeviceWords {
    const char* Name;
    std::string Scenario;
    uint32_t Serial;
    velk_version_info Words; // as the library delivers them
    std::string Text;
    std::string Firmware; // progress code 2
};

void PrintTo(const TDeviceWords& c, std::ostream* os) {
    *os << c.Name;
}

class VelkDeviceWordsTest : public VelkReportTest,
                            public ::testing::WithParamInterface<TDeviceWords> {};

TEST_P(VelkDeviceWordsTest, TextsProgressAndReport) {
    const TDeviceWords& c = GetParam();
    if (velktest::RunWithDevice(c.Scenario))
        return;
    ExpectDevice(c.Serial, c.Words);
    OpenSession();
    ASSERT_TRUE(CheckVelkInfo()) << Msg << " / " << Details;
    EXPECT_EQ(Action, 4);
    const TEvents progress = {"progress 1 " + std::to_string(c.Serial), "progress 2 " + c.Firmware};
    EXPECT_EQ(TEvents(Events.end() - 2, Events.end()), progress);

    // The device text is what a failed exchange leaves as details.
    TSimReply hangUp;
    hangUp.Command = "cmdCheckVelkInfo";
    hangUp.Mode = TSimReply::Close;
    Server->AddReply(hangUp);
    EXPECT_FALSE(CheckVelkInfo());
    EXPECT_EQ(Details, c.Text);
    EXPECT_EQ(Details.back(), ' ');
}

INSTANTIATE_TEST_SUITE_P(
    Device, VelkDeviceWordsTest,
    ::testing::Values(
        TDeviceWords{"Words",
                     "lpt.version = 0x10, 0xC3, 0x105, 0, 0xFF\n",
                     kDeviceSerial,
                     {0x10, 0xC3, 0x105, 0, 0xFF},
                     "Boot version: 10 Boot CRC: C3 Firmware vers.: 105 Firmware CRC: 0 lock "
                     "bits: FF ",
                     "1.05"},
        // The firmware does not start: the boot loader's words are reported.
        TDeviceWords{"BootLoaderStays",
                     "lpt.boot_loader = yes\nlpt.loader_firmware_version = 0xB000A0FF\n"
                     "lpt.fault = refuse_start\n",
                     kDeviceSerial,
                     {0x00010004, 0x1B00C0DE, 0xB000A0FF, 0x2F00C0DE, 0x3F},
                     "Boot version: 10004 Boot CRC: 1B00C0DE Firmware vers.: B000A0FF Firmware "
                     "CRC: 2F00C0DE lock bits: 3F ",
                     "A0.FF"},
        // The library starts the firmware and reads again.
        TDeviceWords{"BootLoaderStartsFirmware", "lpt.boot_loader = yes\n", kDeviceSerial,
                     kDeviceWords, kDeviceText, "0.07"},
        TDeviceWords{"FirmwareZero",
                     "lpt.version = 1, 2, 0, 4, 5\n",
                     kDeviceSerial,
                     {1, 2, 0, 4, 5},
                     "Boot version: 1 Boot CRC: 2 Firmware vers.: 0 Firmware CRC: 4 lock bits: 5 ",
                     "0.00"},
        TDeviceWords{"ThreeLowBytes",
                     "lpt.version = 1, 2, 0x10203, 4, 5\n",
                     kDeviceSerial,
                     {1, 2, 0x10203, 4, 5},
                     "Boot version: 1 Boot CRC: 2 Firmware vers.: 10203 Firmware CRC: 4 lock "
                     "bits: 5 ",
                     "2.03"},
        TDeviceWords{"AllBitsSet",
                     "lpt.serial = 4294967295\nlpt.version = 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF, "
                     "0xFFFFFFFF, 0xFFFFFFFF\n",
                     4294967295u,
                     {0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
                     "Boot version: FFFFFFFF Boot CRC: FFFFFFFF Firmware vers.: 7FFFFFFF Firmware "
                     "CRC: FFFFFFFF lock bits: FFFFFFFF ",
                     "FF.FF"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(VelkReportTest, EmptyNextOperationGivesAnEmptyElement) {
    if (velktest::RunWithDevice(""))
        return;
    OpenSession("");
    ASSERT_EQ(Engine->NextOperation, "");
    ASSERT_TRUE(CheckVelkInfo()) << Msg;
    EXPECT_EQ(Action, 0);
    const auto requests = Server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].Packet.find("<cmdCheckVelkInfo><operationName></operationName><serial>"),
              std::string::npos)
        << requests[0].Packet;
}

TEST_F(VelkReportTest, EachReportNamesTheLatestNextAction) {
    if (velktest::RunWithDevice(""))
        return;
    OpenSession("actRebind");
    TSimReply first;
    first.Command = "cmdCheckVelkInfo";
    first.Occurrence = 1;
    first.NextAction = "actBind";
    Server->AddReply(first);
    ASSERT_TRUE(CheckVelkInfo()) << Msg;
    EXPECT_EQ(Engine->NextOperation, "actBind");
    ASSERT_TRUE(CheckVelkInfo()) << Msg;
    EXPECT_EQ(Engine->NextOperation, "actRebind");
    const auto requests = Server->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Field("operationName"), "actRebind");
    EXPECT_EQ(requests[1].Field("operationName"), "actBind");
    // The device is opened and closed again for each read-out.
    EXPECT_EQ(std::count(Events.begin(), Events.end(), "lpt_close = 1"), 2);
}

TEST_F(VelkReportTest, MarkupInTheNextActionReachesTheServerIntact) {
    if (velktest::RunWithDevice(""))
        return;
    OpenSession("act<Update>&'\"");
    ASSERT_EQ(Engine->NextOperation, "act<Update>&'\"");
    ASSERT_TRUE(CheckVelkInfo()) << Msg << " / " << Details;
    const auto requests = Server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Field("operationName"), "act<Update>&'\"");
    EXPECT_TRUE(requests[0].Problems.empty()) << ::testing::PrintToString(requests[0].Problems);
}

// ---- The exchange fails: progress was shown, the state stays ----

TEST_F(VelkReportTest, NetworkFailureKeepsTheDeviceText) {
    if (velktest::RunWithDevice(""))
        return;
    OpenSession();
    TSimReply hangUp;
    hangUp.Command = "cmdCheckVelkInfo";
    hangUp.Mode = TSimReply::Close;
    Server->AddReply(hangUp);
    EXPECT_FALSE(CheckVelkInfo());
    // What the exchange left: the communication error with the client's reason.
    const std::string prefix = Translate("err_CommErr");
    EXPECT_EQ(Msg.rfind(prefix, 0), 0u) << Msg;
    EXPECT_GT(Msg.size(), prefix.size() + 5) << Msg;
    EXPECT_EQ(Details, kDeviceText);
    EXPECT_EQ(Events, ReadOutCalls({"lpt_close = 1", "progress 1 12648430", "progress 2 0.07"}));
    ExpectStateKept();
}

TEST_F(VelkReportTest, ApplicationErrorGivesTheReplyTexts) {
    if (velktest::RunWithDevice(""))
        return;
    OpenSession();
    const std::string message = "The device is not registered.";
    const std::string details = "Device 12648430 is unknown";
    struct {
        int Status;
        std::string Msg, Details;
    } cases[] = {
        {202, message, details},
        // Another 2xx status is no acceptance and brings no texts.
        {206, "", kDeviceText},
    };
    int occurrence = 0;
    for (const auto& c : cases) {
        TSimReply refused;
        refused.Command = "cmdCheckVelkInfo";
        refused.Occurrence = ++occurrence;
        refused.HttpStatus = c.Status;
        refused.StatusMessage = message;
        refused.Details = details;
        Server->AddReply(refused);
        EXPECT_FALSE(CheckVelkInfo()) << c.Status;
        EXPECT_EQ(Msg, c.Msg) << c.Status;
        EXPECT_EQ(Details, c.Details) << c.Status;
        ExpectStateKept();
    }
}

class VelkIncompleteReplyTest : public VelkReportTest,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(VelkIncompleteReplyTest, IsRefusedAndChangesNothing) {
    if (velktest::RunWithDevice(""))
        return;
    OpenSession();
    TSimReply reply;
    reply.Command = "cmdCheckVelkInfo";
    reply.Omit = {GetParam()};
    Server->AddReply(reply);
    EXPECT_FALSE(CheckVelkInfo());
    EXPECT_EQ(Msg, "Invalid server reply format");
    EXPECT_EQ(Details, kDeviceText);
    ExpectStateKept();
}

INSTANTIATE_TEST_SUITE_P(Reply, VelkIncompleteReplyTest,
                         ::testing::Values("data", "nextAction", "norva_command"));

// ---- The port probe ----

struct TProbe {
    const char* Name;
    std::string Scenario;
    int32_t Type; // communication type
    uint16_t Port;
    bool Found;
    TEvents Calls;
};

void PrintTo(const TProbe& c, std::ostream* os) {
    *os << c.Name;
}

class VelkPortProbeTest : public VelkReportTest, public ::testing::WithParamInterface<TProbe> {};

TEST_P(VelkPortProbeTest, AnswersAndClosesAgain) {
    const TProbe& c = GetParam();
    if (velktest::RunWithDevice(c.Scenario))
        return;
    set_communication_type(c.Type);
    Events.clear();
    EXPECT_EQ(Engine->CheckVelkPort(c.Port), c.Found);
    EXPECT_EQ(Events, c.Calls);
    EXPECT_TRUE(Server->Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Device, VelkPortProbeTest,
    ::testing::Values(
        TProbe{"DeviceAnswers",
               "lpt.base = 0x3BC\n",
               0,
               0x3BC,
               true,
               {"sleep 100", "lpt_open 0x3BC \"\" = 1", "sleep 800", "reset_velk 1 = 0",
                "lpt_close = 1"}},
        TProbe{"NothingAnswers",
               "lpt.base = 0x3BC\n",
               0,
               0x378,
               false,
               {"sleep 100", "lpt_open 0x378 \"\" = 1", "sleep 800", "reset_velk 1 = -1",
                "lpt_close = 1"}},
        TProbe{"WrongAnswer",
               "lpt.fault = answer:0x00\n",
               0,
               0x378,
               false,
               {"sleep 100", "lpt_open 0x378 \"\" = 1", "sleep 800", "reset_velk 1 = -3",
                "lpt_close = 1"}},
        TProbe{"NoPortRight", kNoPortRight, 0, 0x378, false, kOpenFails},
        TProbe{"UsbWithoutDevice", "", 1, 0, false, {"sleep 100", "lpt_open 0x0 \"\" = 0"}}),
    [](const auto& info) { return std::string(info.param.Name); });
