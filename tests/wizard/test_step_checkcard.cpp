// Step 3 against the real engine: a private pcscd with the virtual Norva
// card and the update server simulator. The engine's waits are recorded,
// not slept; its message points run the window's events.

#include <gtest/gtest.h>

#include <memory>

#include "CommonGUI.h"
#include "DlgConfirm.h"
#include "EngineTestSupport.h"
#include "HeadlessSession.h"
#include "UpdateNVProcess.h"
#include "WizardTestSupport.h"
#include "stepCheckCard_3.h"
#include "stepConnectCard_2.h"

namespace {

constexpr const char* kSerial = "305419896"; // the virtual card's CPLC serial 0x12345678

// What the window showed when the check had ended.
struct TView {
    bool Success = false;
    bool Failure = false;
    std::string Message;
    std::string Status;
    std::string Serial;
    std::vector<std::string> Memo;
    bool Next = false;
    bool Prev = false;
    bool Cancel = false;
};

class StepCheckCardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        World = new e2e::TSessionWorld("preset norva\n", TSimScenario());
        Step2 = new TFrmConnectCard();
        Step3 = new TFrmStepCheckCard();
    }
    static void TearDownTestSuite() {
        delete Step3;
        delete Step2;
        UpdateEngine.reset();
        delete World;
    }

    void SetUp() override {
        Server().SetScenario(Scenario());
        Server().ResetSession();
        Server().ClearLog();
        SetProgramArguments({"NVUpdater"});
        Step3->Tag = 0;
        SkipToFinish = false;
        FinishMessage.clear();
        wiztest::Boxes().clear();
        Slept.clear();
        UpdateEngine->Hooks.Sleep = [this](uint32_t Ms) {
            Slept.push_back(Ms);
            if (DuringCheck) {
                auto once = std::move(DuringCheck);
                DuringCheck = nullptr;
                once();
            }
        };
    }

    static TUpdateServerSim& Server() { return World->Server(); }

    static TSimScenario Scenario(std::vector<TSimReply> Replies = {}) {
        TSimScenario s;
        e2e::UseSessionKey(s);
        s.Replies = std::move(Replies);
        return s;
    }

    // A reply to the prerequisites report.
    static TSimReply Reply(const std::string& NextAction, const std::string& Details) {
        TSimReply r;
        r.Command = "cmdCheckPrerequisites";
        r.StatusMessage = "Card accepted";
        r.NextAction = NextAction;
        if (Details.empty())
            r.Omit = {"details"};
        else
            r.Details = Details;
        return r;
    }

    static TView Look() {
        TView v;
        v.Success = Step3->imgSuccess->isVisible();
        v.Failure = Step3->imgFailure->isVisible();
        v.Message = Step3->Label1->Caption();
        v.Status = Step3->StatusLine->SimpleText();
        v.Serial = Step3->leCardSerial->Text();
        v.Memo = Step3->memDetails->Lines();
        v.Next = Step3->btnNext->isEnabled();
        v.Prev = Step3->btnPrev->isEnabled();
        v.Cancel = Step3->btnCancel->isEnabled();
        return v;
    }

    // Shows the window (which runs the check), then leaves it by Back.
    TView Check() {
        TView v;
        EXPECT_EQ(wiztest::RunModal(Step3,
                                    [&] {
                                        v = Look();
                                        wiztest::Click(Step3->btnPrev);
                                    }),
                  mrYes);
        return v;
    }

    static e2e::TSessionWorld* World;
    static TFrmConnectCard* Step2;
    static TFrmStepCheckCard* Step3;
    std::vector<uint32_t> Slept;
    std::function<void()> DuringCheck;
};

e2e::TSessionWorld* StepCheckCardTest::World = nullptr;
TFrmConnectCard* StepCheckCardTest::Step2 = nullptr;
TFrmStepCheckCard* StepCheckCardTest::Step3 = nullptr;

} // namespace

TEST_F(StepCheckCardTest, ServerActionsSetTagAndFinishMessage) {
    const struct {
        const char* Name;
        std::string NextAction; // empty: the reply names no next action
        std::string Details;
        int32_t Tag;
        bool Skip;
        std::string Finish;
        std::vector<std::string> Memo;
    } runs[] = {
        {"update", "actUpdate", "Update ready", 4, false, "", {"Update ready"}},
        {"no action keeps the tag", "", "", 4, false, "", {}},
        {"finish",
         "actFinish",
         "Up to date.\r\nRemove the card.",
         6,
         true,
         "Up to date.\r\nRemove the card.",
         {"Up to date.", "Remove the card."}},
        {"update after finish", "actUpdate", "", 4, false, "Up to date.\r\nRemove the card.", {}},
        {"start", "actStart", "", 2, false, "Up to date.\r\nRemove the card.", {}},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.Name);
        TSimReply reply = Reply(r.NextAction, r.Details);
        if (r.NextAction.empty())
            reply.Omit.insert("nextAction");
        Server().SetScenario(Scenario({reply}));
        const TView v = Check();
        EXPECT_TRUE(v.Success);
        EXPECT_FALSE(v.Failure);
        EXPECT_EQ(v.Message, "Card accepted");
        EXPECT_EQ(v.Status, "Card accepted");
        EXPECT_EQ(v.Serial, kSerial);
        EXPECT_EQ(v.Memo, r.Memo);
        EXPECT_TRUE(v.Next && v.Prev && v.Cancel);
        EXPECT_EQ(Step3->Tag, r.Tag);
        EXPECT_EQ(SkipToFinish, r.Skip);
        EXPECT_EQ(FinishMessage, r.Finish);
        EXPECT_FALSE(UpdateEngine->OnProgress);
    }
    EXPECT_TRUE(Server().AllProblems().empty()) << ::testing::PrintToString(Server().AllProblems());
}

TEST_F(StepCheckCardTest, NextLeavesAndClearsTheResults) {
    Server().SetScenario(Scenario({Reply("actUpdate", "Update ready")}));
    EXPECT_EQ(wiztest::RunModal(Step3,
                                [&] {
                                    EXPECT_EQ(Step3->leCardSerial->Text(), kSerial);
                                    wiztest::Click(Step3->btnNext);
                                }),
              mrOk);
    const TView v = Look();
    EXPECT_FALSE(v.Success || v.Failure);
    EXPECT_EQ(v.Message, "");
    EXPECT_EQ(v.Serial, "");
    EXPECT_EQ(v.Memo, std::vector<std::string>{});
    EXPECT_EQ(Step3->Tag, 4);
}

TEST_F(StepCheckCardTest, UnreachableServerShowsTheStampedReason) {
    SetProgramArguments({"NVUpdater", "--velksrvredirect",
                         "127.0.0.1:" + std::to_string(enginetest::ClosedPort())});
    Step3->Tag = 4;
    const TView v = Check();
    EXPECT_FALSE(v.Success);
    EXPECT_TRUE(v.Failure);
    EXPECT_EQ(v.Message, Translate("err_SrvConnectErr"));
    EXPECT_EQ(v.Status, v.Message);
    EXPECT_EQ(v.Serial, ""); // the card is read only after the server test
    ASSERT_EQ(v.Memo.size(), 1u);
    const std::string reasonStart = Translate("err_NetError").substr(0, 5);
    EXPECT_NE(v.Memo[0].find(" ] " + reasonStart), std::string::npos) << v.Memo[0];
    EXPECT_TRUE(wiztest::IsStamped(v.Memo[0], v.Memo[0].substr(v.Memo[0].find(" ] ") + 3)))
        << v.Memo[0];
    EXPECT_FALSE(v.Next);
    EXPECT_TRUE(v.Prev && v.Cancel);
    EXPECT_EQ(Step3->Tag, 4);
    EXPECT_FALSE(SkipToFinish);
    EXPECT_TRUE(wiztest::Boxes().empty());
}

TEST_F(StepCheckCardTest, RefusalWithoutDetailsShowsTheStampAlone) {
    TSimReply refusal = Reply("actUpdate", "");
    refusal.HttpStatus = 202;
    refusal.StatusMessage = "Card not registered";
    Server().SetScenario(Scenario({refusal}));
    const TView v = Check();
    EXPECT_TRUE(v.Failure);
    EXPECT_FALSE(v.Success);
    EXPECT_EQ(v.Message, "Card not registered");
    EXPECT_EQ(v.Status, "Card not registered");
    EXPECT_EQ(v.Serial, kSerial); // reported while the card was read
    ASSERT_EQ(v.Memo.size(), 1u);
    EXPECT_TRUE(wiztest::IsStamped(v.Memo[0], "")) << v.Memo[0];
    EXPECT_FALSE(v.Next);
    EXPECT_TRUE(v.Prev && v.Cancel);
    EXPECT_EQ(Step3->Tag, 0);
}

TEST_F(StepCheckCardTest, EngineExceptionIsReportedAndTheWindowStays) {
    TSimReply broken = Reply("actUpdate", "Update ready");
    broken.SessionID = "abc";
    Server().SetScenario(Scenario({broken}));
    Application.Title = "Norva updater";
    const TView v = Check();
    EXPECT_FALSE(v.Success || v.Failure);
    EXPECT_EQ(v.Message, "");
    EXPECT_EQ(v.Memo, std::vector<std::string>{});
    EXPECT_EQ(v.Status, Translate("msg_Connecting"));
    EXPECT_EQ(v.Serial, kSerial);
    EXPECT_FALSE(v.Next);
    EXPECT_TRUE(v.Prev && v.Cancel);
    EXPECT_FALSE(UpdateEngine->OnProgress);
    ASSERT_EQ(wiztest::Boxes().size(), 1u);
    EXPECT_EQ(wiztest::Boxes()[0].Text, "'abc' is not a valid integer value.");
    EXPECT_EQ(wiztest::Boxes()[0].Caption, "Norva updater");
    EXPECT_EQ(Step3->Tag, 0);
}

TEST_F(StepCheckCardTest, CloseBoxDuringTheCheckIsDropped) {
    Server().SetScenario(Scenario({Reply("actUpdate", "")}));
    // Were the question asked, Yes would end the window.
    wiztest::AnswerConfirm(true);
    bool busyWhileClosing = false;
    DuringCheck = [&] {
        busyWhileClosing = !Step3->btnCancel->isEnabled();
        Step3->close();
    };
    EXPECT_EQ(wiztest::RunModal(Step3,
                                [&] {
                                    wiztest::WaitUntil([] { return false; }, 200);
                                    EXPECT_TRUE(Step3->isVisible());
                                    EXPECT_TRUE(Step3->imgSuccess->isVisible());
                                    wiztest::Click(Step3->btnPrev);
                                }),
              mrYes);
    EXPECT_TRUE(busyWhileClosing);
    EXPECT_FALSE(Slept.empty());
    // The answer was not needed: use it up, so no later question gets it.
    TfrmConfirmExit unasked;
    EXPECT_EQ(wiztest::RunModal(
                  &unasked, [] {}, 5000),
              mrYes);
}

TEST_F(StepCheckCardTest, ProgressCodesGoToSerialAndStatus) {
    Step3->ClearResults();
    Step3->OnProgress(1, "42");
    Step3->OnProgress(3, "Reading");
    EXPECT_EQ(Step3->leCardSerial->Text(), "42");
    EXPECT_EQ(Step3->StatusLine->SimpleText(), "Reading");
}

TEST_F(StepCheckCardTest, CancelAnsweredNoKeepsTheResultAndDoesNotCheckAgain) {
    Server().SetScenario(Scenario({Reply("actUpdate", "Update ready")}));
    const int activations = Step3->ActivationCount();
    EXPECT_EQ(wiztest::RunModal(Step3,
                                [&] {
                                    const TView before = Look();
                                    wiztest::AnswerConfirm(false);
                                    wiztest::Click(Step3->btnCancel);
                                    wiztest::WaitUntil([] { return false; }, 100);
                                    const TView after = Look();
                                    EXPECT_TRUE(Step3->isVisible());
                                    EXPECT_EQ(after.Serial, before.Serial);
                                    EXPECT_EQ(after.Memo, before.Memo);
                                    EXPECT_EQ(after.Message, before.Message);
                                    EXPECT_TRUE(after.Success);
                                    wiztest::Click(Step3->btnPrev);
                                }),
              mrYes);
    EXPECT_EQ(Step3->ActivationCount(), activations + 1);
    EXPECT_EQ(Server().Commands().size(), 1u);
}
