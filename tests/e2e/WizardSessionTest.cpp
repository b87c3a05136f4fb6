// The whole wizard as a user runs it: the main block with its seven windows,
// the translator and the step loop, driven through the windows' own controls
// against a private pcscd with the virtual card, the update server simulator
// and the Velk device simulator. Each case runs in a process of its own (the
// device simulator reads its scenario when the library loads).
//
// With NV_WIZARD_SHOTS set, each step window is written to
// /tmp/wizshots/stepN.png as the user saw it before leaving it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CommonGUI.h"
#include "DlgConfirm.h"
#include "HeadlessSession.h"
#include "MainBlock.h"
#include "StoredSettings.h"
#include "TestFiles.h"
#include "UpdateNVProcess.h"
#include "VelkTestSupport.h"
#include "WizardTestSupport.h"
#include "WizardUser.h"
#include "stepCheckCard_3.h"
#include "stepCheckVelk_4.h"
#include "stepConnectCard_2.h"
#include "stepFinish_6.h"
#include "stepSelectLang_1.h"
#include "stepUpdate_5.h"

using wiztest::AnswerConfirm;
using wiztest::Click;

namespace {

constexpr uint32_t kCardSerial = 0x12345678; // CPLC bytes 78 56 34 12
const char* const kCard = "preset norva\napplet-version 0100\napplet-description Norva applet\n"
                          "install-version 0200\n";
const char* const kLptDevice = "lpt.base = 0x3BC\nlpt.serial = 305419896\n";

using wiztest::StepWindow;

// The user of these tests: failures are the test's, clicks go through the
// mouse, and the engine's waits are only recorded.
class TUser : public TWizardUser {
public:
    std::vector<uint32_t> Slept;   // the engine's waits
    bool SleepBoundInTime = false; // before the first engine call could run
    std::string Shots;             // file name prefix of the screenshots; empty: none

    TUser() {
        OnFailure = [](int Step, const std::string& What) {
            ADD_FAILURE() << "step " << Step << ": " << What;
        };
        Press = Click;
        AnswerConfirm = wiztest::AnswerConfirm;
        OnEngine = [this](TNorvaUpdate& Engine) {
            // Step 2's window made the engine while the windows were created.
            SleepBoundInTime = std::find(Shown.begin(), Shown.end(), 3) == Shown.end();
            Engine.Hooks.Sleep = [this](uint32_t Ms) { Slept.push_back(Ms); };
        };
    }

    // Runs the wizard; after TimeoutMs the user cancels wherever it is.
    void Run(int TimeoutMs = 20000) {
        Start(TimeoutMs);
        RunWizard();
        Stop();
    }

    // Writes the window as it is now, when screenshots are asked for.
    void Shot(int Step, const std::string& Suffix = "") {
        if (Shots.empty() || !std::getenv("NV_WIZARD_SHOTS"))
            return;
        QDir().mkpath(QStringLiteral("/tmp/wizshots"));
        const std::string File = "/tmp/wizshots/" + Shots + std::to_string(Step) + Suffix + ".png";
        EXPECT_TRUE(StepWindow(Step)->grab().save(QString::fromStdString(File))) << File;
    }
};

bool Succeeded(const TResultStepForm* Form) {
    return Form->imgSuccess->isVisible() && Form->btnNext->isEnabled();
}

// A turn that presses Next on the window that Form names once it exists.
template <class TWindow> std::function<bool()> PressNext(TWindow* const& Form) {
    return [&Form] {
        Click(Form->btnNext);
        return true;
    };
}

std::vector<std::string> CommandNames(const TUpdateServerSim& Server) {
    std::vector<std::string> Names;
    for (const TSimCommand& C : Server.Commands())
        Names.push_back(C.Command);
    return Names;
}

bool Contains(const std::vector<std::string>& Lines, const std::string& Line) {
    return std::find(Lines.begin(), Lines.end(), Line) != Lines.end();
}

class WizardSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Never run the product library here: it would reach for real ports.
        ASSERT_EQ(velktest::LoadedVelkLibFolder(), velktest::SimulatorFolder());
        setenv("NVUPDATER_REGISTRY", Registry.Path().c_str(), 1);
        wiztest::Boxes().clear();
    }
    void TearDown() override {
        // The program never frees its engine; the test does, as its hooks
        // name the user of this case.
        UpdateEngine.reset();
        unsetenv("NVUPDATER_REGISTRY");
    }

    // Step 1: German from the list, by keyboard; every window follows.
    void PickGerman() {
        auto* Step1 = FrmSelectLang;
        EXPECT_EQ(Step1->btnNext->Caption2, "Next");
        while (Step1->cbSelectLang->ItemIndex() < lngGerman)
            QTest::keyClick(Step1->cbSelectLang, Qt::Key_Down);
        EXPECT_EQ(Translator->Language, lngGerman);
        EXPECT_EQ(Step1->btnNext->Caption2, "Weiter");
        EXPECT_EQ(FrmConnectCard->Label3->Caption(), "Norva-Karte einstecken");
    }

    // The server of a whole session with the virtual card.
    static TSimScenario Session(uint32_t VelkSerial, const velk_version_info& Words) {
        TSimScenario S;
        S.CardSerial = kCardSerial;
        S.Personalizer = 0x4321;
        S.Language = "lngGerman";
        S.AppletVersion = 0x0100;
        S.AppletDescription = "Norva applet";
        S.Repair = false;
        S.VelkSerial = VelkSerial;
        S.BootVersion = Words.boot_version;
        S.BootCrc = Words.boot_crc;
        S.FirmwareVersion = Words.firmware_version;
        S.FirmwareCrc = Words.firmware_crc;
        S.LockBits = Words.lock_bits;
        return S;
    }

    TTempDir Registry;
    TUser User;
};

struct TTransportCase {
    const char* Name;
    std::string Device; // device simulator scenario
    bool Usb;
    uint32_t VelkSerial;
    velk_version_info Words;
    const char* Firmware; // as step 4 shows it
    bool Shots;
};

void PrintTo(const TTransportCase& C, std::ostream* Os) {
    *Os << C.Name;
}

class WizardTransportTest : public WizardSessionTest,
                            public ::testing::WithParamInterface<TTransportCase> {};

// The typical course: 1, 2, 3, 4, 5, 6 and the end; the card carries the
// new applet and the settings are stored.
TEST_P(WizardTransportTest, UpdatesTheCardThroughAllSixSteps) {
    const TTransportCase& C = GetParam();
    if (velktest::RunWithDevice(C.Device))
        return;
    e2e::TSessionWorld World(kCard, Session(C.VelkSerial, C.Words));
    if (C.Shots)
        User.Shots = "step";

    User.Turns[1] = [&] {
        PickGerman();
        User.Shot(1);
        Click(FrmSelectLang->btnNext);
        return true;
    };
    User.Turns[2] = [&] {
        User.Shot(2);
        Click(FrmConnectCard->btnNext);
        return true;
    };
    User.Turns[3] = [&] {
        auto* F = FrmStepCheckCard;
        if (!Succeeded(F))
            return false;
        EXPECT_EQ(F->leCardSerial->Text(), std::to_string(kCardSerial));
        EXPECT_EQ(F->Tag, 4);
        User.Shot(3);
        Click(F->btnNext);
        return true;
    };
    bool Connected = false;
    User.Turns[4] = [&] {
        auto* F = FrmStepCheckVelk;
        if (!Connected) {
            EXPECT_TRUE(F->lpt_communication->isChecked());
            EXPECT_EQ(F->cbPortSel->ItemIndex(), 0); // Auto
            if (C.Usb)
                Click(F->Usb_communication);
            Connected = true;
            Click(F->btnConnectVelk);
        }
        if (!Succeeded(F))
            return false;
        EXPECT_EQ(F->leVelkSerial->Text(), std::to_string(C.VelkSerial));
        EXPECT_EQ(F->leFirmwareVersion->Text(), C.Firmware);
        EXPECT_EQ(F->StatusLine->SimpleText(), "Success: The device is ready.");
        User.Shot(4);
        Click(F->btnNext);
        return true;
    };
    User.Turns[5] = [&] {
        auto* F = StepUpdateFrm;
        if (!Succeeded(F))
            return false;
        EXPECT_EQ(F->pbUpdate->Progress(), 100);
        EXPECT_EQ(F->StatusLine->SimpleText(), "Success: The card has been updated.");
        User.Shot(5);
        Click(F->btnNext);
        return true;
    };
    User.Turns[6] = [&] {
        EXPECT_FALSE(SkipToFinish);
        User.Shot(6);
        Click(frmFinish->btnCancel);
        return true;
    };
    User.Run();

    EXPECT_FALSE(User.Aborted);
    EXPECT_EQ(User.Shown, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(StepForms, nullptr);
    EXPECT_EQ(Translator, nullptr);
    EXPECT_TRUE(User.SleepBoundInTime);
    EXPECT_FALSE(User.Slept.empty()); // the device step's waits at least
    EXPECT_TRUE(wiztest::Boxes().empty()) << wiztest::Boxes()[0].Text;
    EXPECT_EQ(CommType, C.Usb ? 1 : 0);

    // The card now holds the new applet; a fresh check reports it.
    EXPECT_TRUE(Contains(World.Sandbox().CardLog(0), "* applet installed, version 0200"))
        << ::testing::PrintToString(World.Sandbox().CardLog(0));
    TSimScenario After = World.Server().Scenario();
    After.AppletVersion = 0x0200;
    After.AppletDescription.reset();
    After.Language = "lngEnglish"; // no translator after the end
    World.Server().SetScenario(After);
    ASSERT_TRUE(UpdateEngine);
    std::string Msg, Details;
    int32_t Action = 0;
    EXPECT_TRUE(UpdateEngine->CheckPrerequisites(Msg, Details, Action)) << Msg << " / " << Details;
    EXPECT_EQ(World.Server().Requests().back().Field("AppletInfo/@version"), "512");

    EXPECT_EQ(CommandNames(World.Server()),
              (std::vector<std::string>{"cmdCheckPrerequisites", "cmdCheckVelkInfo", "cmdCardAuth",
                                        "cmdCardAuthRes", "cmdCardAppletUpdateRes",
                                        "cmdCheckPrerequisites"}));
    EXPECT_TRUE(World.Server().AllProblems().empty())
        << ::testing::PrintToString(World.Server().AllProblems());

    // Step 4's settings, written when its window was freed at the end.
    EXPECT_EQ(wiztest::StoredSetting("Port"), std::optional<uint32_t>(0));
    EXPECT_EQ(wiztest::StoredSetting("ManualPort"), std::optional<uint32_t>(0x378));
}

INSTANTIATE_TEST_SUITE_P(
    Wizard, WizardTransportTest,
    ::testing::Values(TTransportCase{"ParallelPortAuto",
                                     kLptDevice,
                                     false,
                                     305419896,
                                     {0x00010004, 0x1B00C0DE, 0x00020007, 0x2F00C0DE, 0x3F},
                                     "0.07",
                                     true},
                      TTransportCase{
                          "Usb",
                          "lpt.base = none\nusb.device = 1\nusb.serial = 4000000001\n"
                          "usb.version = 0x10005, 0x1C00C0DE, 0x30109, 0x3F00C0DE, 0x3F\n",
                          true,
                          4000000001u,
                          {0x10005, 0x1C00C0DE, 0x30109, 0x3F00C0DE, 0x3F},
                          "1.09",
                          false}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The server names the finish step: Next on step 3 shows step 6 at once,
// with the server's text.
TEST_F(WizardSessionTest, ServerFinishJumpsFromStep3ToStep6) {
    if (velktest::RunWithDevice(kLptDevice))
        return;
    TSimScenario S;
    TSimReply Finish;
    Finish.Command = "cmdCheckPrerequisites";
    Finish.StatusMessage = "Nothing to update";
    Finish.NextAction = "actFinish";
    Finish.Details = "Your card is up to date.\r\nRemove it.";
    S.Replies.push_back(Finish);
    e2e::TSessionWorld World(kCard, S);
    User.Shots = "step";

    User.Turns[1] = PressNext(FrmSelectLang);
    User.Turns[2] = PressNext(FrmConnectCard);
    User.Turns[3] = [&] {
        auto* F = FrmStepCheckCard;
        if (!Succeeded(F))
            return false;
        EXPECT_EQ(F->Tag, 6);
        EXPECT_EQ(F->Label1->Caption(), "Nothing to update");
        Click(F->btnNext);
        return true;
    };
    User.Turns[6] = [&] {
        EXPECT_TRUE(SkipToFinish);
        EXPECT_EQ(frmFinish->Label1->Caption(), "Your card is up to date.\r\nRemove it.");
        User.Shot(6, "-serverfinish");
        Click(frmFinish->btnCancel);
        return true;
    };
    User.Run();

    EXPECT_FALSE(User.Aborted);
    EXPECT_EQ(User.Shown, (std::vector<int>{1, 2, 3, 6}));
    EXPECT_EQ(CommandNames(World.Server()), std::vector<std::string>{"cmdCheckPrerequisites"});
    // Nothing was installed.
    const std::vector<std::string> Log = World.Sandbox().CardLog(0);
    EXPECT_TRUE(std::none_of(Log.begin(), Log.end(), [](const std::string& L) {
        return L.find("installed") != std::string::npos;
    })) << ::testing::PrintToString(Log);
    EXPECT_TRUE(wiztest::Boxes().empty());
}

// Cancel on step 2: No keeps the window as it was, Yes ends the wizard; the
// end still stores step 4's settings though step 4 was never shown.
TEST_F(WizardSessionTest, CancelOnStep2NoThenYes) {
    if (velktest::RunWithDevice(kLptDevice))
        return;
    User.Turns[1] = PressNext(FrmSelectLang);
    bool StayedAfterNo = false;
    User.Turns[2] = [&] {
        auto* F = FrmConnectCard;
        const std::string Text = F->Label1->Caption();
        AnswerConfirm(false);
        Click(F->btnCancel);
        StayedAfterNo =
            F->isVisible() && F->ModalResult() == mrNone && F->Label1->Caption() == Text;
        AnswerConfirm(true);
        Click(F->btnCancel);
        return true;
    };
    User.Run();

    EXPECT_FALSE(User.Aborted);
    EXPECT_TRUE(StayedAfterNo);
    EXPECT_EQ(User.Shown, (std::vector<int>{1, 2}));
    EXPECT_EQ(StepForms, nullptr);
    EXPECT_EQ(wiztest::StoredSetting("Port"), std::optional<uint32_t>(0));
    EXPECT_EQ(wiztest::StoredSetting("ManualPort"), std::optional<uint32_t>(0x378));
    EXPECT_TRUE(wiztest::Boxes().empty());
}

} // namespace
