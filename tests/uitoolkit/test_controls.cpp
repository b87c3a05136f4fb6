#include <gtest/gtest.h>

#include <QImage>

#include "Controls.h"
#include "ImageBtn.h"

namespace {

const std::string RussianDa = "\xC4\xE0";           // "Да" in CP1251
const std::string PersianNext = "\xC8\xDA\xCF\xED"; // a Persian word in CP1256

TEST(Controls, TextsShowTheirBytesInTheFontsCharacterSet) {
    QWidget Parent;
    TLabel Label(&Parent);
    Label.SetCaption(RussianDa);
    EXPECT_EQ(Label.text(), QString::fromLatin1("\xC4\xE0")); // set 0: CP1252
    Label.SetFontCharset(204);
    EXPECT_EQ(Label.text(), QString::fromUtf8("Да"));
    EXPECT_EQ(Label.Caption(), RussianDa);
    Label.SetFontCharset(255);
    Label.SetCaption(PersianNext);
    EXPECT_EQ(Label.text(), QString::fromUtf8("\u0628\u0639\u062F\u064A"));

    TGroupBox Group(&Parent);
    Group.SetFontCharset(204);
    Group.SetCaption(RussianDa);
    EXPECT_EQ(Group.title(), QString::fromUtf8("Да"));

    TStatusBar Status(&Parent);
    Status.SetSimpleText(RussianDa);
    Status.SetFontCharset(204);
    EXPECT_EQ(Status.text(), QString::fromUtf8("Да"));
    EXPECT_EQ(Status.SimpleText(), RussianDa);

    TMemo Memo(&Parent);
    Memo.SetLines({RussianDa, "two"});
    Memo.SetFontCharset(204);
    EXPECT_EQ(Memo.toPlainText(), QString::fromUtf8("Да\ntwo"));
    EXPECT_EQ(Memo.Lines(), (std::vector<std::string>{RussianDa, "two"}));

    TRichEdit Rich(&Parent);
    Rich.SetLines({"<b>", RussianDa});
    Rich.SetFontCharset(204);
    EXPECT_EQ(Rich.toPlainText(), QString::fromUtf8("<b>\nДа"));

    TStaticText Static(&Parent);
    Static.SetCaption("<b>" + RussianDa);
    Static.SetFontCharset(204);
    EXPECT_EQ(Static.text(), QString::fromUtf8("<b>Да"));
    EXPECT_EQ(Static.textFormat(), Qt::PlainText);

    TButton Button(&Parent);
    Button.SetCaption(RussianDa);
    Button.SetFontCharset(204);
    EXPECT_EQ(Button.text(), QString::fromUtf8("Да"));
}

template <class TKind> bool IsA(QWidget* W) {
    return dynamic_cast<TKind*>(W) != nullptr;
}

// The translator's kind tests go by class: kinds that share their text
// handling are still not one another (a bitmap push button is a push button,
// a labeled edit an edit).
TEST(Controls, KindsAreDistinctClasses) {
    QWidget Parent;
    TLabeledEdit* Labeled = new TLabeledEdit(&Parent);
    const std::vector<QWidget*> Kinds{new TLabel(&Parent),
                                      Labeled->EditLabel(),
                                      new TStaticText(&Parent),
                                      new TStatusBar(&Parent),
                                      new TButton(&Parent),
                                      new TBitBtn(&Parent),
                                      new TGroupBox(&Parent),
                                      new TMemo(&Parent),
                                      new TRichEdit(&Parent),
                                      new TEdit(&Parent),
                                      Labeled};
    // In the order of Kinds.
    bool (*const Is[])(QWidget*) = {IsA<TLabel>,     IsA<TBoundLabel>, IsA<TStaticText>,
                                    IsA<TStatusBar>, IsA<TButton>,     IsA<TBitBtn>,
                                    IsA<TGroupBox>,  IsA<TMemo>,       IsA<TRichEdit>,
                                    IsA<TEdit>,      IsA<TLabeledEdit>};
    for (size_t Of = 0; Of < Kinds.size(); ++Of)
        for (size_t Kind = 0; Kind < Kinds.size(); ++Kind) {
            const bool Derived = (Of == 5 && Kind == 4) || (Of == 10 && Kind == 9);
            EXPECT_EQ(Is[Kind](Kinds[Of]), Of == Kind || Derived) << Of << " as " << Kind;
        }
    for (QWidget* W : Kinds)
        EXPECT_NE(dynamic_cast<TFontCharset*>(W), nullptr);
}

TEST(Controls, EditKeepsBytesAcrossCharsetChangeAndModifiedMeansTyped) {
    QWidget Parent;
    TEdit Edit(&Parent);
    Edit.SetFontCharset(204);
    Edit.SetText(RussianDa);
    EXPECT_EQ(Edit.text(), QString::fromUtf8("Да"));
    EXPECT_EQ(Edit.Text(), RussianDa);
    EXPECT_FALSE(Edit.isModified());
    Edit.setModified(true); // as after typing
    Edit.SetFontCharset(0);
    EXPECT_EQ(Edit.Text(), RussianDa);
    EXPECT_EQ(Edit.text(), QString::fromLatin1("\xC4\xE0"));
    EXPECT_TRUE(Edit.isModified());
    Edit.SetText("x");
    EXPECT_FALSE(Edit.isModified());
}

TEST(Controls, ChildOrderPutsWindowlessFirstEachInJoinOrder) {
    TForm Form;
    QWidget* C = Form.Client();
    auto* Status = new TStatusBar(C);
    auto* Label = new TLabel(C);
    auto* Group = new TGroupBox(C);
    auto* Inner = new TLabel(Group);
    auto* Picture = new TImage(C);
    auto* Edit = new TLabeledEdit(C); // its label joins with it
    auto* Button = new TImageBtn(C);
    auto* Gauge = new TGauge(C);
    auto* Memo = new TMemo(C);
    auto* Owned = new QDialog(C); // a window of its own, not a control
    (void)Inner;
    (void)Owned;

    const std::vector<QWidget*> Expected{
        Label, Picture, Edit->EditLabel(), Button, Gauge, Status, Group, Edit, Memo};
    EXPECT_EQ(ChildOrder(&Form), Expected);
    EXPECT_EQ(ChildOrder(Group), std::vector<QWidget*>{Inner});
    EXPECT_TRUE(IsWindowless(Button));
    EXPECT_FALSE(IsWindowless(Edit));
    EXPECT_FALSE(IsWindowless(new QLabel(C))); // kinds go by our classes
}

class TMovedClientForm : public TForm {
public:
    using TForm::SetClientRect;
};

TEST(Controls, FormClientFillsTheWindowUnlessPlaced) {
    TForm Form;
    Form.resize(300, 200);
    Form.show();
    EXPECT_EQ(Form.Client()->geometry(), QRect(0, 0, 300, 200));
    EXPECT_EQ(Form.Client()->parentWidget(), &Form);

    TMovedClientForm Moved;
    Moved.SetClientRect(QRect(3, 25, 200, 100));
    Moved.resize(400, 300);
    Moved.show();
    EXPECT_EQ(Moved.Client()->geometry(), QRect(3, 25, 200, 100));
}

TEST(Controls, LabeledEditLabelStaysThreePixelsAbove) {
    QWidget Parent;
    TLabeledEdit Edit(&Parent);
    TBoundLabel* Label = Edit.EditLabel();
    ASSERT_NE(Label, nullptr);
    EXPECT_EQ(Label->parentWidget(), &Parent);
    EXPECT_EQ(dynamic_cast<TLabel*>(static_cast<QWidget*>(Label)), nullptr);

    Edit.SetBounds(10, 60, 120, 21);
    Label->SetCaption("Caption");
    EXPECT_EQ(Label->x(), 10);
    EXPECT_EQ(Label->y() + Label->height() + 3, 60);
    Label->SetCaption("Two\nlines"); // taller
    EXPECT_EQ(Label->y() + Label->height() + 3, 60);
    Edit.move(40, 90);
    Parent.show();
    EXPECT_EQ(Label->pos(), QPoint(40, 90 - Label->height() - 3));
}

TEST(Controls, GaugeDrawsBorderBarAndHoldsItsRange) {
    QWidget Parent;
    TGauge Gauge(&Parent);
    Gauge.resize(102, 20);
    Gauge.SetProgress(150);
    EXPECT_EQ(Gauge.Progress(), 100);
    Gauge.SetProgress(-5);
    EXPECT_EQ(Gauge.Progress(), 0);
    Gauge.SetProgress(50);

    const QImage Shot = Gauge.grab().toImage();
    EXPECT_EQ(QColor(Shot.pixel(0, 0)), Gauge.palette().color(QPalette::WindowText));
    EXPECT_EQ(QColor(Shot.pixel(101, 19)), Gauge.palette().color(QPalette::WindowText));
    EXPECT_EQ(QColor(Shot.pixel(3, 3)), Gauge.ForeColor);
    EXPECT_EQ(QColor(Shot.pixel(98, 3)), Gauge.BackColor);
    // Half of the 100 inner pixels are filled.
    EXPECT_EQ(QColor(Shot.pixel(50, 3)), Gauge.ForeColor);
    EXPECT_EQ(QColor(Shot.pixel(51, 3)), Gauge.BackColor);
}

// The columns of Shot that hold text: pixels clearly darker than the
// background. -1, -1 when there is none.
std::pair<int, int> InkColumns(const QImage& Shot) {
    int Left = -1, Right = -1;
    for (int X = 0; X < Shot.width(); ++X)
        for (int Y = 0; Y < Shot.height(); ++Y)
            if (qGray(Shot.pixel(X, Y)) < 128) {
                if (Left < 0)
                    Left = X;
                Right = X;
                break;
            }
    return {Left, Right};
}

// The windows are laid out left to right in every language: a right-to-left
// text keeps the side the control is aligned to.
TEST(Controls, RightToLeftTextKeepsTheAlignment) {
    QWidget Parent;
    Parent.resize(400, 100);
    QPalette P = Parent.palette();
    P.setColor(QPalette::Window, Qt::white);
    P.setColor(QPalette::Base, Qt::white);
    P.setColor(QPalette::WindowText, Qt::black);
    P.setColor(QPalette::Text, Qt::black);
    Parent.setPalette(P);
    auto* Label = new TLabel(&Parent);
    auto* Wrapped = new TLabel(&Parent);
    Wrapped->setWordWrap(true);
    auto* Right = new TLabel(&Parent);
    Right->setAlignment(Qt::AlignRight | Qt::AlignTop);
    auto* Status = new TStatusBar(&Parent);
    auto* Edit = new TEdit(&Parent);
    Edit->setFrame(false);
    struct Case {
        const char* Name;
        QWidget* Control;
        bool AtRight;
    };
    const Case Cases[] = {{"label", Label, false},
                          {"wrapped label", Wrapped, false},
                          {"right-aligned label", Right, true},
                          {"status bar", Status, false},
                          {"edit", Edit, false}};
    for (const Case& C : Cases) {
        C.Control->setAutoFillBackground(true);
        C.Control->resize(300, 22);
        if (auto* F = dynamic_cast<TFontCharset*>(C.Control))
            F->SetFontCharset(255);
    }
    for (TLabel* L : {Label, Wrapped, Right})
        L->SetCaption(PersianNext);
    Status->SetSimpleText(PersianNext);
    Edit->SetText(PersianNext);
    Parent.show();
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        const auto [Left, RightInk] = InkColumns(C.Control->grab().toImage());
        ASSERT_GE(Left, 0) << "no text drawn";
        if (C.AtRight)
            EXPECT_GT(RightInk, 300 - 8);
        else
            EXPECT_LT(Left, 8);
    }
}

} // namespace
