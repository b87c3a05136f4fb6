// Step 6: its text is the server's finish message only when step 3 jumped
// here; its button and its close box end the wizard without a question.

#include "DlgConfirm.h"
#include "StepWindowsFixture.h"

namespace {

using StepFinishTest = StepWindowsTest;

// Shows step 6 with Script; it must end with Cancel and ask nothing. Were
// the question asked, the armed No would keep the window open until the
// deadline; when it was not asked, the answer is used up here.
void ExpectEndWithoutQuestion(TfrmFinish* Step6, const std::function<void()>& Script) {
    wiztest::AnswerConfirm(false);
    EXPECT_EQ(wiztest::RunModal(Step6, Script, 5000), mrCancel);
    TfrmConfirmExit unasked;
    EXPECT_EQ(wiztest::RunModal(
                  &unasked, [] {}, 5000),
              mrNo);
}

} // namespace

TEST_F(StepFinishTest, ShowsTheServerMessageOnlyAfterAJump) {
    Translator->TranslateAll();
    const std::string own = Text("lbl_FinishedMessage");
    ASSERT_NE(own, "~lbl_FinishedMessage");
    const struct {
        bool Skip;
        std::string Expected;
    } cases[] = {{false, own}, {true, "Your card is up to date."}};
    FinishMessage = "Your card is up to date.";
    for (const auto& c : cases) {
        SkipToFinish = c.Skip;
        std::string shown;
        bool pictureShown = false;
        ExpectEndWithoutQuestion(Step6.get(), [&] {
            shown = Step6->Label1->Caption();
            pictureShown = Step6->imgSuccess->isVisible();
            wiztest::Click(Step6->btnCancel);
        });
        EXPECT_EQ(shown, c.Expected) << c.Skip;
        EXPECT_TRUE(pictureShown);
    }
}

TEST_F(StepFinishTest, HasOnlyTheFinishButton) {
    EXPECT_EQ(Step6->btnPrev, nullptr);
    EXPECT_EQ(Step6->btnNext, nullptr);
    ASSERT_NE(Step6->btnCancel, nullptr);
    EXPECT_EQ(Step6->btnCancel->Caption2, "~lbl_finish");
    EXPECT_EQ(Step6->btnCancel->Layout, blGlyphRight);
    EXPECT_EQ(Step6->btnCancel->GlyphSize, 25);
    EXPECT_EQ(Step6->btnCancel->TextMargin, 3);
    EXPECT_EQ(Step6->btnCancel->geometry(), QRect(432, 288, 114, 33));
}

TEST_F(StepFinishTest, CloseBoxEndsWithoutAQuestion) {
    ExpectEndWithoutQuestion(Step6.get(), [&] { Step6->close(); });
}
