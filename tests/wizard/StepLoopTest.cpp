// The step loop over test windows: where Next, Back and Cancel lead, and
// the position carried from one window to the next.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "DlgConfirm.h"
#include "FrameTestForms.h"
#include "MainBlock.h"
#include "SysUtils.h"
#include "WizardTestSupport.h"

using namespace wiztest;

namespace {

class StepLoopTest : public testing::Test {
protected:
    void SetUp() override {
        Boxes().clear();
        Steps.clear();
        Script.clear();
        Visited.clear();
        List = std::make_unique<TStepFormList>();
        for (int Step = 1; Step <= 6; ++Step) {
            auto* Form = new TTestStep(Step);
            Form->AskOnCancel = Step != 6;
            Form->OnActivate = [this](TTestStep& F) {
                Visited.push_back(F.Step());
                if (Script.empty()) {
                    ADD_FAILURE() << "no action for step " << F.Step();
                    F.AskOnCancel = false;
                    F.SetModalResult(mrCancel);
                    return;
                }
                auto Action = Script.front();
                Script.erase(Script.begin());
                Action(F);
            };
            Steps.push_back(Form);
            List->Add(Form);
        }
        Dialog = new TfrmConfirmExit();
        List->Add(Dialog);
        frmConfirmExit = Dialog;
    }
    void TearDown() override {
        List.reset();
        frmConfirmExit = nullptr;
    }

    using TAction = std::function<void(TTestStep&)>;
    static TAction Next() {
        return [](TTestStep& F) { Click(F.btnNext); };
    }
    static TAction Back() {
        return [](TTestStep& F) { Click(F.btnPrev); };
    }
    static TAction Finish() {
        return [](TTestStep& F) { Click(F.btnCancel); };
    }
    static TAction Cancel(bool Confirm) {
        return [Confirm](TTestStep& F) {
            AnswerConfirm(Confirm);
            Click(F.btnCancel);
        };
    }

    std::unique_ptr<TStepFormList> List;
    std::vector<TTestStep*> Steps;
    TfrmConfirmExit* Dialog = nullptr;
    std::vector<TAction> Script;
    std::vector<int> Visited;
};

} // namespace

TEST_F(StepLoopTest, NextFollowsTheTagSetOnStep3) {
    for (int Target : {6, 2, 4}) {
        SCOPED_TRACE(Target);
        Visited.clear();
        Steps[2]->Tag = Target;
        Script = {Next(), Next(), Next(), Target == 6 ? Finish() : Cancel(true)};
        RunStepLoop(*List);
        EXPECT_EQ(Visited, (std::vector<int>{1, 2, 3, Target}));
    }
}

TEST_F(StepLoopTest, FullCourseAndBackByIndex) {
    Steps[2]->Tag = 4; // a jump that lands on the next step anyway
    // Step 6's button ends the wizard without a question.
    Script = {Next(), Next(), Next(), Back(), Next(), Next(), Next(), Finish()};
    RunStepLoop(*List);
    EXPECT_EQ(Visited, (std::vector<int>{1, 2, 3, 4, 3, 4, 5, 6}));
    EXPECT_EQ(Dialog->ActivationCount(), 0);
}

TEST_F(StepLoopTest, BackGoesToThePreviousIndexNotThePreviousWindow) {
    Steps[1]->Tag = 5; // 2 jumps to 5; Back from 5 shows 4, not 2
    Script = {Next(), Next(), Back(), Cancel(true)};
    RunStepLoop(*List);
    EXPECT_EQ(Visited, (std::vector<int>{1, 2, 5, 4}));
}

TEST_F(StepLoopTest, CancelAnsweredNoStaysAndYesEnds) {
    Script = {Next(), [](TTestStep& F) {
                  F.Label1->SetCaption("contents");
                  AnswerConfirm(false);
                  Click(F.btnCancel);
                  EXPECT_TRUE(F.isVisible());
                  EXPECT_EQ(F.Label1->Caption(), "contents");
                  AnswerConfirm(true);
                  Click(F.btnCancel);
              }};
    RunStepLoop(*List);
    EXPECT_EQ(Visited, (std::vector<int>{1, 2}));
    EXPECT_EQ(Dialog->ActivationCount(), 2);
    EXPECT_EQ(Steps[1]->ActivationCount(), 1);
}

TEST_F(StepLoopTest, CloseBoxAsksOnSteps1To5AndNotOn6) {
    for (int Step = 1; Step <= 5; ++Step) {
        SCOPED_TRACE(Step);
        Visited.clear();
        for (TTestStep* S : Steps)
            S->Tag = 0;
        Steps[0]->Tag = Step; // straight from step 1 to the step under test
        const int Before = Dialog->ActivationCount();
        Script.clear();
        if (Step != 1)
            Script.push_back(Next());
        Script.push_back([](TTestStep& F) {
            AnswerConfirm(false);
            F.close();
            EXPECT_TRUE(F.isVisible());
            AnswerConfirm(true);
            F.close();
        });
        RunStepLoop(*List);
        EXPECT_EQ(Visited.back(), Step);
        EXPECT_EQ(Dialog->ActivationCount() - Before, 2);
    }
    Visited.clear();
    Steps[0]->Tag = 6;
    const int Before = Dialog->ActivationCount();
    Script = {Next(), [](TTestStep& F) { F.close(); }};
    RunStepLoop(*List);
    EXPECT_EQ(Visited, (std::vector<int>{1, 6}));
    EXPECT_EQ(Dialog->ActivationCount(), Before);
}

TEST_F(StepLoopTest, PositionIsCarriedOverOnlyWhenLeftAndTopArePositive) {
    struct Case {
        QPoint ClosedAt;
        bool Carried;
    };
    const Case Cases[] = {
        {{120, 80}, true}, {{0, 80}, false}, {{120, 0}, false}, {{-5, 80}, false}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(testing::PrintToString(std::pair(C.ClosedAt.x(), C.ClosedAt.y())));
        SetUp(); // fresh windows: none has been placed before
        QPoint ShownAt;
        Script = {[&](TTestStep& F) {
                      F.MoveTo(C.ClosedAt.x(), C.ClosedAt.y());
                      Click(F.btnNext);
                  },
                  [&](TTestStep& F) {
                      ShownAt = QPoint(F.Left(), F.Top());
                      Click(F.btnCancel);
                  }};
        Steps[1]->AskOnCancel = false;
        RunStepLoop(*List);
        if (C.Carried)
            EXPECT_EQ(ShownAt, C.ClosedAt);
        else
            EXPECT_NE(ShownAt, C.ClosedAt);
        TearDown();
    }
    SetUp();
}

TEST_F(StepLoopTest, ATagOutsideTheStepsIsRefused) {
    Steps[0]->Tag = 9;
    Script = {Next()};
    EXPECT_THROW(RunStepLoop(*List), Exception);
}

TEST(StepFormListTest, FreesLastToFirst) {
    std::vector<int> Freed;
    {
        TStepFormList List;
        for (int I = 0; I < 3; ++I) {
            auto* Form = new TTestStep(I + 1);
            QObject::connect(Form, &QObject::destroyed, [&Freed, I] { Freed.push_back(I); });
            List.Add(Form);
        }
        EXPECT_EQ(List.Count(), 3u);
    }
    EXPECT_EQ(Freed, (std::vector<int>{2, 1, 0}));
}
