// Step 4, the device connection: the stored port choice, the address field's
// check, and the connection against the Velk device simulator (loaded in
// place of VelkLib) and the update server simulator.

#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "FormTranslation.h"
#include "Format.h"
#include "Registry.h"
#include "StoredSettings.h"
#include "TestWorld.h"
#include "UpdateNVProcess.h"
#include "VelkTestSupport.h"
#include "WizardTestSupport.h"
#include "stepCheckVelk_4.h"

using wiztest::IsStamped;
using wiztest::StoredSetting;
using TEvents = std::vector<std::string>;

namespace {

// Drives the step 4 window through its own controls and checks what becomes visible outside it:
// control states, stored settings, message boxes and traffic with the simulators. The base fixture
// points the registry at a temporary folder; destroying a form writes its port choice there, so
// tests reset the form before reading a stored value. The device fixture adds an engine that
// already has a server session, and gathers the engine's waits and the device library's calls in
// one time-ordered event list. A device test first hands its scenario to RunWithDevice and returns
// on true, then calls StartWorld, MakeForm and Show in that order.
class TTestEngine : public TNorvaUpdate {
public:
    using TNorvaUpdate::BuildPrerequisitesPacket;
};

// Expected texts go through the same lookup as the window's, so the tests compare by key and do
// not depend on the wording of a language file.
std::string T(const std::string& Key) {
    return Translate(Key);
}

// The text of the memo, its lines joined with LF.
std::string MemoText(const TMemo* Memo) {
    std::string S;
    // The separator goes in front of each line but the first, so nothing trails the last one. An
    // empty memo and a memo with one empty line both give ""; tests that must tell them apart look
    // at Lines() instead.
    for (size_t I = 0; I < Memo->Lines().size(); ++I)
        S += (I ? "\n" : "") + Memo->Lines()[I];
    return S;
}

class Step4Test : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("NVUPDATER_REGISTRY", Registry.Path().c_str(), 1);
        Translator = std::make_unique<TUITranslator>();
        wiztest::Boxes().clear();
    }
    void TearDown() override {
        Form.reset();
        Translator.reset();
        unsetenv("NVUPDATER_REGISTRY");
    }

    // Writes the given values and leaves out those that are nullopt, which is how a test gets a
    // key with a value missing. Nothing is deleted, so a value from an earlier call stays. A
    // failed ASSERT here ends this helper, not the test that called it.
    void Store(std::optional<uint32_t> Port, std::optional<uint32_t> ManualPort) {
        std::unique_ptr<TRegKey> Key;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, RegKeyPath, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, Key),
                  ERROR_SUCCESS);
        if (Port) {
            ASSERT_EQ(RegSetValueEx(Key.get(), "Port", REG_DWORD, &*Port, 4), ERROR_SUCCESS);
        }
        if (ManualPort) {
            ASSERT_EQ(RegSetValueEx(Key.get(), "ManualPort", REG_DWORD, &*ManualPort, 4),
                      ERROR_SUCCESS);
        }
    }

    // The new form is constructed before the old one is destroyed, so an old form's save would
    // come after the new one's read. Tests that need a second form therefore reset Form first.
    TFrmStepCheckVelk& MakeForm() {
        Form = std::make_unique<TFrmStepCheckVelk>();
        return *Form;
    }
    // The user picks a choice of the port list.
    void Pick(int Index) {
        // Qt emits activated for a user's choice and not for setCurrentIndex, so the signal is
        // sent by hand. This also runs the window's handler when Index is already the current
        // choice.
        Form->cbPortSel->setCurrentIndex(Index);
        emit Form->cbPortSel->activated(Index);
    }
    std::string Field() const { return Form->edtVelkPortAddress->Text(); }
    // The controls that are enabled, by name.
    std::vector<std::string> Enabled() const {
        std::vector<std::string> R;
        // The result follows the order of this table, so expected lists must be written in the
        // same order.
        const std::pair<const char*, QWidget*> All[] = {
            {"Prev", Form->btnPrev},          {"Next", Form->btnNext},
            {"Cancel", Form->btnCancel},      {"Connect", Form->btnConnectVelk},
            {"PortSel", Form->cbPortSel},     {"Address", Form->edtVelkPortAddress},
            {"LPT", Form->lpt_communication}, {"USB", Form->Usb_communication}};
        for (const auto& [Name, W] : All)
            if (W->isEnabled())
                R.push_back(Name);
        return R;
    }

    TTempDir Registry;
    std::unique_ptr<TFrmStepCheckVelk> Form;
};

} // namespace

// ---- The stored settings ----

TEST_F(Step4Test, WithoutAKeyTheChoiceIsAuto) {
    MakeForm();
    EXPECT_EQ(Form->cbPortSel->ItemIndex(), 0);
    EXPECT_EQ(Field(), "");
    EXPECT_FALSE(Form->edtVelkPortAddress->isEnabled());
    EXPECT_TRUE(Form->lpt_communication->isChecked());
    EXPECT_EQ(CommType, 0);
    // Prev and Next are off until there is a result, and Address is off because Auto takes no
    // typed address.
    EXPECT_EQ(Enabled(), (std::vector<std::string>{"Cancel", "Connect", "PortSel", "LPT", "USB"}));

    Pick(1);
    EXPECT_EQ(Field(), "378");
    EXPECT_TRUE(Form->edtVelkPortAddress->isEnabled());
    // Freeing the window saves the choice, creating the key.
    Form.reset();
    EXPECT_EQ(StoredSetting("Port"), 1u);
    // The field's text is hexadecimal: "378" is stored as the number 0x378, which is 888.
    EXPECT_EQ(StoredSetting("ManualPort"), 0x378u);
}

// One stored state and what the window must make of it. An empty Port or ManualPort means the
// value is not written at all; Index, Field and FieldEnabled are expected right after
// construction.
struct TStoredCase {
    const char* Name;
    std::optional<uint32_t> Port, ManualPort;
    int Index;
    std::string Field;
    bool FieldEnabled;
    uint32_t SavedPort; // at the end, with nothing changed
};

// GoogleTest finds this by its name and prints the case's name in failure messages instead of the
// raw bytes of the struct.
void PrintTo(const TStoredCase& C, std::ostream* Os) {
    *Os << C.Name;
}

class Step4StoredTest : public Step4Test, public ::testing::WithParamInterface<TStoredCase> {};

TEST_P(Step4StoredTest, ShowsTheStoredChoice) {
    const TStoredCase& C = GetParam();
    Store(C.Port, C.ManualPort);
    MakeForm();
    EXPECT_EQ(Form->cbPortSel->ItemIndex(), C.Index);
    EXPECT_EQ(Field(), C.Field);
    EXPECT_EQ(Form->edtVelkPortAddress->isEnabled(), C.FieldEnabled);
    // No control was touched, so this shows what a mere open and close writes back. A missing Port
    // becomes 0, and an index of -1 becomes 0xFFFFFFFF in the unsigned 32-bit value.
    Form.reset();
    EXPECT_EQ(StoredSetting("Port"), C.SavedPort);
}

// Only choice 1 shows the stored address: with Port 4 the field reads 3BC although 0x2BC is
// stored. Addresses are padded to three hex digits, so 0x1F appears as 01F. The lambda makes each
// Name part of the test's name, so names must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Registry, Step4StoredTest,
    ::testing::Values(TStoredCase{"ManualWithoutManualPort", 1, std::nullopt, 1, "378", true, 1},
                      TStoredCase{"ManualAddress", 1, 0x2BC, 1, "2BC", true, 1},
                      TStoredCase{"SmallAddressHasThreeDigits", 1, 0x1F, 1, "01F", true, 1},
                      TStoredCase{"Lpt3", 4, 0x2BC, 4, "3BC", false, 4},
                      TStoredCase{"NoPortValue", std::nullopt, 0x2BC, 0, "", false, 0},
                      // Outside the list: nothing is chosen, and -1 is stored at the end.
                      TStoredCase{"PortOutsideTheList", 5, 0x2BC, -1, "", false, 0xFFFFFFFF},
                      TStoredCase{"NegativePort", 0xFFFFFFFF, std::nullopt, -1, "", false,
                                  0xFFFFFFFF},
                      // Not a 16-bit port address: the default address.
                      TStoredCase{"ManualPortAbove16Bits", 1, 0x10378, 1, "378", true, 1}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(Step4Test, LptChoicesSetTheAddress) {
    MakeForm();
    Pick(3);
    EXPECT_EQ(Field(), "278");
    EXPECT_FALSE(Form->edtVelkPortAddress->isEnabled());
    Pick(1);
    // Changing to Manual keeps the address of the LPT choice before it as the starting value, and
    // does not go back to 378.
    EXPECT_EQ(Field(), "278");
    EXPECT_TRUE(Form->edtVelkPortAddress->isEnabled());
    Pick(0);
    EXPECT_EQ(Field(), "");
    Form.reset();
    EXPECT_EQ(StoredSetting("Port"), 0u);
    // Auto blanks the field but not the remembered address, so 0x278 from choice 3 is still what
    // gets saved.
    EXPECT_EQ(StoredSetting("ManualPort"), 0x278u);
}

TEST_F(Step4Test, TransportRadios) {
    MakeForm();
    // (A radio takes mouse clicks on its mark and caption only.)
    Form->Usb_communication->click();
    // CommType is 0 for LPT and 1 for USB, and follows the click at once, before any connection is
    // made.
    EXPECT_EQ(CommType, 1);
    EXPECT_FALSE(Form->lpt_communication->isChecked());
    EXPECT_FALSE(Form->cbPortSel->isEnabled());
    EXPECT_FALSE(Form->edtVelkPortAddress->isEnabled());
    // Back to LPT: the field is usable although Auto ignores it.
    Form->lpt_communication->click();
    EXPECT_EQ(CommType, 0);
    EXPECT_FALSE(Form->Usb_communication->isChecked());
    EXPECT_TRUE(Form->cbPortSel->isEnabled());
    EXPECT_TRUE(Form->edtVelkPortAddress->isEnabled());
    EXPECT_EQ(Form->cbPortSel->ItemIndex(), 0);
}

// A radio's click handler runs only when the click checks it: clicking the
// radio that is already checked changes nothing.
TEST_F(Step4Test, AClickOnTheCheckedRadioChangesNothing) {
    struct Case {
        const char* Name;
        std::optional<uint32_t> Port;
        bool FieldEnabled;
    };
    // The cases differ in whether the field starts enabled. In Auto and LPT2 it starts disabled,
    // so a handler that ran on the repeated click would give itself away by enabling it, as the
    // real change back to LPT does further down.
    const Case Cases[] = {{"Auto", 0, false}, {"LPT2", 3, false}, {"Manual", 1, true}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        Store(C.Port, std::nullopt);
        MakeForm();
        // Taken before the click, so the comparison covers all eight controls and not just the
        // address field.
        const auto Before = Enabled();
        wiztest::Click(Form->lpt_communication);
        EXPECT_TRUE(Form->lpt_communication->isChecked());
        EXPECT_EQ(Form->edtVelkPortAddress->isEnabled(), C.FieldEnabled);
        EXPECT_EQ(Enabled(), Before);
        EXPECT_EQ(CommType, 0);

        wiztest::Click(Form->Usb_communication);
        EXPECT_EQ(CommType, 1);
        wiztest::Click(Form->Usb_communication);
        EXPECT_EQ(CommType, 1);
        EXPECT_FALSE(Form->cbPortSel->isEnabled());
        EXPECT_FALSE(Form->edtVelkPortAddress->isEnabled());
        // Back to LPT: the field is usable whatever the choice shows.
        wiztest::Click(Form->lpt_communication);
        EXPECT_EQ(CommType, 0);
        EXPECT_TRUE(Form->edtVelkPortAddress->isEnabled());
        // Writes this case's choice now, before the next turn stores its own port and builds a new
        // form.
        Form.reset();
    }
}

TEST_F(Step4Test, ASettingsKeyThatCannotBeWrittenIsLeftAlone) {
    // The registry path now names an ordinary file where a folder is needed, so no key can be read
    // or created below it.
    const std::string Plain = Registry.Write("plain", "x");
    setenv("NVUPDATER_REGISTRY", Plain.c_str(), 1);
    MakeForm();
    Pick(2);
    // The save at destruction fails here. It must do so without a message box and without changing
    // the file's single character.
    Form.reset();
    EXPECT_TRUE(wiztest::Boxes().empty());
    std::ifstream In(Plain);
    std::stringstream S;
    S << In.rdbuf();
    EXPECT_EQ(S.str(), "x");
}

TEST_F(Step4Test, TheWindowsKeysAreTranslated) {
    MakeForm();
    const TFormList Forms = {Form.get()};
    Translator = std::make_unique<TFormTranslator>(&Forms);
    FormTranslator()->TranslateAll();
    EXPECT_EQ(Form->Hint(), T("lbl_VelkConn"));
    EXPECT_EQ(Form->Label3->Caption(), T("lbl_VelkStatus"));
    EXPECT_EQ(Form->btnConnectVelk->Caption2, T("lbl_VelkConnect"));
    EXPECT_EQ(Form->gbVelkPort->Caption(), T("lbl_nv_portselect"));
    EXPECT_EQ(Form->lblVelkPort->Caption(), T("lbl_VelkPort"));
    EXPECT_EQ(Form->lblPortAddress->Caption(), T("lbl_PortAddress"));
    EXPECT_EQ(Form->leFirmwareVersion->EditLabel()->Caption(), T("lbl_FirmwareVers"));
    EXPECT_EQ(Form->leVelkSerial->EditLabel()->Caption(), T("lbl_VelkSerial"));
    EXPECT_EQ(Form->btnCancel->Caption2, T("lbl_Cancel"));
    // The fixed texts stay.
    EXPECT_EQ(Form->lpt_communication->text(), "LPT");
    EXPECT_EQ(Form->cbPortSel->itemText(1), "Manual");
    Translator.reset();
}

// ---- The address field's check ----

TEST_F(Step4Test, TypedAddressesAreChecked) {
    Store(1, 0x378);
    MakeForm();
    ASSERT_EQ(Field(), "378");
    QLineEdit* E = Form->edtVelkPortAddress;
    E->setFocus();
    // Puts the caret behind the last digit without selecting, so the typed keys extend 378 and do
    // not replace it.
    E->end(false);

    QTest::keyClicks(E, "1");
    EXPECT_EQ(Field(), "3781");
    EXPECT_TRUE(wiztest::Boxes().empty());
    // The fifth digit would make 0x37812, above the 16-bit limit of 0xFFFF. The box quotes the
    // refused text, and the field goes back to the last accepted one, which FLastPortText holds.
    QTest::keyClicks(E, "2");
    ASSERT_EQ(wiztest::Boxes().size(), 1u);
    EXPECT_EQ(wiztest::Boxes()[0].Text, Format(T("err_ExceedsMax"), {"37812"}));
    EXPECT_EQ(wiztest::Boxes()[0].Flags, MB_OK | MB_ICONERROR);
    EXPECT_EQ(Field(), "3781");
    EXPECT_EQ(Form->FLastPortText, "3781");

    // Emptying the field is no error.
    for (int I = 0; I < 4; ++I)
        QTest::keyClick(E, Qt::Key_Backspace);
    EXPECT_EQ(Field(), "");
    EXPECT_EQ(wiztest::Boxes().size(), 1u);

    QTest::keyClicks(E, "12G");
    ASSERT_EQ(wiztest::Boxes().size(), 2u);
    // The check runs at each key, so 1 and 12 were accepted before G was refused; the box names
    // the whole text while the field falls back to 12.
    EXPECT_EQ(wiztest::Boxes()[1].Text, Format(T("err_NotHex"), {"12G"}));
    EXPECT_EQ(Field(), "12");
    QTest::keyClicks(E, "aF");
    EXPECT_EQ(Field(), "12aF");
    EXPECT_EQ(wiztest::Boxes().size(), 2u);

    // The check does not touch the address; a choice change reads it.
    EXPECT_EQ(Form->FManualPort, 0x378);
    // Picks the choice that is already set: the handler reads 12aF from the field, takes it as the
    // manual port and writes it back in capitals.
    Pick(1);
    EXPECT_EQ(Field(), "12AF");
    Form.reset();
    EXPECT_EQ(StoredSetting("ManualPort"), 0x12AFu);
}

// ---- The connection, against the simulators ----

namespace {

class Step4DeviceTest : public Step4Test {
protected:
    // The listener is removed first because it writes into this fixture's Events. The form is
    // destroyed while the engine still exists, and the engine before the world whose server it
    // talks to. World is null when a test returned before StartWorld, and then Server must not be
    // used. Problems are read before World.reset(), which ends the server.
    void TearDown() override {
        velktest::SetDeviceCallListener(nullptr);
        Form.reset();
        UpdateEngine.reset();
        if (World) {
            EXPECT_TRUE(Server->AllProblems().empty())
                << ::testing::PrintToString(Server->AllProblems());
            World.reset();
        }
        Step4Test::TearDown();
    }

    // The engine as step 3 leaves it: a session with the server and its
    // next action. The engine's waits are only recorded, with the status
    // line's text at that moment.
    void StartWorld() {
        // Stops before any device call if the loaded library is not the simulator. As an ASSERT in
        // a helper, it ends StartWorld only.
        ASSERT_EQ(velktest::LoadedVelkLibFolder(), velktest::SimulatorFolder());
        nvtest::TWorldSetup Setup;
        Setup.Pcscd = false;
        Setup.ExpectedPersonalizer = 0x4711;
        World = std::make_unique<nvtest::TTestWorld>(Setup);
        Server = &World->Server();
        SetProgramArguments({});
        auto E = std::make_unique<TTestEngine>();
        // UpdateEngine takes ownership in the next line; the raw pointer stays for access to the
        // test class and is valid until TearDown resets UpdateEngine.
        Engine = E.get();
        UpdateEngine = std::move(E);
        Engine->SetClientType("Norva");

        TVSFixedFileInfo Info;
        ASSERT_TRUE(GetOwnVersionInfo(Info));
        std::string Packet;
        Engine->BuildPrerequisitesPacket(0x0100, "Norva applet", 0x12345678, 0x4321, 0x0315, Info,
                                         Packet);
        std::unique_ptr<TNorvaServerResponse> Response;
        std::string Msg;
        // A real exchange with the server simulator, since the window's later report needs a
        // session the server knows. The reply supplies both the next operation and the session ID.
        ASSERT_TRUE(Engine->Exchange(Packet, Response, Msg)) << Msg;
        Engine->ParseNextAction(*Response, Engine->NextOperation);
        Engine->SessionID = static_cast<uint32_t>(
            std::stoul(Response->Data.SelectSingleNode("./Session/@ID").Text()));
        Engine->CardSerial = 0x12345678;
        // Drops the request made above, so that a later count of 1 means exactly one request sent
        // by the window.
        Server->ClearLog();

        // Stands in for real waiting, so the tests run without delay. The entry is recorded before
        // OnSleep runs, so a test's action cannot change the text noted for that wait.
        Engine->Hooks.Sleep = [this](uint32_t Ms) {
            Events.push_back("sleep " + std::to_string(Ms) + ": " +
                             (Form ? Form->StatusLine->SimpleText() : std::string()));
            if (OnSleep)
                OnSleep();
        };
        Engine->Hooks.ProcessMessages = [this] { Events.push_back("messages"); };
        velktest::SetDeviceCallListener([this](const std::string& C) { Events.push_back(C); });
    }

    // The status texts the engine's waits saw, without repeats.
    TEvents StatusesSeen() const {
        TEvents R;
        for (const std::string& E : Events) {
            if (E.rfind("sleep ", 0) != 0)
                continue;
            // Cuts at the first ": ", which follows the milliseconds, so a status with a colon of
            // its own stays whole. For "sleep 50: Port: 1" the result is "Port: 1".
            const std::string S = E.substr(E.find(": ") + 2);
            // Only neighbouring repeats are merged: the statuses A, A, B, A give A, B, A.
            if (R.empty() || R.back() != S)
                R.push_back(S);
        }
        return R;
    }
    // Keeps repeats, because the number of opens is part of what the tests check. The figure after
    // the equals sign is the call's result.
    TEvents Opened() const {
        TEvents R;
        for (const std::string& E : Events)
            if (E.rfind("lpt_open", 0) == 0)
                R.push_back(E);
        return R;
    }

    // Shows the window; Script runs in it and ends it.
    int32_t Show(const std::function<void()>& Script) {
        // A script that closes the window itself, say by Next, keeps its own result; otherwise the
        // window ends with mrNone. A failed ASSERT inside Script returns from Script alone, so the
        // window is still closed.
        return wiztest::RunModal(Form.get(), [&] {
            Script();
            if (Form->isVisible())
                Form->done(mrNone);
        });
    }

    std::unique_ptr<nvtest::TTestWorld> World;
    // Belongs to World, and is null until StartWorld has run.
    TUpdateServerSim* Server = nullptr;
    TTestEngine* Engine = nullptr;
    // Waits, message pumping and device calls in the order they happened.
    TEvents Events;
    std::function<void()> OnSleep;
};

} // namespace

TEST_F(Step4DeviceTest, AutoSearchesThePortsInTurn) {
    // The simulator reads its scenario when it is loaded, so the case needs a process started with
    // that scenario. On true there is nothing left to do in this one.
    if (velktest::RunWithDevice("lpt.base = 0x3BC\n"))
        return;
    StartWorld();
    MakeForm();
    const int32_t Result = Show([&] {
        wiztest::Click(Form->btnConnectVelk);
        // The last text takes the port in decimal: 956 is 0x3BC, the port where the search ended.
        EXPECT_EQ(
            StatusesSeen(),
            (TEvents{Format(T("msg_CheckingPort"), {0x378}), Format(T("msg_CheckingPort"), {0x278}),
                     Format(T("msg_CheckingPort"), {0x3BC}), Format(T("msg_VelkSearch"), {956})}));
        // Opening succeeds at ports without a device too, so a result of 1 does not mean that one
        // was found. 0x3BC appears twice: once for the probe that finds the device and once for
        // the connection itself.
        EXPECT_EQ(Opened(), (TEvents{"lpt_open 0x378 \"\" = 1", "lpt_open 0x278 \"\" = 1",
                                     "lpt_open 0x3BC \"\" = 1", "lpt_open 0x3BC \"\" = 1"}));
        // The transport has to be chosen before the first port is opened.
        EXPECT_EQ(Events.front(), "set_communication_type 0 = 0");

        // Connected: the device's fields, the server's texts, Next and Cancel.
        EXPECT_EQ(Form->leVelkSerial->Text(), "12648430");
        EXPECT_EQ(Form->leFirmwareVersion->Text(), "0.07");
        EXPECT_EQ(Form->StatusLine->SimpleText(), "Success: The device is ready.");
        EXPECT_EQ(Form->Label1->Caption(), "The device is ready.");
        // Details of a success are shown as the server sent them; those of a failure get a time
        // stamp.
        EXPECT_EQ(MemoText(Form->memDetails), "Device 12648430 accepted");
        EXPECT_TRUE(Form->imgSuccess->isVisibleTo(Form.get()));
        EXPECT_FALSE(Form->imgFailure->isVisibleTo(Form.get()));
        EXPECT_EQ(Enabled(), (TEvents{"Next", "Cancel"}));
        // The window has taken its progress callback off the engine, which lives on after the
        // window.
        EXPECT_FALSE(Engine->OnProgress);
        EXPECT_EQ(Server->Requests().size(), 1u);

        // Leaving by Next empties the result display.
        wiztest::Click(Form->btnNext);
    });
    EXPECT_EQ(Result, mrOk);
    EXPECT_EQ(Form->leVelkSerial->Text(), "");
    EXPECT_EQ(Form->leFirmwareVersion->Text(), "");
    EXPECT_EQ(Form->Label1->Caption(), "");
    EXPECT_TRUE(Form->memDetails->Lines().empty());
    EXPECT_FALSE(Form->imgSuccess->isVisibleTo(Form.get()));
}

TEST_F(Step4DeviceTest, ManualProbesOnlyTheTypedAddress) {
    if (velktest::RunWithDevice("lpt.base = 0x2BC\n"))
        return;
    StartWorld();
    MakeForm();
    Show([&] {
        Pick(1);
        QLineEdit* E = Form->edtVelkPortAddress;
        // Selects the 378 that Manual filled in, so that typing replaces it.
        E->selectAll();
        QTest::keyClicks(E, "2bc");
        ASSERT_EQ(Field(), "2bc");
        wiztest::Click(Form->btnConnectVelk);
        // The same pair as in the automatic search, one probe and one connection, but with no
        // other port tried.
        EXPECT_EQ(Opened(), (TEvents{"lpt_open 0x2BC \"\" = 1", "lpt_open 0x2BC \"\" = 1"}));
        EXPECT_EQ(StatusesSeen(),
                  (TEvents{T("msg_VelkConnect"), Format(T("msg_VelkSearch"), {0x2BC})}));
        EXPECT_EQ(Form->StatusLine->SimpleText(), "Success: The device is ready.");
    });
    Form.reset();
    EXPECT_EQ(StoredSetting("Port"), 1u);
    EXPECT_EQ(StoredSetting("ManualPort"), 0x2BCu);
}

TEST_F(Step4DeviceTest, StoredPortOutsideTheListProbesTheAddressOnce) {
    if (velktest::RunWithDevice("lpt.base = none\n"))
        return;
    // Port 9 selects nothing in the list, yet the stored address is still read and becomes the one
    // address probed.
    Store(9, 0x278);
    StartWorld();
    MakeForm();
    Show([&] {
        wiztest::Click(Form->btnConnectVelk);
        EXPECT_EQ(Opened(), (TEvents{"lpt_open 0x278 \"\" = 1"}));
        EXPECT_EQ(StatusesSeen(), (TEvents{T("msg_VelkConnect")}));
        // Address stays off: after a failure it is enabled for the Manual choice, and here none is
        // chosen.
        EXPECT_EQ(Enabled(), (TEvents{"Prev", "Cancel", "Connect", "PortSel"}));
    });
    Form.reset();
    EXPECT_EQ(StoredSetting("Port"), 0xFFFFFFFFu);
    EXPECT_EQ(StoredSetting("ManualPort"), 0x278u);
}

TEST_F(Step4DeviceTest, NotFoundLeavesThePortChoiceButNotTheTransport) {
    if (velktest::RunWithDevice("lpt.base = none\n"))
        return;
    StartWorld();
    MakeForm();
    Show([&] {
        wiztest::Click(Form->btnConnectVelk);
        // One open per port; without a device there is no further open for a connection.
        EXPECT_EQ(Opened().size(), 3u);
        EXPECT_EQ(Form->StatusLine->SimpleText(), "Failure: " + T("err_VelkNotFound"));
        EXPECT_EQ(Form->Label1->Caption(), T("err_VelkNotFound"));
        EXPECT_TRUE(IsStamped(MemoText(Form->memDetails), T("msg_EnsureVelkConnected")))
            << MemoText(Form->memDetails);
        EXPECT_TRUE(Form->imgFailure->isVisibleTo(Form.get()));
        // The user may retry with another port, but LPT and USB stay disabled after the attempt.
        EXPECT_EQ(Enabled(), (TEvents{"Prev", "Cancel", "Connect", "PortSel"}));
        // The server hears of a device only after one has been read.
        EXPECT_TRUE(Server->Requests().empty());

        // The port choice still works; the field follows it.
        Pick(1);
        EXPECT_TRUE(Form->edtVelkPortAddress->isEnabled());
        // A second press clears the result display first.
        Events.clear();
        wiztest::Click(Form->btnConnectVelk);
        EXPECT_EQ(Opened(), (TEvents{"lpt_open 0x378 \"\" = 1"}));
        EXPECT_EQ(Enabled(), (TEvents{"Prev", "Cancel", "Connect", "PortSel", "Address"}));
        // One line and not two: the second failure's details replace the first's.
        EXPECT_EQ(Form->memDetails->Lines().size(), 1u);
    });
}

TEST_F(Step4DeviceTest, UsbReadsPortZeroWithoutASearch) {
    // The third version number, 0x105, is the one that shows up as firmware 1.05.
    if (velktest::RunWithDevice("lpt.base = none\nusb.device = 1\nusb.serial = 305419896\n"
                                "usb.version = 0x10, 0xC3, 0x105, 0, 0xFF\n"))
        return;
    StartWorld();
    MakeForm();
    Show([&] {
        Form->Usb_communication->click();
        wiztest::Click(Form->btnConnectVelk);
        EXPECT_EQ(Events.front(), "set_communication_type 1 = 1");
        // USB uses port 0 and a single open, with no probe before it.
        EXPECT_EQ(Opened(), (TEvents{"lpt_open 0x0 \"\" = 1"}));
        EXPECT_EQ(StatusesSeen(), (TEvents{T("msg_Usb_connecting")}));
        EXPECT_EQ(Form->leVelkSerial->Text(), "305419896");
        EXPECT_EQ(Form->leFirmwareVersion->Text(), "1.05");
        EXPECT_EQ(Form->StatusLine->SimpleText(), "Success: The device is ready.");
        EXPECT_EQ(Enabled(), (TEvents{"Next", "Cancel"}));
    });
}

TEST_F(Step4DeviceTest, UsbWithoutADeviceFails) {
    if (velktest::RunWithDevice("lpt.base = none\n"))
        return;
    StartWorld();
    MakeForm();
    Show([&] {
        Form->Usb_communication->click();
        wiztest::Click(Form->btnConnectVelk);
        EXPECT_EQ(Opened(), (TEvents{"lpt_open 0x0 \"\" = 0"}));
        // This failure carries no message, so only the prefix is left; the memo line likewise
        // holds just its time stamp.
        EXPECT_EQ(Form->StatusLine->SimpleText(), "Failure: ");
        EXPECT_EQ(Form->Label1->Caption(), "");
        EXPECT_TRUE(IsStamped(MemoText(Form->memDetails), "")) << MemoText(Form->memDetails);
        EXPECT_TRUE(Form->imgFailure->isVisibleTo(Form.get()));
        // Unlike an LPT search that finds nothing, a failed USB connection offers no second try in
        // this window.
        EXPECT_EQ(Enabled(), (TEvents{"Cancel"}));
        EXPECT_TRUE(Server->Requests().empty());
    });
}

TEST_F(Step4DeviceTest, ARefusedReportShowsTheServersTexts) {
    if (velktest::RunWithDevice(""))
        return;
    StartWorld();
    // Queued in place of the simulator's own answer to the device report. The window treats this
    // 202 reply as a refusal and shows its message and details.
    TSimReply Refuse;
    Refuse.Command = "cmdCheckVelkInfo";
    Refuse.HttpStatus = 202;
    Refuse.StatusMessage = "This device is not registered.";
    Refuse.Details = "Device 12648430\nnot on the list";
    Server->AddReply(Refuse);
    MakeForm();
    Show([&] {
        wiztest::Click(Form->btnConnectVelk);
        EXPECT_EQ(Form->StatusLine->SimpleText(), "Failure: This device is not registered.");
        EXPECT_EQ(Form->Label1->Caption(), "This device is not registered.");
        // The line feed in the details splits them into two memo lines, and only the first gets
        // the time stamp.
        ASSERT_EQ(Form->memDetails->Lines().size(), 2u);
        EXPECT_TRUE(IsStamped(Form->memDetails->Lines()[0], "Device 12648430"))
            << Form->memDetails->Lines()[0];
        EXPECT_EQ(Form->memDetails->Lines()[1], "not on the list");
        // The device was read before the report failed.
        EXPECT_EQ(Form->leVelkSerial->Text(), "12648430");
        EXPECT_EQ(Enabled(), (TEvents{"Cancel"}));
    });
    // The next showing empties the result display; the controls stay as they were.
    Show([&] {
        EXPECT_EQ(Form->leVelkSerial->Text(), "");
        EXPECT_EQ(Form->leFirmwareVersion->Text(), "");
        EXPECT_EQ(Form->Label1->Caption(), "");
        EXPECT_TRUE(Form->memDetails->Lines().empty());
        EXPECT_FALSE(Form->imgFailure->isVisibleTo(Form.get()));
        EXPECT_EQ(Enabled(), (TEvents{"Cancel"}));
    });
}

TEST_F(Step4DeviceTest, AnExceptionInTheReadOutLeavesOnlyCancel) {
    if (velktest::RunWithDevice("lpt.fault = stall_after_reset:30\n"))
        return;
    StartWorld();
    // A language file whose text does not take the serial number.
    std::vector<std::string> Lines = {"err_CantReadVelkVersion=No version for %s"};
    {
        std::ifstream In(wiztest::SourceLangDir() + "lngEnglish.ini");
        for (std::string L; std::getline(In, L);)
            if (!L.empty() && L[0] != ';' && L[0] != '[')
                Lines.push_back(L);
    }
    // The fixture's translator has to go before the test's own takes its place.
    Translator.reset();
    enginetest::TTestTranslator Texts(Lines);
    MakeForm();
    Show([&] {
        wiztest::Click(Form->btnConnectVelk);
        ASSERT_EQ(wiztest::Boxes().size(), 1u);
        EXPECT_NE(wiztest::Boxes()[0].Text.find("No version for %s"), std::string::npos)
            << wiztest::Boxes()[0].Text;
        // The callback must come off on the exception's path as well, not just after a normal
        // result.
        EXPECT_FALSE(Engine->OnProgress);
        EXPECT_EQ(Enabled(), (TEvents{"Cancel"}));
        // No result is shown.
        EXPECT_EQ(Form->StatusLine->SimpleText(), Format(T("msg_VelkSearch"), {0x378}));
        EXPECT_EQ(Form->Label1->Caption(), "");
        EXPECT_FALSE(Form->imgFailure->isVisibleTo(Form.get()));
    });
    // Texts is local and ends with this body, so the form is destroyed while its translator still
    // exists.
    Form.reset();
}

TEST_F(Step4DeviceTest, TheCloseBoxDuringTheWorkWaitsForItsEnd) {
    if (velktest::RunWithDevice("lpt.base = none\n"))
        return;
    StartWorld();
    MakeForm();
    bool Asked = false;
    std::vector<bool> ShownAtSleep;
    OnSleep = [&] {
        // Asks once, at the first wait. Later waits only record whether the window is still shown.
        if (!Asked) {
            Asked = true;
            Form->close();
        }
        ShownAtSleep.push_back(Form->isVisible());
    };
    wiztest::AnswerConfirm(true);
    // Runs without Show, whose closing call could end the window with mrNone; here the postponed
    // close request must produce the result.
    const int32_t Result =
        wiztest::RunModal(Form.get(), [&] { wiztest::Click(Form->btnConnectVelk); });
    EXPECT_EQ(Result, mrCancel);
    // All three probes ran with the window shown; the question came after.
    EXPECT_EQ(ShownAtSleep, std::vector<bool>(6, true));
    EXPECT_EQ(Form->StatusLine->SimpleText(), "Failure: " + T("err_VelkNotFound"));
}

TEST_F(Step4DeviceTest, ASecondClickDuringTheConnectionSendsNoSecondReport) {
    if (velktest::RunWithDevice("lpt.base = 0x378\n"))
        return;
    StartWorld();
    MakeForm();
    Show([&] {
        // The queued click arrives while the first connection runs the
        // pending events, before the button is disabled.
        QTimer::singleShot(0, Form.get(), [&] { Form->btnConnectVelk->click(); });
        wiztest::Click(Form->btnConnectVelk);
        EXPECT_EQ(Form->StatusLine->SimpleText(), "Success: The device is ready.");
        EXPECT_EQ(Server->Requests().size(), 1u);
        // One probe and one connection, the trace of a single run; a second run would have added
        // opens of its own.
        EXPECT_EQ(Opened(), (TEvents{"lpt_open 0x378 \"\" = 1", "lpt_open 0x378 \"\" = 1"}));
    });
}
