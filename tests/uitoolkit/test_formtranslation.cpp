#include <gtest/gtest.h>

#include <QTest>

#include <memory>

#include "Controls.h"
#include "FormTranslation.h"
#include "ImageBtn.h"
#include "PaintCounter.h"
#include "TestFiles.h"

namespace {

const std::string English = "[main]\n"
                            "lbl_Title=Window title\n"
                            "lbl_Heading=Heading\n"
                            "lbl_Next=Next\n"
                            "lbl_Group=Group\n"
                            "lbl_Inner=Inner\n"
                            "lbl_Edit=Edit label\n"
                            "lbl_Rich=Rich text\n"
                            "lbl_OnlyEnglish=English only\n"
                            "lbl_EmptyRu=English for empty\n";

// CP1251 bytes.
const std::string RuTitle = "\xCE\xEA\xED\xEE", RuHeading = "\xC7\xE0\xE3",
                  RuNext = "\xC4\xE0\xEB\xE5\xE5", RuGroup = "\xC3\xF0", RuInner = "\xC2\xED",
                  RuEdit = "\xCF\xEE\xEB\xE5", RuRich = "\xD2\xE5\xEA\xF1\xF2";
// A language file's text from its key = value pairs.
std::string MainSection(const std::vector<std::pair<std::string, std::string>>& Pairs) {
    std::string Text = "[main]\n";
    for (const auto& [Key, Value] : Pairs)
        Text += Key + "=" + Value + "\n";
    return Text;
}

const std::string Russian = MainSection({{"lbl_Title", RuTitle},
                                         {"lbl_Heading", RuHeading},
                                         {"lbl_Next", RuNext},
                                         {"lbl_Group", RuGroup},
                                         {"lbl_Inner", RuInner},
                                         {"lbl_Edit", RuEdit},
                                         {"lbl_Rich", RuRich},
                                         {"lbl_EmptyRu", ""}});

const std::string German = "[main]\nlbl_Next=Weiter\nlbl_Heading=Titel\nlbl_Rich=Text\n";

// A step-like window with every kind of control, built in a mixed order of
// windowed and windowless children.
struct TTestForm {
    TTestForm() {
        QWidget* C = Form.Client();
        Status = new TStatusBar(C);
        Status->SetSimpleText("Ready");
        Pic1 = new TImage(C);
        Heading = new TLabel(C);
        Heading->SetCaption("~lbl_Heading");
        Pic2 = new TImage(C);
        Next = new TImageBtn(C);
        Next->Caption2 = "~lbl_Next";
        Memo = new TMemo(C);
        Memo->SetLines({"details"});
        Group = new TGroupBox(C);
        Group->SetCaption("~lbl_Group");
        Radio = new TRadioButton(Group);
        Radio->setText("Choice");
        Inner = new TLabel(Group);
        Inner->SetCaption("~lbl_Inner");
        Labeled = new TLabeledEdit(C);
        Labeled->EditLabel()->SetCaption("~lbl_Edit");
        Labeled->SetText("typed");
        Bit = new TBitBtn(C);
        Bit->SetCaption("~lbl_Next");
        Static = new TStaticText(C);
        Static->SetCaption("~lbl_Missing");
        Rich = new TRichEdit(C);
        Rich->SetLines({"~lbl_Rich", "second"});
        Box = new QWidget(C);
        Hidden = new TLabel(Box);
        Hidden->SetCaption("~lbl_Heading");
        OnlyEnglish = new TLabel(C);
        OnlyEnglish->SetCaption("~lbl_OnlyEnglish");
        EmptyRu = new TLabel(C);
        EmptyRu->SetCaption("~lbl_EmptyRu");
        Form.SetHint("~lbl_Title");

        // A window without keys: nothing of it is collected.
        auto* Plain = new TLabel(Other.Client());
        Plain->SetCaption("plain text");
        new TImage(Other.Client());
        Other.SetHint("Title");
    }
    TForm Form, Other;
    TStatusBar* Status;
    TImage *Pic1, *Pic2;
    TLabel *Heading, *Inner, *Hidden, *OnlyEnglish, *EmptyRu;
    TImageBtn* Next;
    TMemo* Memo;
    TGroupBox* Group;
    TRadioButton* Radio;
    TLabeledEdit* Labeled;
    TBitBtn* Bit;
    TStaticText* Static;
    TRichEdit* Rich;
    QWidget* Box;
};

class FormTranslation : public ::testing::Test {
protected:
    void SetUp() override {
        Dir.Write("lang/lngEnglish.ini", English);
        Dir.Write("lang/lngRussian.ini", Russian);
        Dir.Write("lang/lngGerman.ini", German);
        LangDir = (Dir.Path() / "lang").string() + "/";
        Forms = {&W.Form, &W.Other};
        T = std::make_unique<TFormTranslator>(&Forms);
    }
    void TearDown() override {
        T.reset();
        LangDir = "lang/";
    }
    void TranslateTo(TLanguageID Language) {
        T->Language = Language;
        T->TranslateAll();
    }
    // Every text and character set the retranslation may touch.
    std::vector<std::string> Snapshot() const {
        auto Set = [](const TFontCharset* C) { return std::to_string(C->FontCharset()); };
        std::vector<std::string> S{W.Heading->Caption(),
                                   Set(W.Heading),
                                   W.Next->Caption2,
                                   Set(W.Next),
                                   W.Group->Caption(),
                                   Set(W.Group),
                                   W.Inner->Caption(),
                                   Set(W.Inner),
                                   W.Labeled->EditLabel()->Caption(),
                                   Set(W.Labeled->EditLabel()),
                                   W.Bit->Caption(),
                                   Set(W.Bit),
                                   W.Static->Caption(),
                                   Set(W.Static),
                                   W.OnlyEnglish->Caption(),
                                   W.EmptyRu->Caption(),
                                   W.Form.Hint(),
                                   Set(&W.Form),
                                   Set(W.Status),
                                   Set(W.Memo)};
        for (const std::string& Line : W.Rich->Lines())
            S.push_back(Line);
        return S;
    }

    TTempDir Dir;
    TTestForm W;
    TFormList Forms;
    std::unique_ptr<TFormTranslator> T;
};

TEST_F(FormTranslation, CreationCollectsInChildOrderWindowLast) {
    const std::vector<std::pair<QWidget*, std::string>> Expected{
        // windowless children first
        {W.Heading, "~lbl_Heading"},
        {W.Pic2, ""}, // after a keyed label; the picture before it is not collected
        {W.Next, "~lbl_Next"},
        {W.Labeled->EditLabel(), ""},
        {W.OnlyEnglish, "~lbl_OnlyEnglish"},
        {W.EmptyRu, "~lbl_EmptyRu"},
        // then the windowed ones
        {W.Status, ""},
        {W.Memo, ""},
        {W.Group, "~lbl_Group"},
        {W.Inner, "~lbl_Inner"}, // the group box's own pass
        {W.Radio, ""},
        {W.Labeled, "~lbl_Edit"},
        {W.Bit, "~lbl_Next"},
        {W.Static, "~lbl_Missing"},
        {W.Rich, "~lbl_Rich"},
        {W.Box, ""}, // its children are not scanned
        {&W.Form, "~lbl_Title"},
    };
    ASSERT_EQ(T->Items().size(), Expected.size());
    for (size_t I = 0; I < Expected.size(); ++I) {
        EXPECT_EQ(T->Items()[I]->Component, Expected[I].first) << I;
        EXPECT_EQ(T->Items()[I]->Key, Expected[I].second) << I;
    }
    // Creation translates nothing.
    EXPECT_EQ(W.Heading->Caption(), "~lbl_Heading");
    EXPECT_EQ(T->Language, lngEnglish);
}

TEST_F(FormTranslation, RussianSetsTextsAndCharsetByKind) {
    TranslateTo(lngRussian);
    EXPECT_EQ(W.Heading->Caption(), RuHeading);
    EXPECT_EQ(W.Heading->text(), QString::fromUtf8("Заг"));
    EXPECT_EQ(W.Next->Caption2, RuNext);
    EXPECT_EQ(W.Next->FontCharset(), 204);
    EXPECT_EQ(W.Group->title(), QString::fromUtf8("Гр"));
    EXPECT_EQ(W.Inner->Caption(), RuInner);
    EXPECT_EQ(W.Bit->text(), QString::fromUtf8("Далее"));
    EXPECT_EQ(W.Form.Hint(), RuTitle);
    EXPECT_EQ(W.Form.FontCharset(), 204);

    // The labeled edit: its label's caption and set, not the edit's.
    EXPECT_EQ(W.Labeled->EditLabel()->Caption(), RuEdit);
    EXPECT_EQ(W.Labeled->EditLabel()->FontCharset(), 204);
    EXPECT_EQ(W.Labeled->FontCharset(), 0);
    EXPECT_EQ(W.Labeled->Text(), "typed");

    // The rich text box holds the translation as its one line.
    EXPECT_EQ(W.Rich->Lines(), std::vector<std::string>{RuRich});

    // Collected for the set only: texts stay.
    EXPECT_EQ(W.Status->SimpleText(), "Ready");
    EXPECT_EQ(W.Status->FontCharset(), 204);
    EXPECT_EQ(W.Memo->Lines(), std::vector<std::string>{"details"});
    EXPECT_EQ(W.Memo->FontCharset(), 204);
    EXPECT_EQ(W.Radio->text(), "Choice");

    // Fallbacks: English, then the key without "~".
    EXPECT_EQ(W.OnlyEnglish->Caption(), "English only");
    EXPECT_EQ(W.EmptyRu->Caption(), "English for empty");
    EXPECT_EQ(W.Static->Caption(), "lbl_Missing");

    // Not scanned, so unchanged.
    EXPECT_EQ(W.Hidden->Caption(), "~lbl_Heading");
    EXPECT_EQ(W.Hidden->FontCharset(), 0);

    // The language file is closed again: no lookup outside a retranslation.
    EXPECT_EQ(T->LookupKey("~lbl_Next"), "~lbl_Next");
    EXPECT_EQ(T->LookupKey(""), "");
}

TEST_F(FormTranslation, RetranslationWorksFromTheRememberedKeys) {
    TranslateTo(lngRussian);
    const auto First = Snapshot();
    TranslateTo(lngGerman);
    EXPECT_EQ(W.Next->Caption2, "Weiter");
    EXPECT_EQ(W.Next->FontCharset(), 0);
    EXPECT_EQ(W.Group->Caption(), "Group"); // not in German: English
    EXPECT_EQ(W.Rich->Lines(), std::vector<std::string>{"Text"});
    EXPECT_NE(Snapshot(), First);
    TranslateTo(lngRussian);
    EXPECT_EQ(Snapshot(), First);
}

TEST_F(FormTranslation, EnglishLooksEachKeyUpOnce) {
    const size_t Before = T->LookupCount();
    TranslateTo(lngEnglish);
    // Eleven keyed items; empty keys need no lookup, and English no second one.
    EXPECT_EQ(T->LookupCount() - Before, 11u);
    EXPECT_EQ(W.Static->Caption(), "lbl_Missing");
    EXPECT_EQ(W.Form.Hint(), "Window title");
}

TEST_F(FormTranslation, ImageButtonIsNotRepainted) {
    W.Form.resize(400, 300);
    W.Next->setGeometry(250, 200, 114, 33); // clear of the repainting labels
    TPaintCounter Counter(W.Next);
    ASSERT_TRUE(Counter.Exposed);
    TranslateTo(lngRussian);
    EXPECT_EQ(Counter.Paints(), 0);
    EXPECT_EQ(W.Next->Caption2, RuNext);
}

// The kinds that nothing else stands in for: a plain push button (a bitmap
// one would pass by its own row) takes text and set; the rich text box takes
// the text as its one line and keeps its set.
TEST(WriteRules, PlainButtonAndRichTextBox) {
    TForm Form;
    auto* Button = new TButton(Form.Client());
    Button->SetCaption("~lbl_Next");
    auto* Rich = new TRichEdit(Form.Client());
    Rich->SetLines({"~lbl_Rich", "second"});
    TFormTranslator::SetControlText(Button, RuNext, 204);
    TFormTranslator::SetControlText(Rich, RuRich, 204);
    EXPECT_EQ(Button->Caption(), RuNext);
    EXPECT_EQ(Button->FontCharset(), 204);
    EXPECT_EQ(Button->text(), QString::fromUtf8("Далее"));
    EXPECT_EQ(Rich->Lines(), std::vector<std::string>{RuRich});
    EXPECT_EQ(Rich->FontCharset(), 0);
}

// The shipped language files.
TEST(ShippedLanguages, ImageButtonAndTitleInEachCharacterSet) {
    LangDir = NV_LANG_DIR;
    TForm Form;
    auto* Next = new TImageBtn(Form.Client());
    Next->Caption2 = "~lbl_Next";
    auto* Label = new TLabel(Form.Client());
    Label->SetCaption("~lbl_Next");
    Form.SetHint("~lbl_CardSearch");
    TFormList Forms{&Form};
    TFormTranslator T(&Forms);
    ASSERT_EQ(T.Items().size(), 3u);

    struct {
        TLanguageID Language;
        uint8_t Charset;
        const char* Next;
    } Cases[] = {
        {lngRussian, 204, "Далее"},
        {lngPolish, 238, "Dalej"},
        {lngPersian, 255, "\u0628\u0639\u062F\u064A"},
        {lngEnglish, 0, "Next"},
    };
    for (const auto& C : Cases) {
        T.Language = C.Language;
        T.TranslateAll();
        EXPECT_EQ(Next->FontCharset(), C.Charset) << C.Language;
        EXPECT_EQ(Label->FontCharset(), C.Charset);
        EXPECT_EQ(Form.FontCharset(), C.Charset);
        EXPECT_EQ(Next->Caption2, Label->Caption());
        EXPECT_EQ(Label->text(), QString::fromUtf8(C.Next)) << C.Language;
        EXPECT_FALSE(Form.Hint().empty());
        EXPECT_NE(Form.Hint()[0], '~');
    }
    T.Language = lngPolish;
    T.TranslateAll();
    EXPECT_EQ(Form.Hint(), "Sprawdzanie karty");
    LangDir = "lang/";
}

// After a group box the running text of the window's pass is the group
// box's caption, whatever its own pass ended with: a memo that follows is
// collected (for the character set) exactly when that caption is a key.
TEST(GroupBoxCarryOver, TheCaptionGoesOnToTheNextChild) {
    LangDir = NV_LANG_DIR;
    struct {
        const char* Before; // a windowless label ahead of the windowed children
        const char* Caption;
        const char* Inner; // the group box's last child's text
        bool MemoCollected;
    } Cases[] = {
        {"plain", "~lbl_Next", "plain", true},
        {"plain", "plain", "~lbl_Next", false},
        {"~lbl_Next", "", "~lbl_Next", false},
        {"~lbl_Next", "~lbl_Back", "", true},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(std::string(C.Before) + " / " + C.Caption + " / " + C.Inner);
        TForm Form;
        auto* Label = new TLabel(Form.Client());
        Label->SetCaption(C.Before);
        auto* Group = new TGroupBox(Form.Client());
        Group->SetCaption(C.Caption);
        new TRadioButton(Group);
        auto* Inner = new TLabel(Group);
        Inner->SetCaption(C.Inner);
        auto* Memo = new TMemo(Form.Client());
        Memo->SetLines({"details"});
        TFormList Forms{&Form};
        TFormTranslator T(&Forms);
        bool Collected = false;
        for (const auto& Item : T.Items())
            if (Item->Component == Memo) {
                Collected = true;
                EXPECT_EQ(Item->Key, "");
            }
        EXPECT_EQ(Collected, C.MemoCollected);
        if (!Collected)
            continue;
        T.Language = lngRussian;
        T.TranslateAll();
        EXPECT_EQ(Memo->FontCharset(), 204);
        EXPECT_EQ(Memo->Lines(), std::vector<std::string>{"details"});
    }
    LangDir = "lang/";
}

} // namespace
