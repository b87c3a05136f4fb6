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
    FormTranslator()->TranslateAll();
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

// The places of the three windows' own and common controls: each window
// sets up its own, so a slip in one shows only here.
TEST_F(StepWindowsTest, LayoutOfSteps1_2And6) {
    const struct {
        TStepForm* Form;
        int ClientWidth;
        int LeftFrameHeight;
        int StepPictureLeft;
        QRect Heading;
        QRect Text;
    } cases[] = {
        {Step1.get(), 554, 353, 330, {176, 40, 377, 65}, {278, 144, 99, 14}},
        {Step2.get(), 552, 357, 328, {175, 40, 377, 57}, {175, 120, 377, 121}},
        {Step6.get(), 554, 329, 330, {178, 48, 367, 57}, {224, 112, 321, 49}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Form->Hint());
        EXPECT_EQ(c.Form->Client()->size(), QSize(c.ClientWidth, 341));
        EXPECT_EQ(c.Form->imgLeft->geometry(), QRect(0, 0, 169, c.LeftFrameHeight));
        EXPECT_EQ(c.Form->Image1->geometry(), QRect(c.StepPictureLeft, 0, 224, 40));
        EXPECT_EQ(c.Form->Label3->geometry(), c.Heading);
        EXPECT_EQ(c.Form->Label1->geometry(), c.Text);
        EXPECT_EQ(c.Form->StatusLine->geometry(), QRect(0, 318, c.ClientWidth, 23));
    }
    EXPECT_EQ(Step1->cbSelectLang->geometry(), QRect(392, 144, 145, 24));
    EXPECT_EQ(Step1->btnNext->Layout, blGlyphRight);
    EXPECT_EQ(Step1->btnNext->TextMargin, 8);
    EXPECT_EQ(Step6->imgSuccess->geometry(), QRect(176, 120, 35, 35));
}
