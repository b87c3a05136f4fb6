// The shared window behaviour: modal results and the close query, the
// confirm-exit question, handler exceptions, busy work, the painted title,
// the hint and the memo helper.

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

#include "DlgConfirm.h"
#include "FrameTestForms.h"
#include "MainBlock.h"
#include "SysUtils.h"
#include "WizardTestSupport.h"

using namespace wiztest;

namespace {

class FormsTest : public testing::Test {
protected:
    void SetUp() override {
        Boxes().clear();
        Dialog = std::make_unique<TfrmConfirmExit>();
        frmConfirmExit = Dialog.get();
    }
    void TearDown() override { frmConfirmExit = nullptr; }

    int Questions() const { return Dialog->ActivationCount(); }

    std::unique_ptr<TfrmConfirmExit> Dialog;
};

// Runs Do once Form is shown and activated (from its modal loop).
void WhenShown(TWizardForm* Form, std::function<void()> Do) {
    const int Before = Form->ActivationCount();
    auto* Poll = new QTimer(qApp);
    QObject::connect(Poll, &QTimer::timeout, [=] {
        if (!Form->isVisible() || Form->ActivationCount() == Before)
            return;
        Poll->stop();
        Poll->deleteLater();
        Do();
    });
    Poll->start(5);
}

// The centre of the painted close box, in window coordinates.
QPoint CloseBoxOf(const QWidget* Form) {
    return QPoint(Form->width() - 11, 8);
}

} // namespace

TEST_F(FormsTest, ConfirmExitIsTrueOnlyForYes) {
    struct Case {
        const char* Name;
        std::function<void()> Answer;
        int32_t Result;
    };
    const Case Cases[] = {
        {"Yes", [this] { Click(Dialog->btnYes); }, mrYes},
        {"No", [this] { Click(Dialog->btnNo); }, mrNo},
        {"close request", [this] { Dialog->close(); }, mrCancel},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        WhenShown(Dialog.get(), C.Answer);
        EXPECT_EQ(ConfirmExit(), C.Result == mrYes);
        EXPECT_EQ(Dialog->ModalResult(), C.Result);
    }
}

TEST_F(FormsTest, ConfirmDialogLayout) {
    EXPECT_EQ(Dialog->Client()->size(), QSize(264, 80));
    EXPECT_EQ(Dialog->Hint(), "~lbl_Confirmation");
    EXPECT_EQ(Dialog->Label1->Caption(), "~lbl_confirmexit");
    EXPECT_EQ(Dialog->Label1->geometry(), QRect(9, 8, 248, 41));
    EXPECT_EQ(Dialog->Label1->font(), Tahoma(12, true));
    EXPECT_EQ(Dialog->btnYes->font().pixelSize(), 11);
    EXPECT_EQ(Dialog->btnYes->Caption2, "~lbl_Yes");
    EXPECT_EQ(Dialog->btnNo->Caption2, "~lbl_No");
    EXPECT_EQ(Dialog->btnYes->geometry(), QRect(8, 48, 114, 33));
    EXPECT_EQ(Dialog->btnNo->geometry(), QRect(144, 48, 114, 33));
    RunModal(Dialog.get(), [&] {
        EXPECT_EQ(QPoint(Dialog->Left(), Dialog->Top()), QPoint(607, 215));
        Click(Dialog->btnNo);
    });
    EXPECT_EQ(Dialog->ModalResult(), mrNo);
}

TEST_F(FormsTest, ButtonsSetTheirModalResults) {
    TTestStep Form(2);
    EXPECT_EQ(RunModal(&Form, [&] { Click(Form.btnNext); }), mrOk);
    EXPECT_EQ(RunModal(&Form, [&] { Click(Form.btnPrev); }), mrYes);
    EXPECT_EQ(Questions(), 0);
}

TEST_F(FormsTest, CancelAsksAndNoKeepsTheWindow) {
    TTestStep Form(2);
    Form.Label1->SetCaption("kept");
    const int32_t Result = RunModal(&Form, [&] {
        AnswerConfirm(false);
        Click(Form.btnCancel);
        EXPECT_TRUE(Form.isVisible());
        EXPECT_EQ(Form.ModalResult(), mrNone);
        EXPECT_EQ(Form.Label1->Caption(), "kept");
        // The question over the window does not run its activation again.
        EXPECT_EQ(Form.ActivationCount(), 1);
        AnswerConfirm(true);
        Click(Form.btnCancel);
    });
    EXPECT_EQ(Result, mrCancel);
    EXPECT_EQ(Questions(), 2);
}

TEST_F(FormsTest, CloseBoxAsksOnStepsButNotWhereTheWindowSaysSo) {
    TTestStep Step(3);
    EXPECT_EQ(RunModal(&Step,
                       [&] {
                           AnswerConfirm(false);
                           QTest::mouseClick(&Step, Qt::LeftButton, {}, CloseBoxOf(&Step));
                           EXPECT_TRUE(Step.isVisible());
                           AnswerConfirm(true);
                           Step.close(); // the window system's close request
                       }),
              mrCancel);
    EXPECT_EQ(Questions(), 2);

    TTestStep Finish(6);
    Finish.AskOnCancel = false;
    EXPECT_EQ(
        RunModal(&Finish,
                 [&] { QTest::mouseClick(&Finish, Qt::LeftButton, {}, CloseBoxOf(&Finish)); }),
        mrCancel);
    EXPECT_EQ(Questions(), 2);
}

TEST_F(FormsTest, EscapeDoesNotClose) {
    TTestStep Form(2);
    RunModal(&Form, [&] {
        QTest::keyClick(&Form, Qt::Key_Escape);
        EXPECT_TRUE(Form.isVisible());
        Click(Form.btnNext);
    });
}

TEST_F(FormsTest, HandlerExceptionIsReportedAndTheWindowStays) {
    Application.Title = "Norva updater";
    TTestStep Form(2);
    Form.NextClick = [] { throw Exception("card gone"); };
    const int32_t Result = RunModal(&Form, [&] {
        Click(Form.btnNext);
        EXPECT_TRUE(Form.isVisible());
        Click(Form.btnPrev);
    });
    EXPECT_EQ(Result, mrYes);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].Text, "card gone.");
    EXPECT_EQ(Boxes()[0].Caption, "Norva updater");
    EXPECT_EQ(Boxes()[0].Flags, MB_OK | MB_ICONERROR);
    Application.Title.clear();
}

TEST_F(FormsTest, ActivationRunsOncePerShowingAfterTheShow) {
    TTestStep Form(2);
    bool VisibleInHandler = false;
    Form.InActivate = [&](TTestStep& F) { VisibleInHandler = F.isVisible(); };
    RunModal(&Form, [&] { Click(Form.btnNext); });
    EXPECT_TRUE(VisibleInHandler);
    EXPECT_EQ(Form.ActivationCount(), 1);
    RunModal(&Form, [&] { Click(Form.btnNext); });
    EXPECT_EQ(Form.ActivationCount(), 2);
}

TEST_F(FormsTest, ResultSetInAHandlerClosesWhenTheHandlerHasReturned) {
    TTestStep Form(2);
    bool VisibleAfterSet = false;
    Form.NextClick = [&] {
        Form.SetModalResult(mrOk);
        ProcessMessages();
        VisibleAfterSet = Form.isVisible();
    };
    EXPECT_EQ(RunModal(&Form, [&] { Click(Form.btnNext); }), mrOk);
    EXPECT_TRUE(VisibleAfterSet);
}

TEST_F(FormsTest, CloseWhileBusyIsDroppedOrDeferred) {
    struct Case {
        TWizardForm::TCloseWhileBusy Policy;
        int32_t Expected; // mrNone: the window stays
        int Questions;
    };
    const Case Cases[] = {
        {TWizardForm::TCloseWhileBusy::Drop, mrNone, 0},
        {TWizardForm::TCloseWhileBusy::Defer, mrCancel, 1},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(static_cast<int>(C.Policy));
        TTestStep Form(4);
        bool AskedDuringWork = false;
        Form.InActivate = [&](TTestStep& F) {
            F.RunBusy(C.Policy, [&] {
                QTest::mouseClick(&F, Qt::LeftButton, {}, CloseBoxOf(&F));
                F.close();
                ProcessMessages();
                AskedDuringWork = Questions() != 0;
            });
        };
        const int Before = Questions();
        AnswerConfirm(true);
        const int32_t Result = RunModal(&Form, [&] {
            EXPECT_FALSE(AskedDuringWork);
            if (Form.isVisible()) {
                EXPECT_EQ(C.Expected, mrNone);
                Form.done(mrNone);
            }
        });
        EXPECT_EQ(Questions() - Before, C.Questions);
        if (C.Expected != mrNone) {
            EXPECT_EQ(Result, C.Expected);
        }
        // Leave no answer pending for the next case.
        if (C.Questions == 0)
            RunModal(Dialog.get(), [&] {});
    }
}

TEST_F(FormsTest, ExceptionOutOfBusyWorkEndsTheBusyState) {
    TTestStep Form(3);
    Form.InActivate = [&](TTestStep& F) {
        F.RunBusy(TWizardForm::TCloseWhileBusy::Drop, [] { throw Exception("no reader"); });
    };
    AnswerConfirm(true);
    EXPECT_EQ(RunModal(&Form, [&] { Form.close(); }), mrCancel);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].Text, "no reader.");
}

TEST(TitleTest, TextTopFromTheCaptionBar) {
    struct Case {
        int CaptionBar, CharHeight, Top;
    };
    // 19-pixel title bar with a 1-pixel border and the 11-pixel title font.
    const Case Cases[] = {{19 - 1, 11, 5}, {12, 11, 2}, {11, 11, 2},
                          {5, 11, 2},      {0, 11, 2},  {30, 11, 11}};
    for (const Case& C : Cases)
        EXPECT_EQ(TitleTextTop(C.CaptionBar, C.CharHeight), C.Top)
            << C.CaptionBar << " " << C.CharHeight;
    EXPECT_EQ(TWizardForm::TitleBarHeight(), GetCaptionBarHeight() + 1);
}

// The dialog has no icon of its own: it shows the application's, also one
// set after the dialog was made.
TEST(TitleTest, ConfirmExitShowsTheApplicationsIcon) {
    const QIcon Before = QApplication::windowIcon();
    TfrmConfirmExit Form;
    QPixmap Red(16, 16);
    Red.fill(Qt::red);
    QApplication::setWindowIcon(QIcon(Red));
    EXPECT_EQ(Form.windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
    QApplication::setWindowIcon(Before);
}

TEST(TitleTest, TitleIsPaintedInWhiteInsideTheTitleBar) {
    TfrmConfirmExit Form;
    EXPECT_EQ(Form.Client()->geometry().top(), TWizardForm::TitleBarHeight());
    EXPECT_EQ(Form.font().pixelSize(), 11);
    Form.SetHint("");
    const QImage Blank = Form.grab().toImage();
    Form.SetHint("Confirmation");
    const QImage Image = Form.grab().toImage();
    int MinY = Image.height(), MaxY = -1, MinX = Image.width();
    // What the title adds (its letters are smoothed, so few pixels are pure
    // white), down to the client area's first rows, above the dialog's
    // white-lettered buttons.
    for (int Y = 0; Y < TWizardForm::TitleBarHeight() + 20; ++Y)
        for (int X = 0; X < Image.width(); ++X)
            if (Image.pixel(X, Y) != Blank.pixel(X, Y)) {
                EXPECT_GT(qGray(Image.pixel(X, Y)), qGray(Blank.pixel(X, Y))) << X << "," << Y;
                MinY = std::min(MinY, Y);
                MaxY = std::max(MaxY, Y);
                MinX = std::min(MinX, X);
            }
    ASSERT_GE(MaxY, 0) << "no title drawn";
    EXPECT_GE(MinX, 25);
    EXPECT_GE(MinY, TitleTextTop(GetCaptionBarHeight(), 11));
    EXPECT_LT(MaxY, TWizardForm::TitleBarHeight());
}

// The title is drawn over the bar in the active and in the inactive state.
TEST(TitleTest, TitleStaysInBothActivationStates) {
    TfrmConfirmExit Form, Other;
    Form.SetHint("Confirmation");
    auto TitlePixels = [&] {
        const QImage Image = Form.grab().toImage();
        const QRgb Bar = Image.pixel(Image.width() - 5, 8);
        // How much of the bar the smoothed white letters cover, in pixels.
        double Covered = 0;
        for (int Y = 0; Y < TWizardForm::TitleBarHeight(); ++Y)
            for (int X = 25; X < Image.width(); ++X)
                Covered +=
                    std::max(0, qGray(Image.pixel(X, Y)) - qGray(Bar)) / double(255 - qGray(Bar));
        return std::pair(Covered, Bar);
    };
    Form.show();
    Form.activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return Form.isActiveWindow(); }, 2000));
    const auto [ActiveText, ActiveBar] = TitlePixels();
    Other.show();
    Other.activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return !Form.isActiveWindow(); }, 2000));
    const auto [InactiveText, InactiveBar] = TitlePixels();
    EXPECT_GT(ActiveText, 0);
    // The same letters over either bar (up to the smoothing's rounding).
    EXPECT_NEAR(InactiveText, ActiveText, ActiveText * 0.03);
    EXPECT_NE(InactiveBar, ActiveBar);
    Other.hide();
    Form.hide();
}

// The title's bytes are decoded in the window's character set: a Russian or
// Persian title drawn in the Western set would show other letters.
TEST(TitleTest, TitleIsDecodedInTheWindowsCharacterSet) {
    const struct {
        const char* Title;
        uint8_t Charset;
    } Cases[] = {
        {"\xCF\xEE\xE4\xF2\xE2\xE5\xF0\xE6\xE4\xE5\xED\xE8\xE5", 204},
        {"\xC7\xD8\xE3\xED\xC7\xE4", 255},
    };
    for (const auto& C : Cases) {
        TfrmConfirmExit Form;
        Form.SetHint(C.Title);
        const QImage Western =
            Form.grab().toImage().copy(0, 0, Form.width(), TWizardForm::TitleBarHeight());
        Form.SetFontCharset(C.Charset);
        const QImage Own =
            Form.grab().toImage().copy(0, 0, Form.width(), TWizardForm::TitleBarHeight());
        EXPECT_TRUE(Own != Western)
            << "the title is drawn in the Western set, not in " << int(C.Charset);
    }
}

TEST(StepFormTest, CommonControls) {
    TTestStep Step(2);
    EXPECT_EQ(Step.Client()->size(), QSize(554, 341));
    ASSERT_TRUE(Step.btnPrev && Step.btnNext && Step.btnCancel);
    EXPECT_EQ(Step.btnPrev->geometry(), QRect(176, 288, 114, 33));
    EXPECT_EQ(Step.btnNext->geometry(), QRect(296, 288, 114, 33));
    EXPECT_EQ(Step.btnCancel->geometry(), QRect(432, 288, 114, 33));
    EXPECT_EQ(Step.btnPrev->Caption2, "~lbl_Back");
    EXPECT_EQ(Step.btnNext->Caption2, "~lbl_Next");
    EXPECT_EQ(Step.btnCancel->Caption2, "~lbl_Cancel");
    EXPECT_EQ(Step.StatusLine->geometry(), QRect(0, 318, 554, 23));
    EXPECT_TRUE(Step.StatusLine->font().bold());
    EXPECT_EQ(Step.Label3->font().pixelSize(), 16);
    EXPECT_EQ(Step.Label1->font().pixelSize(), 12);
    EXPECT_EQ(Step.Label1->palette().color(QPalette::WindowText), QColor(0x57, 0x4A, 0x76));
    TTestStep First(1);
    EXPECT_EQ(First.btnPrev, nullptr);
    TTestStep Last(6);
    EXPECT_EQ(Last.btnNext, nullptr);
}

TEST(HintTest, HintFollowsTheMouseAndTheLastInstalledHandlerShowsIt) {
    TTestStep A(2), B(5); // B is made last: its status line takes the hints
    int Changes = 0;
    Application.StartHintTracking();
    A.MoveTo(20, 20);
    A.show();
    ASSERT_TRUE(WaitUntil([&] { return A.ActivationCount() == 1; }));
    auto Installed = Application.OnHint;
    Application.OnHint = [&] {
        ++Changes;
        Installed();
    };
    QCursor::setPos(A.mapToGlobal(QPoint(200, 200)));
    EXPECT_TRUE(WaitUntil([&] { return Application.Hint == "Step 2"; }, 2000));
    EXPECT_EQ(B.StatusLine->SimpleText(), "Step 2");
    EXPECT_EQ(A.StatusLine->SimpleText(), "");
    const int AfterEnter = Changes;
    EXPECT_GE(AfterEnter, 1);
    QCursor::setPos(QPoint(A.x() + A.width() + 50, A.y() + A.height() + 50));
    EXPECT_TRUE(WaitUntil([&] { return Application.Hint.empty(); }, 2000));
    EXPECT_EQ(B.StatusLine->SimpleText(), "");
    EXPECT_EQ(Changes, AfterEnter + 1);

    // While a handler works and runs pending messages, no hint is taken.
    A.RunHandler([&] {
        QCursor::setPos(A.mapToGlobal(QPoint(200, 200)));
        QElapsedTimer T;
        T.start();
        while (T.elapsed() < 200)
            ProcessMessages();
        EXPECT_EQ(Application.Hint, "");
    });
    EXPECT_TRUE(WaitUntil([&] { return Application.Hint == "Step 2"; }, 2000));
    A.hide();
    Application.OnHint = Installed;
}

TEST(MemoTest, SetMemoTextLines) {
    struct Case {
        std::string Text;
        std::vector<std::string> Lines;
    };
    const Case Cases[] = {
        {"say \"hi\" now", {"say 'hi' now"}},
        {"x\r\ny", {"x", "y"}},
        {"x\n\ry", {"x", "y"}},
        {"x\n\ny", {"x", "", "y"}},
        {"x\n", {"x", ""}},
        {"", {""}},
        {"a\rb", {"a\rb"}},
        {" a\t b \n c", {" a\t b ", " c"}},
        {"x\r\n\ry", {"x", "y"}},
        {"\"a\nb\"", {"'a", "b'"}},
    };
    TMemo Memo(nullptr);
    for (const Case& C : Cases) {
        SetMemoText(C.Text, &Memo);
        EXPECT_EQ(Memo.Lines(), C.Lines) << testing::PrintToString(C.Text);
    }
}

TEST(HelpersTest, StampDetailsAndControlsEnabled) {
    const std::string S = StampDetails("details");
    EXPECT_EQ(S.rfind("[ ", 0), 0u);
    EXPECT_NE(S.find(" ] details"), std::string::npos);
    TLabel A(nullptr), B(nullptr);
    SetControlsEnabled(false, {&A, &B});
    EXPECT_FALSE(A.isEnabled());
    EXPECT_FALSE(B.isEnabled());
    SetControlsEnabled(true, {&A, &B});
    EXPECT_TRUE(A.isEnabled() && B.isEnabled());
}

TEST(PlacementTest, CentredOnlyAtTheFirstShowing) {
    TTestStep Form(1);
    Form.CentreOnFirstShow = true;
    const QRect Screen = QGuiApplication::primaryScreen()->availableGeometry();
    RunModal(&Form, [&] {
        EXPECT_LE(std::abs(Form.frameGeometry().center().x() - Screen.center().x()), 1);
        EXPECT_LE(std::abs(Form.frameGeometry().center().y() - Screen.center().y()), 1);
        Form.MoveTo(30, 40);
        Click(Form.btnNext);
    });
    RunModal(&Form, [&] {
        EXPECT_EQ(QPoint(Form.Left(), Form.Top()), QPoint(30, 40));
        Click(Form.btnNext);
    });
}
