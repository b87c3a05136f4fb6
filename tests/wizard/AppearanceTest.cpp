// What a person sees of the windows: the fonts they resolve to and their
// metrics, disabled controls, the drop-down lists, the captions above the
// edits, the title the window system is told, the error box, right-to-left
// texts and the details boxes.

#include <QAbstractItemView>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QRawFont>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "DlgConfirm.h"
#include "StepWindowsFixture.h"
#include "SysUtils.h"
#include "stepCheckVelk_4.h"

namespace {

class AppearanceTest : public StepWindowsTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(Registry.isValid());
        setenv("NVUPDATER_REGISTRY", Registry.path().toLocal8Bit().constData(), 1);
        StepWindowsTest::SetUp();
        Step4 = std::make_unique<TFrmStepCheckVelk>();
    }
    void TearDown() override {
        Step4.reset();
        StepWindowsTest::TearDown();
        unsetenv("NVUPDATER_REGISTRY");
        Application.Title.clear();
    }

    void TranslateTo(TLanguageID Language) {
        Translator->Language = Language;
        FormTranslator()->TranslateAll();
    }

    QTemporaryDir Registry;
    std::unique_ptr<TFrmStepCheckVelk> Step4;
};

// Is the pixel text rather than background?
bool IsInk(QRgb Pixel) {
    return qGray(Pixel) < 160;
}

// The platform's colour of disabled texts.
const QColor PlatformGreyText(109, 109, 109);

// The contrast ratio of two colours by their relative luminance.
double Contrast(const QColor& A, const QColor& B) {
    auto Luminance = [](const QColor& C) {
        auto Channel = [](double V) {
            return V <= 0.03928 ? V / 12.92 : std::pow((V + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * Channel(C.redF()) + 0.7152 * Channel(C.greenF()) +
               0.0722 * Channel(C.blueF());
    };
    const double La = Luminance(A), Lb = Luminance(B);
    return (std::max(La, Lb) + 0.05) / (std::min(La, Lb) + 0.05);
}

// The ink of Text in black on white: the pixels' darkness summed up, in
// whole pixels.
double Ink(const QFont& Font, const QString& Text) {
    QImage Image(200, 40, QImage::Format_RGB32);
    Image.fill(Qt::white);
    QPainter Canvas(&Image);
    Canvas.setFont(Font);
    Canvas.setPen(Qt::black);
    Canvas.drawText(QPoint(4, 30), Text);
    Canvas.end();
    double Sum = 0;
    for (int Y = 0; Y < Image.height(); ++Y)
        for (int X = 0; X < Image.width(); ++X)
            Sum += (255 - qGray(Image.pixel(X, Y))) / 255.0;
    return Sum;
}

// Tahoma as the platform draws it at the sizes the windows use: its ascent
// and line spacing, the faces' advance widths, and bold strokes that are
// heavier than the regular ones, in Latin and in Cyrillic.
TEST(WindowsFontsTest, TahomaHasThePlatformsMetricsAndBoldStrokes) {
    struct Case {
        int PixelSize, Ascent, LineSpacing;
        int Regular, Bold; // widths of "Manual"
    };
    const Case Cases[] = {{11, 11, 13, 35, 40}, {12, 12, 14, 38, 44}, {16, 16, 19, 51, 59}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.PixelSize);
        for (bool Bold : {false, true}) {
            SCOPED_TRACE(Bold ? "bold" : "regular");
            const QFontMetrics M(Tahoma(C.PixelSize, Bold));
            EXPECT_EQ(M.ascent(), C.Ascent);
            EXPECT_EQ(M.lineSpacing(), C.LineSpacing);
            EXPECT_EQ(M.horizontalAdvance(QStringLiteral("Manual")), Bold ? C.Bold : C.Regular);
            // A wrapped paragraph keeps the same spacing from line to line.
            QLabel Paragraph;
            Paragraph.setFont(Tahoma(C.PixelSize, Bold));
            Paragraph.setWordWrap(true);
            Paragraph.setText(QStringLiteral("Manual Manual Manual"));
            EXPECT_EQ(Paragraph.heightForWidth(M.horizontalAdvance(QStringLiteral("Manual")) + 2),
                      3 * C.LineSpacing);
        }
        for (const QString& Text :
             {QStringLiteral("Manual"), QStringLiteral("\u041C\u044B\u043B\u043E")}) {
            SCOPED_TRACE(Text.toStdString());
            EXPECT_GT(Ink(Tahoma(C.PixelSize, true), Text),
                      1.25 * Ink(Tahoma(C.PixelSize, false), Text));
        }
    }
}

TEST_F(AppearanceTest, TheWindowsFontsResolveToTheirFamilies) {
    struct Case {
        const char* Name;
        QFont Font;
        const char* Family;
        const char* Style; // the face file's own style, not a synthesised one
    };
    const Case Cases[] = {
        {"window and title", Step1->font(), "Tahoma", "Regular"},
        {"heading", Step2->Label3->font(), "Tahoma", "Bold"},
        {"button", Step1->btnNext->font(), "Tahoma", "Regular"},
        {"status line", Step4->StatusLine->font(), "Tahoma", "Bold"},
        {"language list", Step1->cbSelectLang->font(), "MS Sans Serif", nullptr},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(QFontInfo(C.Font).family(), QString::fromLatin1(C.Family));
        if (C.Style) {
            EXPECT_EQ(QRawFont::fromFont(C.Font).styleName(), QString::fromLatin1(C.Style));
        }
    }
}

TEST_F(AppearanceTest, DisabledControlsShowThePlatformsGreyText) {
    TFrmStepCheckVelk& S = *Step4;
    struct Case {
        const char* Name;
        QWidget* Control;
        QColor Colour; // enabled
    };
    const QColor Black(Qt::black);
    const Case Cases[] = {
        {"LPT", S.lpt_communication, Black},
        {"USB", S.Usb_communication, Black},
        {"port list", S.cbPortSel, TextColour},
        {"address", S.edtVelkPortAddress, TextColour},
        {"port label", S.lblVelkPort, TextColour},
        {"group", S.gbVelkPort, TextColour},
        {"serial label", S.leVelkSerial->EditLabel(), TextColour},
        {"heading", S.Label3, TextColour},
        {"status line", S.StatusLine, TextColour},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        C.Control->setEnabled(false);
        const QPalette P = C.Control->palette();
        for (QPalette::ColorRole Role :
             {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
            SCOPED_TRACE(Role);
            EXPECT_EQ(P.color(QPalette::Active, Role), C.Colour);
            EXPECT_EQ(P.color(QPalette::Inactive, Role), C.Colour);
            EXPECT_EQ(P.color(QPalette::Disabled, Role), PlatformGreyText);
        }
    }
}

// The disabled fields of step 4 as drawn: their texts stand out from the
// field colour as far as the platform's grey text does.
TEST_F(AppearanceTest, DisabledFieldTextsCanBeRead) {
    TFrmStepCheckVelk& S = *Step4;
    S.MoveTo(20, 20);
    S.show();
    ASSERT_TRUE(wiztest::WaitUntil([&] { return S.ActivationCount() == 1; }));
    S.cbPortSel->SetItemIndex(2); // LPT1
    S.cbPortSelChange();
    ASSERT_EQ(S.edtVelkPortAddress->Text(), "378");
    ASSERT_FALSE(S.edtVelkPortAddress->isEnabled());
    S.cbPortSel->SetItemIndex(0); // Auto, then USB locks the list
    S.Usb_communication->setChecked(true);
    S.Usb_communicationClick();
    ASSERT_FALSE(S.cbPortSel->isEnabled());
    for (QWidget* Field : std::initializer_list<QWidget*>{S.edtVelkPortAddress, S.cbPortSel}) {
        SCOPED_TRACE(Field == S.cbPortSel ? "port list" : "address");
        const QImage Shot = Field->grab().toImage();
        // The darkest pixel is the ink of the text, up to the smoothing of
        // its edges.
        QRgb Darkest = qRgb(255, 255, 255);
        for (int Y = 3; Y < Shot.height() - 3; ++Y)
            for (int X = 3; X < Shot.width() - 3; ++X)
                if (qGray(Shot.pixel(X, Y)) < qGray(Darkest))
                    Darkest = Shot.pixel(X, Y);
        const QColor Ink(Darkest);
        for (int Channel :
             {Ink.red() - PlatformGreyText.red(), Ink.green() - PlatformGreyText.green(),
              Ink.blue() - PlatformGreyText.blue()})
            EXPECT_LE(std::abs(Channel), 3) << Ink.name().toStdString();
        EXPECT_GT(Contrast(QColor(Darkest), FieldColour), 2.8);
    }
    S.hide();
}

// The drop-down lists show at most 8 rows, below the field, in the field's
// own colours.
TEST_F(AppearanceTest, DropDownListsOpenBelowTheFieldInItsColours) {
    struct Case {
        const char* Name;
        TWizardForm* Form;
        TComboBox* List;
        QColor Text, Background;
        int Rows;
    };
    const Case Cases[] = {
        {"languages", Step1.get(), Step1->cbSelectLang, QColor(0x76, 0x4A, 0x57),
         QColor(0xF8, 0xF8, 0xF8), 8},
        {"ports", Step4.get(), Step4->cbPortSel, TextColour, FieldColour, 5},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        C.Form->MoveTo(20, 20);
        C.Form->show();
        ASSERT_TRUE(wiztest::WaitUntil([&] { return C.Form->isVisible(); }));
        C.List->showPopup();
        QAbstractItemView* View = C.List->view();
        QWidget* Popup = View->window();
        ASSERT_TRUE(wiztest::WaitUntil([&] { return Popup->isVisible(); }));
        const int FieldBottom = C.List->mapToGlobal(QPoint(0, C.List->height() - 1)).y();
        EXPECT_GE(Popup->geometry().top(), FieldBottom);
        const int Row = View->sizeHintForRow(0);
        ASSERT_GT(Row, 0);
        EXPECT_EQ(View->viewport()->height() / Row, C.Rows);

        // A row that is not the current one: its background and its text.
        const QImage Shot = View->viewport()->grab().toImage();
        const QRect Second = View->visualRect(C.List->model()->index(2, 0));
        EXPECT_EQ(QColor(Shot.pixel(Second.right() - 2, Second.center().y())), C.Background);
        int TextPixels = 0;
        for (int Y = Second.top(); Y <= Second.bottom(); ++Y)
            for (int X = Second.left(); X <= Second.right(); ++X)
                TextPixels += QColor(Shot.pixel(X, Y)) == C.Text;
        EXPECT_GT(TextPixels, 0);
        C.List->hidePopup();
        C.Form->hide();
    }
}

// The captions above the edits size themselves to the platform's text
// height of their font, 13 pixels for Tahoma 11 px, and end 3 pixels above
// their edit.
TEST_F(AppearanceTest, EditCaptionsSitAtThePlatformsPlaces) {
    struct Case {
        const char* Name;
        TLabeledEdit* Edit;
        TForm* Form;
        int Top; // in the client area
    };
    const Case Cases[] = {
        {"card serial", Step3->leCardSerial, Step3.get(), 112},
        {"firmware", Step4->leFirmwareVersion, Step4.get(), 168},
        {"device serial", Step4->leVelkSerial, Step4.get(), 168},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TBoundLabel* Label = C.Edit->EditLabel();
        EXPECT_EQ(Label->height(), 13);
        EXPECT_EQ(Label->mapTo(C.Form->Client(), QPoint(0, 0)).y(), C.Top);
    }
}

// Closed, the drop-down fields are flat in their colours, enabled and
// disabled: the colour that covers most of the field inside its frame is
// the field's own.
TEST_F(AppearanceTest, ClosedDropDownFieldsAreFlatInTheirColours) {
    struct Case {
        const char* Name;
        TWizardForm* Form;
        TComboBox* List;
        QColor Background;
    };
    const Case Cases[] = {
        {"languages", Step1.get(), Step1->cbSelectLang, FormBackground},
        {"ports", Step4.get(), Step4->cbPortSel, FieldColour},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        C.Form->MoveTo(20, 20);
        C.Form->show();
        ASSERT_TRUE(wiztest::WaitUntil([&] { return C.Form->isVisible(); }));
        for (bool Enabled : {true, false}) {
            SCOPED_TRACE(Enabled ? "enabled" : "disabled");
            C.List->setEnabled(Enabled);
            const QImage Shot = C.List->grab().toImage();
            const QRect Inside = Shot.rect().adjusted(2, 2, -2, -2);
            std::map<QRgb, int> Count;
            for (int Y = Inside.top(); Y <= Inside.bottom(); ++Y)
                for (int X = Inside.left(); X <= Inside.right(); ++X)
                    ++Count[Shot.pixel(X, Y) | 0xFF000000u];
            const auto Most =
                std::max_element(Count.begin(), Count.end(),
                                 [](const auto& A, const auto& B) { return A.second < B.second; });
            EXPECT_EQ(QColor(Most->first), C.Background);
            EXPECT_GT(Most->second, Inside.width() * Inside.height() / 2);
        }
        C.List->setEnabled(true);
        C.Form->hide();
    }
}

// The window system's title of every window is the application title; the
// drawn title bars keep the windows' own titles.
TEST_F(AppearanceTest, WindowsCarryTheApplicationTitle) {
    // Step 2's creation set it.
    ASSERT_EQ(Application.Title, "Norva updater");
    TfrmConfirmExit Dialog;
    TranslateTo(lngRussian);
    for (TWizardForm* Form :
         std::initializer_list<TWizardForm*>{Step1.get(), Step4.get(), &Dialog}) {
        Form->MoveTo(20, 20);
        Form->show();
        ASSERT_TRUE(wiztest::WaitUntil([&] { return Form->isVisible(); }));
        ASSERT_NE(Form->windowHandle(), nullptr);
        EXPECT_EQ(Form->windowHandle()->title(), QStringLiteral("Norva updater"));
        Form->hide();
    }
    EXPECT_EQ(Step1->Hint(), Text("lbl_WelcomeToWizard"));
}

TEST(ErrorBoxTest, AddsAFullStopAsThePlatformDoes) {
    struct Case {
        std::string Message, Shown;
    };
    // A full stop follows a last character above "." in code order.
    const Case Cases[] = {
        {"Internal error. String INI file not found", "Internal error. String INI file not found."},
        {"ends.", "ends."},
        {"ends!", "ends!"},
        {"(x)", "(x)"},
        {"a-", "a-"},
        {"a/", "a/."},
        {"port 805", "port 805."},
        {"\xCF\xC7\xD1\xCA", "\xCF\xC7\xD1\xCA."}, // Persian, CP1256
        {"", ""},
    };
    for (const Case& C : Cases) {
        wiztest::Boxes().clear();
        Application.ShowException(Exception(C.Message));
        ASSERT_EQ(wiztest::Boxes().size(), 1u);
        EXPECT_EQ(wiztest::Boxes()[0].Text, C.Shown) << C.Message;
    }
}

// In Persian as in every language the texts keep the alignment of their
// controls: step 2's heading and instructions start at their left edge,
// step 1's list caption ends at its right edge.
TEST_F(AppearanceTest, PersianTextsKeepTheirControlsAlignment) {
    TranslateTo(lngPersian);
    Step2->MoveTo(20, 20);
    Step2->show();
    Step1->MoveTo(20, 20);
    Step1->show();
    ASSERT_TRUE(wiztest::WaitUntil([&] { return Step1->isVisible() && Step2->isVisible(); }));
    struct Case {
        const char* Name;
        TLabel* Label;
        bool AtRight;
    };
    const Case Cases[] = {{"step 2 heading", Step2->Label3, false},
                          {"step 2 instructions", Step2->Label1, false},
                          {"step 1 list caption", Step1->Label1, true}};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        const QImage Shot = C.Label->grab().toImage();
        int Left = -1, Right = -1;
        for (int Y = 0; Y < Shot.height(); ++Y)
            for (int X = 0; X < Shot.width(); ++X)
                if (IsInk(Shot.pixel(X, Y))) {
                    Left = Left < 0 ? X : std::min(Left, X);
                    Right = std::max(Right, X);
                }
        ASSERT_GE(Left, 0) << "no text drawn";
        if (C.AtRight)
            EXPECT_GE(Right, Shot.width() - 6);
        else
            EXPECT_LE(Left, 5);
    }
    Step1->hide();
    Step2->hide();
}

// Step 4's details box, 33 pixels high, shows two lines without a scroll
// bar: with the program's fonts, and with lines of 13 pixels, the details
// font's line height on the platform the layout was made for (and that of
// the stand-in font where the program's fonts are missing).
TEST_F(AppearanceTest, TwoLinesOfDetailsFitWithoutAScrollBar) {
    TMemo* Memo = Step4->memDetails;
    ASSERT_EQ(Memo->height(), 33);
    QFont Stand(QStringLiteral("DejaVu Sans"));
    Stand.setPixelSize(11);
    ASSERT_EQ(QFontMetrics(Stand).lineSpacing(), 13);
    Step4->MoveTo(20, 20);
    Step4->show();
    // After the activation, which clears the results.
    ASSERT_TRUE(wiztest::WaitUntil([&] { return Step4->ActivationCount() == 1; }));
    for (const QFont& Font : {Memo->font(), Stand}) {
        SCOPED_TRACE(QFontInfo(Font).family().toStdString());
        Memo->setFont(Font);
        // The details of a device that was not found, wrapped to two lines.
        SetMemoText(StampDetails(Text("msg_EnsureVelkConnected")), Memo);
        wiztest::WaitUntil([] { return false; }, 100);
        ASSERT_EQ(Memo->document()->firstBlock().layout()->lineCount(), 2);
        EXPECT_FALSE(Memo->verticalScrollBar()->isVisible());
        EXPECT_EQ(Memo->verticalScrollBar()->maximum(), 0);
    }
    Step4->hide();
}

} // namespace
