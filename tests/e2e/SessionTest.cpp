// Whole update sessions without a user interface: card check, device
// connection and update, as the wizard's steps 3 to 5 call the engine,
// against a private pcscd with the virtual card, the update server simulator
// and the Velk device simulator. Each session runs in a process of its own,
// since the device simulator reads its scenario when the library loads.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "CommonGUI.h"
#include "Format.h"
#include "HeadlessSession.h"
#include "VelkTestSupport.h"

namespace {

constexpr uint32_t kCardSerial = 0x12345678; // CPLC bytes 78 56 34 12

struct TSessionCase {
    const char* Name;
    std::string Device;  // device simulator scenario
    int32_t CommType;    // 0 LPT, 1 USB
    std::string Card;    // virtual card scenario
    bool Repair;         // the card is a repair candidate
    uint16_t Port;       // where the search finds the device (0 for USB)
    uint32_t VelkSerial; // what the device reports
    velk_version_info Words;
};

void PrintTo(const TSessionCase& c, std::ostream* os) {
    *os << c.Name;
}

// The device model's firmware words unless a scenario says otherwise.
const velk_version_info kFirmwareWords = {0x00010004, 0x1B00C0DE, 0x00020007, 0x2F00C0DE, 0x3F};

class SessionTest : public ::testing::TestWithParam<TSessionCase> {};

std::vector<std::string> CommandNames(const std::vector<TSimCommand>& Commands) {
    std::vector<std::string> names;
    for (const auto& c : Commands)
        names.push_back(c.Command);
    return names;
}

bool Contains(const std::vector<std::string>& Lines, const std::string& Line) {
    return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
}

} // namespace

TEST_P(SessionTest, UpdatesTheCard) {
    const TSessionCase& c = GetParam();
    if (velktest::RunWithDevice(c.Device))
        return;
    ASSERT_EQ(velktest::LoadedVelkLibFolder(), velktest::SimulatorFolder());

    TSimScenario s;
    s.Repair = c.Repair;
    s.CardSerial = kCardSerial;
    s.Personalizer = 0x4321;
    s.Language = "lngEnglish";
    if (!c.Repair) {
        s.AppletVersion = 0x0100;
        s.AppletDescription = "Norva applet";
    }
    s.VelkSerial = c.VelkSerial;
    s.BootVersion = c.Words.boot_version;
    s.BootCrc = c.Words.boot_crc;
    s.FirmwareVersion = c.Words.firmware_version;
    s.FirmwareCrc = c.Words.firmware_crc;
    s.LockBits = c.Words.lock_bits;
    // What the virtual card reports in its INITIALIZE UPDATE answer: a relay
    // that changes a byte of it fails the authentication.
    s.CardKeyVersion = 0xFF;
    s.DiversificationData = std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    e2e::TSessionWorld world(c.Card, s);
    e2e::THeadlessWizard wizard(false);

    // Step 3.
    const e2e::TStepResult card = wizard.CheckCard();
    ASSERT_TRUE(card.Ok) << card.Msg << " / " << card.Details;
    EXPECT_EQ(card.Action, 4);
    EXPECT_EQ(wizard.Engine().CardSerial, kCardSerial);

    // Step 4.
    wizard.Events.clear();
    wizard.WaitedMs = 0;
    const e2e::TStepResult device = wizard.ConnectDevice(c.CommType);
    ASSERT_TRUE(device.Ok) << device.Msg << " / " << device.Details;
    EXPECT_EQ(wizard.FoundPort, c.Port);
    EXPECT_EQ(device.Msg, "The device is ready.");
    EXPECT_EQ(device.Action, 4);
    const std::vector<std::pair<int32_t, std::string>> deviceProgress = {
        {1, std::to_string(c.VelkSerial)},
        {2, Format("%X.%.2X",
                   {(c.Words.firmware_version >> 8) & 0xFF, c.Words.firmware_version & 0xFF})}};
    EXPECT_EQ(device.Progress, deviceProgress);
    if (c.CommType == 0) {
        // Auto searches the ports in table order; every port opens, so each
        // probe waits 900 ms, and the read-out 1 s.
        std::vector<std::string> status;
        for (const auto& e : wizard.Events)
            if (e.rfind("status ", 0) == 0)
                status.push_back(e);
        std::vector<std::string> expected = {"status Checking port 0x378...",
                                             "status Checking port 0x278...",
                                             "status Checking port 0x3BC..."};
        expected.push_back("status " + Format(Translate("msg_VelkSearch"), {c.Port}));
        EXPECT_EQ(status, expected);
        EXPECT_EQ(wizard.WaitedMs, 3 * 900u + 1000u);
        // Each probe reached the port: the reset pulse on its control register.
        const auto log = velktest::DeviceLog();
        for (const char* control : {" out 0x037A ", " out 0x027A ", " out 0x03BE "})
            EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
                return l.find(control) != std::string::npos;
            })) << control;
    } else {
        EXPECT_EQ(wizard.WaitedMs, 1000u);
        EXPECT_TRUE(Contains(wizard.Events, "status " + Translate("msg_Usb_connecting")));
    }
    EXPECT_EQ(wizard.Engine().CardCommand.substr(0, 10), "8050000008");

    // Step 5.
    const e2e::TStepResult update = wizard.Update();
    ASSERT_TRUE(update.Ok) << update.Msg << " / " << update.Details;
    ASSERT_FALSE(update.Progress.empty());
    EXPECT_EQ(update.Progress.back().first, 100);
    EXPECT_TRUE(Contains(world.Sandbox().CardLog(0), "* applet installed, version 0200"))
        << ::testing::PrintToString(world.Sandbox().CardLog(0));

    // The card check again: the card now carries the new applet.
    TSimScenario after = world.Server().Scenario();
    after.Repair = false;
    after.AppletVersion = 0x0200;
    after.AppletDescription.reset();
    world.Server().SetScenario(after);
    const e2e::TStepResult again = wizard.CheckCard();
    ASSERT_TRUE(again.Ok) << again.Msg << " / " << again.Details;

    // The six reports in order, the session attributes on the four in between.
    const auto commands = world.Server().Commands();
    const std::vector<std::string> names = {c.Repair ? "cmdCheckPrerequisitesForRepair"
                                                     : "cmdCheckPrerequisites",
                                            "cmdCheckVelkInfo",
                                            "cmdCardAuth",
                                            "cmdCardAuthRes",
                                            "cmdCardAppletUpdateRes",
                                            "cmdCheckPrerequisites"};
    ASSERT_EQ(CommandNames(commands), names);
    for (size_t i = 0; i < commands.size(); ++i) {
        const bool inSession = i >= 1 && i <= 4;
        EXPECT_EQ(commands[i].SessionID,
                  inSession ? std::optional<std::string>("1001") : std::nullopt)
            << names[i];
        EXPECT_EQ(commands[i].CardSerial,
                  inSession ? std::optional<std::string>("305419896") : std::nullopt)
            << names[i];
    }
    const auto requests = world.Server().Requests();
    EXPECT_EQ(requests.back().Field("AppletInfo/@version"), "512");
    EXPECT_EQ(requests[1].Field("operationName"), "actUpdate");
    EXPECT_EQ(requests[1].Field("serial"), std::to_string(c.VelkSerial));
    EXPECT_TRUE(world.Server().AllProblems().empty())
        << ::testing::PrintToString(world.Server().AllProblems());
}

INSTANTIATE_TEST_SUITE_P(
    Session, SessionTest,
    ::testing::Values(
        TSessionCase{"ParallelPort", "lpt.base = 0x3BC\nlpt.serial = 305419896\n", 0,
                     "preset norva\napplet-version 0100\napplet-description Norva applet\n"
                     "install-version 0200\n",
                     false, 0x3BC, 305419896, kFirmwareWords},
        TSessionCase{"Usb",
                     "lpt.base = none\nusb.device = 1\nusb.serial = 4000000001\n"
                     "usb.version = 0x10005, 0x1C00C0DE, 0x30109, 0x3F00C0DE, 0x3F\n",
                     1,
                     "preset norva\napplet-version 0100\napplet-description Norva applet\n"
                     "install-version 0200\n",
                     false,
                     0,
                     4000000001u,
                     {0x10005, 0x1C00C0DE, 0x30109, 0x3F00C0DE, 0x3F}},
        // The library starts the firmware and reports the firmware's words.
        TSessionCase{"BootLoader", "lpt.base = 0x3BC\nlpt.boot_loader = yes\nlpt.serial = 77\n", 0,
                     "preset norva\napplet-version 0100\napplet-description Norva applet\n"
                     "install-version 0200\n",
                     false, 0x3BC, 77, kFirmwareWords},
        TSessionCase{"RepairCandidate", "lpt.base = 0x3BC\nlpt.serial = 305419896\n", 0,
                     "preset repair\ninstall-version 0200\ninstall-description Norva applet\n",
                     true, 0x3BC, 305419896, kFirmwareWords}),
    [](const auto& info) { return std::string(info.param.Name); });
