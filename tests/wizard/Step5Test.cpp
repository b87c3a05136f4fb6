// Step 5 against the real engine: a private pcscd with the virtual card, the
// update server simulator and the Velk device simulator. Steps 3 and 4 are
// run headless first, so the engine holds the card, the session and the
// first authentication command when the window is shown. Each case runs in
// a process of its own (the device simulator reads its scenario at load).

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <memory>
#include <string>
#include <vector>

#include "CommonGUI.h"
#include "DlgConfirm.h"
#include "Format.h"
#include "HeadlessSession.h"
#include "VelkTestSupport.h"
#include "WizardTestSupport.h"
#include "stepUpdate_5.h"

namespace {

const char* const kDevice = "lpt.base = 0x3BC\nlpt.serial = 305419896\n";
const char* const kCard = "preset norva\n";

// A STORE DATA, which the card manager takes with 90 00 in a session.
TSimCardCmd StoreData(const std::string& Name, int I) {
    TSimCardCmd c;
    c.Name = Name;
    c.Optional = "false";
    c.Apdu = Format("80E2000001%.2X", {I});
    return c;
}

// The server's command sequence of three card commands, with Replies in
// place of its own answers.
TSimScenario ThreeCommands(std::vector<TSimReply> Replies = {}) {
    TSimScenario s;
    s.CardCmdSeq = {StoreData("DELETE", 1), StoreData("LOAD", 2), StoreData("INSTALL", 3)};
    s.Replies = std::move(Replies);
    return s;
}

// The program's engine is the headless session's for the window's lifetime.
class TBorrowedEngine {
public:
    explicit TBorrowedEngine(TNorvaUpdate& Engine) { UpdateEngine.reset(&Engine); }
    ~TBorrowedEngine() { (void)UpdateEngine.release(); }
    TBorrowedEngine(const TBorrowedEngine&) = delete;
    TBorrowedEngine& operator=(const TBorrowedEngine&) = delete;
};

// Records the gauge's value at each repaint (the window repaints at every
// progress event) and can make one close request from inside the update.
class TGaugeWatch : public QObject {
public:
    TGaugeWatch(TStepUpdateFrm& Form) : FForm(Form) { Form.pbUpdate->installEventFilter(this); }
    std::vector<int> Values;
    bool CloseDuringUpdate = false;
    bool Closed = false;

protected:
    bool eventFilter(QObject*, QEvent* E) override {
        if (E->type() == QEvent::Paint) {
            const int V = FForm.pbUpdate->Progress();
            if (Values.empty() || Values.back() != V)
                Values.push_back(V);
            if (CloseDuringUpdate && !Closed && V > 0 && !FForm.btnCancel->isEnabled()) {
                Closed = true;
                FForm.close(); // as the title bar's close box asks
            }
        }
        return false;
    }

private:
    TStepUpdateFrm& FForm;
};

// Counts confirm-exit questions and answers them No.
class TConfirmWatch : public QObject {
public:
    TConfirmWatch() { qApp->installEventFilter(this); }
    ~TConfirmWatch() override { qApp->removeEventFilter(this); }
    int Questions = 0;

protected:
    bool eventFilter(QObject* O, QEvent* E) override {
        if (E->type() == QEvent::Show)
            if (auto* D = dynamic_cast<TfrmConfirmExit*>(O)) {
                ++Questions;
                QTimer::singleShot(0, D, [D] { D->done(mrNo); });
            }
        return false;
    }
};

class Step5Test : public ::testing::Test {
protected:
    // Steps 3 and 4 of a session with Server; false (with a failure) when
    // they did not succeed.
    void StartSession(const TSimScenario& Server) {
        World = std::make_unique<e2e::TSessionWorld>(kCard, Server);
        Wizard = std::make_unique<e2e::THeadlessWizard>(false);
        const e2e::TStepResult card = Wizard->CheckCard();
        ASSERT_TRUE(card.Ok) << card.Msg << " / " << card.Details;
        const e2e::TStepResult device = Wizard->ConnectDevice(0);
        ASSERT_TRUE(device.Ok) << device.Msg << " / " << device.Details;
        Wizard->Events.clear();
        Wizard->WaitedMs = 0;
        Engine = std::make_unique<TBorrowedEngine>(Wizard->Engine());
        wiztest::Boxes().clear();
    }

    void TearDown() override {
        Engine.reset();
        Wizard.reset();
        World.reset();
    }

    // Shows the window once; Check runs after its update, then Cancel,
    // confirmed, closes it.
    void ShowStep(TStepUpdateFrm& Form, const std::function<void()>& Check) {
        const int32_t Result = wiztest::RunModal(&Form, [&] {
            Check();
            wiztest::AnswerConfirm(true);
            wiztest::Click(Form.btnCancel);
        });
        EXPECT_EQ(Result, mrCancel);
    }

    std::unique_ptr<e2e::TSessionWorld> World;
    std::unique_ptr<e2e::THeadlessWizard> Wizard;
    std::unique_ptr<TBorrowedEngine> Engine;
};

std::string Text(const TMemo& Memo) {
    return Memo.toPlainText().toStdString();
}

TEST_F(Step5Test, WindowAtCreation) {
    auto Form = std::make_unique<TStepUpdateFrm>();
    EXPECT_EQ(Form->Client()->size(), QSize(555, 341));
    EXPECT_EQ(Form->Hint(), "~lbl_ProcessingCard");
    EXPECT_EQ(Form->pbUpdate->Progress(), 0);
    EXPECT_EQ(Form->pbUpdate->geometry(), QRect(176, 128, 369, 33));
    EXPECT_EQ(Form->Label1->Caption(), "~lbl_processing");
    EXPECT_EQ(Form->lblProgress->Caption(), "~lbl_OperProgress");
    EXPECT_FALSE(Form->btnPrev->isEnabled());
    EXPECT_FALSE(Form->btnNext->isEnabled());
    EXPECT_TRUE(Form->btnCancel->isEnabled());
    EXPECT_TRUE(Form->imgSuccess->isHidden());
    EXPECT_TRUE(Form->imgFailure->isHidden());
    EXPECT_TRUE(Form->memDetails->isReadOnly());
    EXPECT_EQ(Form->memDetails->focusPolicy(), Qt::NoFocus);
}

// The gauge follows the engine's increments: five phases of the relay, the
// reply, 13 for each of three commands, the report and the final 100. A
// close-box click during the update is dropped without a question.
TEST_F(Step5Test, SuccessfulUpdateOfThreeCommands) {
    if (velktest::RunWithDevice(kDevice))
        return;
    StartSession(ThreeCommands());
    TStepUpdateFrm Form;
    TGaugeWatch Gauge(Form);
    Gauge.CloseDuringUpdate = true;
    TConfirmWatch Confirm;
    const std::string Done = "The card has been updated.";
    const int32_t Result = wiztest::RunModal(&Form, [&] {
        EXPECT_EQ(Confirm.Questions, 0);
        EXPECT_TRUE(Form.isVisible());
        EXPECT_EQ(Form.pbUpdate->Progress(), 100);
        EXPECT_EQ(Gauge.Values, (std::vector<int>{4, 8, 12, 16, 20, 24, 37, 50, 63, 67, 100}));
        EXPECT_EQ(Form.Label1->Caption(), Done);
        EXPECT_EQ(Form.StatusLine->SimpleText(), "Success: " + Done);
        EXPECT_EQ(Text(*Form.memDetails), "Last command INSTALL");
        EXPECT_TRUE(Form.imgSuccess->isVisible());
        EXPECT_TRUE(Form.imgFailure->isHidden());
        EXPECT_TRUE(Form.btnNext->isEnabled());
        EXPECT_TRUE(Form.btnCancel->isEnabled());
        EXPECT_FALSE(Form.btnPrev->isEnabled());
        EXPECT_FALSE(UpdateEngine->OnProgress);
        wiztest::Click(Form.btnNext);
    });
    EXPECT_TRUE(Gauge.Closed);
    EXPECT_EQ(Result, mrOk);
    EXPECT_EQ(Confirm.Questions, 0);
    // Next clears the result display; the gauge stays.
    EXPECT_EQ(Form.Label1->Caption(), "");
    EXPECT_EQ(Text(*Form.memDetails), "");
    EXPECT_TRUE(Form.imgSuccess->isHidden());
    EXPECT_EQ(Form.pbUpdate->Progress(), 100);
    EXPECT_TRUE(wiztest::Boxes().empty());
    EXPECT_TRUE(World->Server().AllProblems().empty())
        << ::testing::PrintToString(World->Server().AllProblems());
    // No real waits in the update step.
    EXPECT_EQ(Wizard->WaitedMs, 0u);
}

TEST_F(Step5Test, EmptyDetailsLeaveTheMemoEmpty) {
    if (velktest::RunWithDevice(kDevice))
        return;
    TSimReply r;
    r.Command = "cmdCardAppletUpdateRes";
    r.Omit = {"details"};
    StartSession(ThreeCommands({r}));
    TStepUpdateFrm Form;
    // Something left from before must go.
    Form.memDetails->SetLines({"old"});
    ShowStep(Form, [&] {
        EXPECT_TRUE(Form.imgSuccess->isVisible());
        EXPECT_EQ(Form.StatusLine->SimpleText(), "Success: The card has been updated.");
        // Step 5 always sets the memo: the empty details give one empty line.
        EXPECT_EQ(Form.memDetails->Lines(), std::vector<std::string>{""});
    });
}

// The card manager refuses its selection: only the first increment reached
// the gauge; the failure display with time-stamped details; only Cancel.
TEST_F(Step5Test, CardManagerSelectionFails) {
    if (velktest::RunWithDevice(kDevice))
        return;
    StartSession(ThreeCommands());
    // The same card again, now refusing the card manager (the card check
    // selected it too, so the rule applies only from here on).
    TNorvaUpdate& E = Wizard->Engine();
    E.Card.reset();
    World->Sandbox().InsertCard(0, std::string(kCard) + "on 00A4040007A000000003 reply 6A82\n");
    E.Card = E.Readers->Items(0).Connect(1);
    ASSERT_TRUE(E.Card);
    const size_t Requests = World->Server().Requests().size();

    TStepUpdateFrm Form;
    ShowStep(Form, [&] {
        const std::string Msg = Translate("err_CardCommErr");
        EXPECT_EQ(Form.pbUpdate->Progress(), 4);
        EXPECT_TRUE(Form.imgFailure->isVisible());
        EXPECT_TRUE(Form.imgSuccess->isHidden());
        EXPECT_EQ(Form.Label1->Caption(), Msg);
        EXPECT_EQ(Form.StatusLine->SimpleText(), "Failure: " + Msg);
        const std::string Details = Text(*Form.memDetails);
        const std::string Tail = " ] " + Format(Translate("err_CardErrorCode"), {27266});
        EXPECT_EQ(Details.rfind("[ ", 0), 0u) << Details;
        ASSERT_GT(Details.size(), Tail.size() + 2);
        EXPECT_EQ(Details.substr(Details.size() - Tail.size()), Tail);
        EXPECT_FALSE(Form.btnNext->isEnabled());
        EXPECT_FALSE(Form.btnPrev->isEnabled());
        EXPECT_TRUE(Form.btnCancel->isEnabled());

        // Cancel answered No: the window stays as it was, no new update.
        const int Activations = Form.ActivationCount();
        const size_t CardCommands = World->Sandbox().CardCommands(0).size();
        wiztest::AnswerConfirm(false);
        wiztest::Click(Form.btnCancel);
        EXPECT_TRUE(Form.isVisible());
        EXPECT_EQ(Form.ModalResult(), mrNone);
        EXPECT_EQ(Form.ActivationCount(), Activations);
        EXPECT_EQ(World->Sandbox().CardCommands(0).size(), CardCommands);
        EXPECT_TRUE(Form.imgFailure->isVisible());
        EXPECT_EQ(Text(*Form.memDetails), Details);
        EXPECT_EQ(Form.pbUpdate->Progress(), 4);
    });
    EXPECT_EQ(World->Server().Requests().size(), Requests);
    EXPECT_TRUE(wiztest::Boxes().empty());
}

// The server's second authentication command is no command: the engine's
// exception leaves the update; the gauge returns to 0, the error box shows
// it, and nothing of a result is shown.
TEST_F(Step5Test, ExceptionFromTheEngine) {
    if (velktest::RunWithDevice(kDevice))
        return;
    TSimReply r;
    r.Command = "cmdCardAuth";
    r.NorvaCommand = "805";
    StartSession(ThreeCommands({r}));
    TStepUpdateFrm Form;
    TGaugeWatch Gauge(Form);
    ShowStep(Form, [&] {
        ASSERT_EQ(wiztest::Boxes().size(), 1u);
        EXPECT_EQ(wiztest::Boxes()[0].Text, "invalid hex2bin string input: 805.");
        EXPECT_EQ(wiztest::Boxes()[0].Flags, MB_OK | MB_ICONERROR);
        EXPECT_EQ(Form.pbUpdate->Progress(), 0);
        EXPECT_EQ(Gauge.Values, (std::vector<int>{4, 8, 12, 16, 0}));
        EXPECT_TRUE(Form.imgSuccess->isHidden());
        EXPECT_TRUE(Form.imgFailure->isHidden());
        // The last progress text (before the card got the bad command)
        // stays; no result was shown.
        EXPECT_EQ(Form.Label1->Caption(), Translate("msg_CommCard"));
        EXPECT_EQ(Form.StatusLine->SimpleText(), Translate("msg_CommCard"));
        EXPECT_EQ(Text(*Form.memDetails), "");
        EXPECT_FALSE(Form.btnNext->isEnabled());
        EXPECT_FALSE(Form.btnPrev->isEnabled());
        EXPECT_TRUE(Form.btnCancel->isEnabled());
        EXPECT_FALSE(UpdateEngine->OnProgress);
    });
}

// Progress events straight into the window: clamped to 0..100, texts shown.
TEST_F(Step5Test, ProgressIsHeldWithinTheGauge) {
    TStepUpdateFrm Form;
    struct TCase {
        int32_t Code;
        int Expected;
    };
    for (const TCase& c : {TCase{60, 60}, TCase{60, 100}, TCase{-30, 70}, TCase{-200, 0},
                           TCase{INT32_MAX, 100}, TCase{INT32_MIN, 0}}) {
        Form.OnUpdateProgress(c.Code, "step " + std::to_string(c.Code));
        EXPECT_EQ(Form.pbUpdate->Progress(), c.Expected) << c.Code;
        EXPECT_EQ(Form.Label1->Caption(), "step " + std::to_string(c.Code));
        EXPECT_EQ(Form.StatusLine->SimpleText(), "step " + std::to_string(c.Code));
    }
}

} // namespace
