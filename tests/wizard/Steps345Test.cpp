// Steps 3, 4 and 5 as made: the places, sizes, fonts and colours of their
// controls, what their details memos show on, and which of their controls
// the translator collects.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "Controls.h"
#include "FormTranslation.h"
#include "TestFiles.h"
#include "WizardTestSupport.h"
#include "stepCheckCard_3.h"
#include "stepCheckVelk_4.h"
#include "stepUpdate_5.h"

using wiztest::Collected;

namespace {

const QColor Text(0x57, 0x4A, 0x76);
const QColor Field(0xC0, 0xC0, 0xDC);
const QColor Back(0xF8, 0xF8, 0xF8);

// A font as the window descriptions name it.
struct TFontSpec {
    const char* Family;
    int PixelSize;
    bool Bold;
};
constexpr TFontSpec Tahoma11{"Tahoma", 11, false}, Tahoma11Bold{"Tahoma", 11, true},
    Tahoma12{"Tahoma", 12, false}, Tahoma12Bold{"Tahoma", 12, true},
    Tahoma16Bold{"Tahoma", 16, true};

void ExpectFont(const QWidget* W, const TFontSpec& F) {
    EXPECT_EQ(W->font().family().toStdString(), F.Family);
    EXPECT_EQ(W->font().pixelSize(), F.PixelSize);
    EXPECT_EQ(W->font().bold(), F.Bold);
}

QColor Colour(const QWidget* W, QPalette::ColorRole Role) {
    return W->palette().color(QPalette::Active, Role);
}

// W's place in the client area of its window, also for a control inside a
// group box.
QRect Place(const QWidget* W, const TForm& Form) {
    return QRect(W->mapTo(Form.Client(), QPoint(0, 0)), W->size());
}

class Steps345Test : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("NVUPDATER_REGISTRY", Registry.Path().c_str(), 1);
        FOldLangDir = LangDir;
        LangDir = wiztest::SourceLangDir();
        // In the main block's order of creation.
        Step3 = std::make_unique<TFrmStepCheckCard>();
        Step4 = std::make_unique<TFrmStepCheckVelk>();
        Step5 = std::make_unique<TStepUpdateFrm>();
        Forms = {Step3.get(), Step4.get(), Step5.get()};
        Translator = std::make_unique<TFormTranslator>(&Forms);
    }
    void TearDown() override {
        Step5.reset();
        Step4.reset();
        Step3.reset();
        Translator.reset();
        LangDir = FOldLangDir;
        unsetenv("NVUPDATER_REGISTRY");
    }

    TTempDir Registry;
    std::unique_ptr<TFrmStepCheckCard> Step3;
    std::unique_ptr<TFrmStepCheckVelk> Step4;
    std::unique_ptr<TStepUpdateFrm> Step5;
    TFormList Forms;

private:
    std::string FOldLangDir;
};

} // namespace

// What the three windows share, each set up by its own window.
TEST_F(Steps345Test, CommonControls) {
    const struct {
        TResultStepForm* Form;
        int ClientWidth;
        const char *Title, *HeadingKey, *TextKey;
        QRect LeftFrame, StepPicture, Heading, Text, Result, Details;
        QColor DetailsBackground;
    } Cases[] = {
        {Step3.get(),
         552,
         "~lbl_CardSearch",
         "~lbl_CardSearch",
         "~lbl_CardSearchInProgress",
         {0, 0, 169, 329},
         {328, 0, 224, 40},
         {175, 48, 377, 57},
         {224, 160, 320, 49},
         {176, 160, 35, 35},
         {176, 224, 369, 57},
         Field},
        {Step4.get(),
         554,
         "~lbl_VelkConn",
         "~lbl_VelkStatus",
         "~lbl_VelkStatus",
         {0, -4, 169, 353},
         {330, 0, 224, 40},
         {176, 48, 377, 33},
         {224, 216, 320, 33},
         {176, 208, 35, 35},
         {176, 256, 369, 33},
         Field},
        {Step5.get(),
         555,
         "~lbl_ProcessingCard",
         "~lbl_ProcessingCard",
         "~lbl_processing",
         {0, 0, 169, 329},
         {328, 0, 224, 40},
         {178, 48, 367, 49},
         {224, 184, 321, 33},
         {176, 184, 35, 35},
         {176, 232, 377, 49},
         QColor(0xBE, 0xBE, 0xDC)},
    };
    for (const auto& C : Cases) {
        TResultStepForm& F = *C.Form;
        SCOPED_TRACE(C.Title);
        EXPECT_EQ(F.Hint(), C.Title);
        EXPECT_EQ(F.Label3->Caption(), C.HeadingKey);
        EXPECT_EQ(F.Label1->Caption(), C.TextKey);
        EXPECT_EQ(F.Client()->size(), QSize(C.ClientWidth, 341));
        EXPECT_EQ(Colour(F.Client(), QPalette::Window), Back);
        EXPECT_EQ(Place(F.imgLeft, F), C.LeftFrame);
        EXPECT_EQ(Place(F.Image1, F), C.StepPicture);

        EXPECT_EQ(Place(F.Label3, F), C.Heading);
        ExpectFont(F.Label3, Tahoma16Bold);
        EXPECT_EQ(Colour(F.Label3, QPalette::WindowText), Text);
        EXPECT_TRUE(F.Label3->wordWrap());
        EXPECT_EQ(Place(F.Label1, F), C.Text);
        ExpectFont(F.Label1, Tahoma12Bold);
        EXPECT_EQ(Colour(F.Label1, QPalette::WindowText), Text);
        EXPECT_TRUE(F.Label1->wordWrap());

        for (TImage* Picture : {F.imgSuccess, F.imgFailure}) {
            EXPECT_EQ(Place(Picture, F), C.Result);
            EXPECT_TRUE(Picture->isHidden());
        }

        EXPECT_EQ(Place(F.memDetails, F), C.Details);
        ExpectFont(F.memDetails, Tahoma11);
        EXPECT_EQ(Colour(F.memDetails, QPalette::Text), Text);
        EXPECT_EQ(Colour(F.memDetails, QPalette::Base), C.DetailsBackground);
        EXPECT_TRUE(F.memDetails->isReadOnly());
        EXPECT_EQ(F.memDetails->frameShape(), QFrame::NoFrame);

        EXPECT_EQ(Place(F.StatusLine, F), QRect(0, 318, C.ClientWidth, 23));
        ExpectFont(F.StatusLine, Tahoma11Bold);
        EXPECT_EQ(Colour(F.StatusLine, QPalette::WindowText), Text);
        EXPECT_EQ(Colour(F.StatusLine, QPalette::Window), Back);

        const struct {
            TImageBtn* Button;
            int Left;
            const char* Key;
        } Buttons[] = {{F.btnPrev, 176, "~lbl_Back"},
                       {F.btnNext, 296, "~lbl_Next"},
                       {F.btnCancel, 432, "~lbl_Cancel"}};
        for (const auto& B : Buttons) {
            ASSERT_NE(B.Button, nullptr) << B.Key;
            EXPECT_EQ(Place(B.Button, F), QRect(B.Left, 288, 114, 33)) << B.Key;
            EXPECT_EQ(B.Button->Caption2, B.Key);
            ExpectFont(B.Button, Tahoma12);
            EXPECT_EQ(B.Button->FontColor, QColor(0xFF, 0xFF, 0xFF));
            EXPECT_EQ(B.Button->Layout, blGlyphLeft);
            EXPECT_EQ(B.Button->GlyphSize, 0);
            EXPECT_EQ(B.Button->TextMargin, 0);
        }
        // Back and Next start disabled on steps 4 and 5; step 3's check
        // sets them when it runs.
        if (C.Form != Step3.get()) {
            EXPECT_FALSE(F.btnPrev->isEnabled());
            EXPECT_FALSE(F.btnNext->isEnabled());
            EXPECT_TRUE(F.btnCancel->isEnabled());
        }
    }
    EXPECT_EQ(Step3->imgStep, Step3->Image1);
    EXPECT_EQ(Step3->memDetails->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(Step5->memDetails->focusPolicy(), Qt::NoFocus);
}

TEST_F(Steps345Test, OwnControlsOfStep3) {
    const TFrmStepCheckCard& F = *Step3;
    EXPECT_EQ(Place(F.leCardSerial, F), QRect(376, 128, 145, 22));
    EXPECT_EQ(F.leCardSerial->EditLabel()->Caption(), "~lbl_CardSerial");
    // The label sits above its edit.
    EXPECT_LE(Place(F.leCardSerial->EditLabel(), F).bottom(), 128);
    ExpectFont(F.leCardSerial, {"Tahoma", 13, true});
    EXPECT_EQ(Colour(F.leCardSerial, QPalette::Base), Field);
    EXPECT_TRUE(F.leCardSerial->isReadOnly());
    EXPECT_EQ(F.leCardSerial->focusPolicy(), Qt::NoFocus);
}

TEST_F(Steps345Test, OwnControlsOfStep4) {
    const TFrmStepCheckVelk& F = *Step4;
    EXPECT_EQ(Place(F.lpt_communication, F), QRect(192, 80, 113, 17));
    EXPECT_EQ(Place(F.Usb_communication, F), QRect(192, 104, 113, 17));
    for (const TRadioButton* R : {F.lpt_communication, F.Usb_communication}) {
        ExpectFont(R, Tahoma11Bold);
        EXPECT_EQ(Colour(R, QPalette::WindowText), QColor(0, 0, 0));
    }
    EXPECT_EQ(F.lpt_communication->text(), "LPT");
    EXPECT_EQ(F.Usb_communication->text(), "USB");
    EXPECT_TRUE(F.lpt_communication->isChecked());
    EXPECT_FALSE(F.Usb_communication->isChecked());

    EXPECT_EQ(Place(F.btnConnectVelk, F), QRect(192, 128, 114, 33));
    EXPECT_EQ(F.btnConnectVelk->Caption2, "~lbl_VelkConnect");
    EXPECT_EQ(F.btnConnectVelk->Layout, blGlyphRight);
    EXPECT_EQ(F.btnConnectVelk->GlyphSize, 25);
    EXPECT_EQ(F.btnConnectVelk->TextMargin, 3);
    ExpectFont(F.btnConnectVelk, Tahoma12);

    EXPECT_EQ(Place(F.gbVelkPort, F), QRect(328, 80, 217, 137));
    EXPECT_EQ(F.gbVelkPort->Caption(), "~lbl_nv_portselect");
    // The port controls and the two device fields lie in the group box.
    const struct {
        const QWidget* Control;
        QRect Place;
    } InGroup[] = {
        {F.lblVelkPort, {344, 104, 61, 13}},       {F.cbPortSel, {344, 128, 65, 22}},
        {F.lblPortAddress, {432, 104, 83, 13}},    {F.edtVelkPortAddress, {432, 128, 81, 22}},
        {F.leFirmwareVersion, {344, 184, 65, 18}}, {F.leVelkSerial, {440, 184, 97, 18}},
    };
    for (const auto& C : InGroup) {
        EXPECT_EQ(C.Control->parentWidget(), F.gbVelkPort) << C.Control->metaObject()->className();
        EXPECT_EQ(Place(C.Control, F), C.Place) << C.Control->metaObject()->className();
    }
    EXPECT_EQ(F.lblVelkPort->Caption(), "~lbl_VelkPort");
    EXPECT_EQ(F.lblPortAddress->Caption(), "~lbl_PortAddress");
    EXPECT_EQ(F.leFirmwareVersion->EditLabel()->Caption(), "~lbl_FirmwareVers");
    EXPECT_EQ(F.leVelkSerial->EditLabel()->Caption(), "~lbl_VelkSerial");
    for (const TLabeledEdit* E : {F.leFirmwareVersion, F.leVelkSerial}) {
        ExpectFont(E, Tahoma12Bold);
        EXPECT_TRUE(E->isReadOnly());
    }
    for (const QWidget* W : std::initializer_list<const QWidget*>{
             F.cbPortSel, F.edtVelkPortAddress, F.leFirmwareVersion, F.leVelkSerial})
        EXPECT_EQ(Colour(W, QPalette::Base), Field) << W->metaObject()->className();
    ASSERT_EQ(F.cbPortSel->count(), 5);
    const char* const Items[] = {"Auto", "Manual", "LPT1", "LPT2", "LPT3"};
    for (int I = 0; I < 5; ++I)
        EXPECT_EQ(F.cbPortSel->itemText(I).toStdString(), Items[I]);
}

TEST_F(Steps345Test, OwnControlsOfStep5) {
    const TStepUpdateFrm& F = *Step5;
    EXPECT_EQ(Place(F.lblProgress, F), QRect(312, 104, 100, 14));
    EXPECT_EQ(F.lblProgress->Caption(), "~lbl_OperProgress");
    ExpectFont(F.lblProgress, Tahoma12);
    EXPECT_EQ(Colour(F.lblProgress, QPalette::WindowText), Text);

    EXPECT_EQ(Place(F.pbUpdate, F), QRect(176, 128, 369, 33));
    EXPECT_EQ(F.pbUpdate->MinValue, 0);
    EXPECT_EQ(F.pbUpdate->MaxValue, 100);
    EXPECT_EQ(F.pbUpdate->Progress(), 0);
    EXPECT_EQ(F.pbUpdate->BackColor, Field);
    EXPECT_EQ(F.pbUpdate->ForeColor, QColor(0x75, 0x75, 0xB3));
    ExpectFont(F.pbUpdate, {"Lucida Sans Unicode", 12, true});
    EXPECT_EQ(Colour(F.pbUpdate, QPalette::WindowText), QColor(0xFF, 0xFF, 0xFF));
}

// The memos show their texts on their own backgrounds, as drawn.
TEST_F(Steps345Test, DetailsMemosAreDrawnOnTheirBackgrounds) {
    const struct {
        TResultStepForm* Form;
        QColor Background;
    } Cases[] = {
        {Step3.get(), Field}, {Step4.get(), Field}, {Step5.get(), QColor(0xBE, 0xBE, 0xDC)}};
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Form->Hint());
        C.Form->memDetails->SetLines({"x"});
        const QImage Shot = C.Form->memDetails->grab().toImage();
        const QSize Size = C.Form->memDetails->size();
        ASSERT_EQ(Shot.size(), Size);
        for (const QPoint At :
             {QPoint(Size.width() / 2, Size.height() - 2), QPoint(Size.width() - 30, 2),
              QPoint(Size.width() / 2, Size.height() / 2)})
            EXPECT_EQ(Shot.pixelColor(At), C.Background) << At.x() << "," << At.y();
    }
}

// The details memos of steps 4 and 5 have no text of their own to read:
// the translator takes them for the character set from the running text,
// on step 4 the port group box's caption, which they follow. A
// retranslation gives them the language's set and leaves their texts.
TEST_F(Steps345Test, DetailsMemosAndStatusLinesAreCollectedForTheCharset) {
    for (TResultStepForm* Form :
         {static_cast<TResultStepForm*>(Step3.get()), static_cast<TResultStepForm*>(Step4.get()),
          static_cast<TResultStepForm*>(Step5.get())}) {
        SCOPED_TRACE(Form->Hint());
        EXPECT_TRUE(Collected(Form->memDetails));
        EXPECT_TRUE(Collected(Form->StatusLine));
        Form->memDetails->SetLines({"kept", "lines"});
        Form->StatusLine->SetSimpleText("kept");
    }
    EXPECT_TRUE(Collected(Step4->gbVelkPort));
    EXPECT_TRUE(Collected(Step4->lblVelkPort));

    Translator->Language = lngRussian;
    FormTranslator()->TranslateAll();
    for (TResultStepForm* Form :
         {static_cast<TResultStepForm*>(Step3.get()), static_cast<TResultStepForm*>(Step4.get()),
          static_cast<TResultStepForm*>(Step5.get())}) {
        SCOPED_TRACE(Form->Hint());
        EXPECT_EQ(Form->memDetails->FontCharset(), 204);
        EXPECT_EQ(Form->StatusLine->FontCharset(), 204);
        EXPECT_EQ(Form->memDetails->Lines(), (std::vector<std::string>{"kept", "lines"}));
        EXPECT_EQ(Form->StatusLine->SimpleText(), "kept");
    }
    EXPECT_EQ(Step4->gbVelkPort->Caption(), Translator->TranslateString("lbl_nv_portselect"));
}
