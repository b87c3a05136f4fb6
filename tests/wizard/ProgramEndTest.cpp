// The program's end, run by the program's own main block against a private
// pcscd with the virtual card and the update server simulator: the engine
// keeps its card to the end of the run and lets go of it when the main block
// is left; an end signal leaves the step loop through that same end, with
// step 4's settings written, and the program's exit code names the signal.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "DlgConfirm.h"
#include "HeadlessSession.h"
#include "KtPCSC.h"
#include "MainBlock.h"
#include "Program.h"
#include "StepDriver.h"
#include "StoredSettings.h"
#include "UpdateNVProcess.h"
#include "WizardApplication.h"
#include "stepCheckCard_3.h"

namespace {

// The PC/SC result of an exclusive connection to Reader from a context of
// its own: a sharing violation while another holds the card.
int32_t ConnectAlone(const std::string& Reader) {
    TKtSCardContext Context = 0;
    int32_t R = KtSCardEstablishContext(cSCardScopeUser, Context);
    if (R != cSCardSuccess)
        return R;
    TKtSCardHandle Card = 0;
    uint32_t Protocol = 0;
    R = KtSCardConnect(Context, Reader, cSCardShareExclusive, cSCardProtocolT0, Card, Protocol);
    if (R == cSCardSuccess)
        KtSCardDisconnect(Card, cSCardLeaveCard);
    KtSCardReleaseContext(Context);
    return R;
}

void Press(QAbstractButton* Button) {
    Button->click();
}

// Then, once the next confirm-exit question shows.
void WhenAsked(std::function<void()> Then) {
    auto* Poll = new QTimer(qApp);
    Poll->setInterval(5);
    QObject::connect(Poll, &QTimer::timeout, [Poll, Then = std::move(Then)] {
        if (!frmConfirmExit || !frmConfirmExit->isVisible() ||
            frmConfirmExit->ActivationCount() == 0)
            return;
        Poll->stop();
        Poll->deleteLater();
        Then();
    });
    Poll->start();
}

// Yes to the next confirm-exit question, once it shows.
void AnswerYes(bool) {
    WhenAsked([] { Press(frmConfirmExit->btnYes); });
}

// The user of the program's run: starts as the program's QApplication is
// made and stops before it ends. A run that goes on past its bound ends the
// test program: no window may be left waiting.
wiztest::TStepDriver* User = nullptr;
constexpr int RunBoundMs = 30000;

void StopUser() {
    if (User)
        User->Stop();
}

void StartUser() {
    if (!User)
        return;
    User->Start(RunBoundMs, [] {
        std::fprintf(stderr, "the wizard still ran after %d ms\n", RunBoundMs);
        std::fflush(stderr);
        std::_Exit(1);
    });
    qAddPostRoutine(StopUser);
}

// One run of the program with the card in the reader.
class ProgramEndTest : public testing::Test {
protected:
    static void SetUpTestSuite() { qAddPreRoutine(StartUser); }

    void SetUp() override {
        Server = TSimScenario();
        e2e::UseSessionKey(Server);
        World = std::make_unique<e2e::TSessionWorld>("preset norva\n", Server);
        World->UseRegistry();
        Reader = World->Sandbox().ReaderName(0);
        Driver = std::make_unique<wiztest::TStepDriver>();
        Checked = HeldAtTheEnd = false;
        Driver->OnEngine = [this](TNorvaUpdate& Engine) {
            Engine.Hooks.Sleep = [](uint32_t) {};
            // Step 3's window as it closes: the card check done.
            QObject::connect(FrmStepCheckCard, &QDialog::finished,
                             [this] { Checked = !FrmStepCheckCard->imgSuccess->isHidden(); });
            // The windows go last to first: the step-1 window is the last
            // to go before the main block's end.
            QObject::connect(wiztest::StepWindow(1), &QObject::destroyed,
                             [this] { HeldAtTheEnd = ConnectAlone(Reader) != cSCardSuccess; });
            if (AtEngine)
                AtEngine(Engine);
        };
        Application.MessageBoxHook = [this](const std::string& Text, const std::string&, int32_t) {
            Boxes.push_back(Text);
            return int32_t{1};
        };
        User = Driver.get();
    }
    void TearDown() override {
        User = nullptr;
        Application.MessageBoxHook = nullptr;
        Driver.reset();
        World.reset();
    }

    // Steps 1 and 2 by Next; on step 3, once the card check is over and
    // Cancel is enabled, AtCheck acts (true once it has).
    void OnCardChecked(std::function<bool(TStepForm&)> AtCheck) {
        Driver->OnTurn = [AtCheck](int Step, TStepForm& Form) {
            if (Step != 3) {
                Press(Form.btnNext);
                return true;
            }
            if (!Form.btnCancel->isEnabled())
                return false;
            return AtCheck(Form);
        };
    }

    int RunProgram() {
        std::vector<std::string> Args{"NVUpdater"};
        std::vector<char*> Argv = nvtest::CStrings(Args);
        int Argc = static_cast<int>(Args.size());
        return NVUpdaterMain(Argc, Argv.data());
    }

    void ExpectTheNormalEnd() {
        EXPECT_TRUE(Checked) << "the card check did not find the card";
        EXPECT_TRUE(HeldAtTheEnd) << "the engine held no card when the windows were gone";
        EXPECT_TRUE(UpdateEngine == nullptr) << "the update engine outlived the main block";
        EXPECT_EQ(ConnectAlone(Reader), cSCardSuccess) << "the card is still held";
        EXPECT_EQ(Translator, nullptr);
        EXPECT_EQ(StepForms, nullptr);
    }

    TSimScenario Server;
    std::unique_ptr<e2e::TSessionWorld> World;
    std::unique_ptr<wiztest::TStepDriver> Driver;
    std::string Reader;
    std::vector<std::string> Boxes;
    std::function<void(TNorvaUpdate&)> AtEngine;
    bool Checked = false;
    bool HeldAtTheEnd = false;
};

TEST_F(ProgramEndTest, ACardHeldAtTheEndIsLetGoWhenTheMainBlockEnds) {
    OnCardChecked(
        [](TStepForm& Form) { return wiztest::CancelWhenEnabled(3, Form, Press, AnswerYes); });
    EXPECT_EQ(RunProgram(), 0);
    ExpectTheNormalEnd();
    EXPECT_EQ(wiztest::StoredSetting("Port"), 0u) << "step 4's settings were not written";
    EXPECT_TRUE(Boxes.empty()) << Boxes.front();
}

// Each end signal: at rest on a step window, over the open confirm-exit
// question, and while the card check works (which goes on to its end, its
// window shown). No question is asked or left open, no box is shown.
TEST_F(ProgramEndTest, AnEndSignalEndsTheProgramThroughItsEnd) {
    enum TWhen { AtRest, WhileAsked, WhileChecking };
    const struct {
        int Signal;
        TWhen When;
    } Cases[] = {{SIGTERM, AtRest}, {SIGINT, WhileAsked}, {SIGHUP, WhileChecking}};
    for (const auto& C : Cases) {
        SCOPED_TRACE(std::string(strsignal(C.Signal)) + " " +
                     (C.When == AtRest       ? "at rest"
                      : C.When == WhileAsked ? "while asked"
                                             : "while checking"));
        if (&C != &Cases[0]) {
            TearDown();
            SetUp();
        }
        int Questions = 0;
        int ShownAfter = -1; // message points with the window shown, after the signal
        if (C.When == WhileChecking)
            AtEngine = [&](TNorvaUpdate& Engine) {
                Engine.Hooks.ProcessMessages = [&, Own = Engine.Hooks.ProcessMessages] {
                    if (FrmStepCheckCard->isVisible() && ShownAfter < 0) {
                        ShownAfter = 0;
                        std::raise(C.Signal);
                    } else if (ShownAfter >= 0 && FrmStepCheckCard->isVisible()) {
                        ++ShownAfter;
                    }
                    Own();
                };
            };
        else
            AtEngine = nullptr;
        OnCardChecked([&](TStepForm& Form) {
            if (C.When == WhileChecking) {
                ADD_FAILURE() << "the window stayed after the check";
                return true;
            }
            if (C.When == AtRest) {
                std::raise(C.Signal);
                return true;
            }
            WhenAsked([&C, &Questions] {
                Questions = frmConfirmExit->ActivationCount();
                std::raise(C.Signal);
            });
            Press(Form.btnCancel);
            return true;
        });
        EXPECT_EQ(RunProgram(), 128 + C.Signal);
        ExpectTheNormalEnd();
        EXPECT_EQ(wiztest::StoredSetting("Port"), 0u) << "step 4's settings were not written";
        EXPECT_TRUE(Boxes.empty()) << Boxes.front();
        EXPECT_EQ(Questions, C.When == WhileAsked ? 1 : 0);
        if (C.When == WhileChecking) {
            EXPECT_GT(ShownAfter, 0) << "the window went before the check was over";
        }
    }
    // The signals are the system's again once the program has ended.
    for (int Signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction Now {};
        sigaction(Signal, nullptr, &Now);
        EXPECT_EQ(Now.sa_handler, SIG_DFL) << strsignal(Signal);
    }
}

} // namespace
