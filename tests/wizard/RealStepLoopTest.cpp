// The step loop over the program's own windows, against a private pcscd
// with the virtual card, the update server simulator and the Velk device
// simulator (loaded in place of VelkLib): Back from step 4
// shows step 3 again, which checks the card again, and a window that closes
// with a result other than Next, Back and Cancel is shown again.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

#include "DlgConfirm.h"
#include "HeadlessSession.h"
#include "MainBlock.h"
#include "TestFiles.h"
#include "UpdateNVProcess.h"
#include "VelkTestSupport.h"
#include "WizardTestSupport.h"
#include "stepCheckCard_3.h"
#include "stepCheckVelk_4.h"
#include "stepConnectCard_2.h"
#include "stepSelectLang_1.h"

using wiztest::AnswerConfirm;
using wiztest::Click;

namespace {

// Runs the wizard; at each showing of a step, once its activation has run,
// the next action of that step's list is taken (after Ready, when given,
// holds); a step without actions left is cancelled. The engine's waits are
// not slept.
class TScript {
public:
    struct TTurn {
        std::function<bool()> Ready; // none: at once
        std::function<void(TStepForm&)> Act;
    };
    std::map<int, std::vector<TTurn>> Turns;

    const std::vector<int>& Shown() const { return FDriver.Shown; }

    void Run() {
        FDriver.OnEngine = [](TNorvaUpdate& Engine) { Engine.Hooks.Sleep = [](uint32_t) {}; };
        FDriver.OnTurn = [this](int Step, TStepForm& Form) {
            auto& List = Turns[Step];
            if (List.empty())
                return wiztest::CancelWhenEnabled(Step, Form);
            if (List.front().Ready && !List.front().Ready())
                return false;
            const auto Act = std::move(List.front().Act);
            List.erase(List.begin());
            Act(Form);
            return true;
        };
        FDriver.Run(RunWizard, 30000, [this] {
            ADD_FAILURE() << "the wizard still ran";
            Turns.clear();
        });
    }

private:
    wiztest::TStepDriver FDriver;
};

void Next(TStepForm& F) {
    Click(F.btnNext);
}

class RealStepLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("NVUPDATER_REGISTRY", Registry.Path().c_str(), 1);
        wiztest::Boxes().clear();
    }
    void TearDown() override {
        UpdateEngine.reset();
        unsetenv("NVUPDATER_REGISTRY");
    }

    static TSimScenario Server() {
        TSimScenario S;
        e2e::UseSessionKey(S);
        return S;
    }
    static size_t Reports(const TUpdateServerSim& Server) {
        size_t N = 0;
        for (const TSimCommand& C : Server.Commands())
            N += C.Command == "cmdCheckPrerequisites";
        return N;
    }

    TTempDir Registry;
};

} // namespace

// Back from step 4 shows step 3 again, and its check runs again: a second
// report reaches the server and the window shows the second run's result.
TEST_F(RealStepLoopTest, BackFromStep4ChecksTheCardAgainOnStep3) {
    if (velktest::RunWithDevice("lpt.base = none\n"))
        return;
    e2e::TSessionWorld World("preset norva\n", Server());
    TScript User;
    const auto Checked = [] { return FrmStepCheckCard->btnCancel->isEnabled(); };
    size_t ReportsOnFirstShowing = 0;
    User.Turns[1] = {{nullptr, Next}};
    User.Turns[2] = {{nullptr, Next}};
    User.Turns[3] = {{Checked,
                      [&](TStepForm& F) {
                          ReportsOnFirstShowing = Reports(World.Server());
                          EXPECT_TRUE(FrmStepCheckCard->imgSuccess->isVisible())
                              << FrmStepCheckCard->Label1->Caption();
                          FrmStepCheckCard->Label1->SetCaption("first run");
                          Next(F);
                      }},
                     {Checked, [&](TStepForm&) {
                          EXPECT_EQ(Reports(World.Server()), ReportsOnFirstShowing + 1);
                          EXPECT_NE(FrmStepCheckCard->Label1->Caption(), "first run");
                          EXPECT_TRUE(FrmStepCheckCard->imgSuccess->isVisible());
                          EXPECT_EQ(FrmStepCheckCard->leCardSerial->Text(), "305419896");
                          AnswerConfirm(true);
                          Click(FrmStepCheckCard->btnCancel);
                      }}};
    // No device on any port: Back is offered again.
    User.Turns[4] = {{nullptr, [](TStepForm& F) {
                          EXPECT_FALSE(F.btnPrev->isEnabled());
                          Click(FrmStepCheckVelk->btnConnectVelk);
                          EXPECT_TRUE(FrmStepCheckVelk->imgFailure->isVisible());
                          ASSERT_TRUE(F.btnPrev->isEnabled());
                          Click(F.btnPrev);
                      }}};
    User.Run();
    EXPECT_EQ(User.Shown(), (std::vector<int>{1, 2, 3, 4, 3}));
    EXPECT_EQ(ReportsOnFirstShowing, 1u);
    EXPECT_EQ(FrmStepCheckCard, nullptr);
}

// A window that closes with any other result is shown again, where it
// closed, with what it showed; Next then goes on as usual.
TEST_F(RealStepLoopTest, OtherResultsShowTheSameWindowAgain) {
    e2e::TSessionWorld World("preset norva\n", Server());
    TScript User;
    int32_t Left = 0, Top = 0;
    const auto Close = [&](int32_t Result) {
        return [&, Result](TStepForm& F) {
            F.MoveTo(120, 80);
            F.Label1->SetCaption("kept");
            F.SetModalResult(Result);
        };
    };
    User.Turns[2] = {
        {nullptr, Close(mrNo)}, {nullptr, Close(3)}, {nullptr, [&](TStepForm& F) {
                                                          Left = F.Left();
                                                          Top = F.Top();
                                                          EXPECT_EQ(F.Label1->Caption(), "kept");
                                                          EXPECT_EQ(F.ActivationCount(), 3);
                                                          Next(F);
                                                      }}};
    User.Turns[1] = {{nullptr, Next}};
    User.Turns[3] = {};
    User.Run();
    EXPECT_EQ(User.Shown(), (std::vector<int>{1, 2, 2, 2, 3}));
    EXPECT_EQ(Left, 120);
    EXPECT_EQ(Top, 80);
}
