// Step 1: the first showing translates every window into English; a pick
// in the list translates them all again, and a later showing keeps it.

#include <QIcon>

#include "StepWindowsFixture.h"

namespace {

using StepSelectLangTest = StepWindowsTest;

// A keyed text of one of the windows and how to read it.
struct TKeyedText {
    const char* Key;
    std::function<std::string()> Read;
};

std::vector<TKeyedText> KeyedTexts(TFrmSelectLang* S1, TFrmConnectCard* S2, TFrmStepCheckCard* S3,
                                   TfrmFinish* S6) {
    return {
        {"lbl_WelcomeToWizard", [=] { return S1->Hint(); }},
        {"lbl_WelcomeToWizard", [=] { return S1->Label3->Caption(); }},
        {"lbl_SelectLang", [=] { return S1->Label1->Caption(); }},
        {"lbl_Next", [=] { return S1->btnNext->Caption2; }},
        {"lbl_Cancel", [=] { return S1->btnCancel->Caption2; }},
        {"lbl_connectcard_title", [=] { return S2->Hint(); }},
        {"lbl_connectcheckcard", [=] { return S2->Label3->Caption(); }},
        {"lbl_connectcard", [=] { return S2->Label1->Caption(); }},
        {"lbl_Back", [=] { return S2->btnPrev->Caption2; }},
        {"lbl_CardSearch", [=] { return S3->Hint(); }},
        {"lbl_CardSearchInProgress", [=] { return S3->Label1->Caption(); }},
        {"lbl_CardSerial", [=] { return S3->leCardSerial->EditLabel()->Caption(); }},
        {"lbl_Finished", [=] { return S6->Hint(); }},
        {"lbl_FinishedMessage", [=] { return S6->Label1->Caption(); }},
        {"lbl_finish", [=] { return S6->btnCancel->Caption2; }},
    };
}

// The character set that the translator gave a collected control, or -1
// for a kind whose own font it leaves alone.
int CharsetOf(QWidget* Control) {
    if (auto* edit = dynamic_cast<TLabeledEdit*>(Control))
        return edit->EditLabel()->FontCharset();
    if (auto* c = dynamic_cast<TFontCharset*>(Control))
        return c->FontCharset();
    return -1;
}

} // namespace

TEST_F(StepSelectLangTest, ListsTheElevenLanguagesWithFlags) {
    const char* const names[] = {"English",   "Croatian",        "French",  "German",
                                 "Italian",   "Polish",          "Russian", "Spanish",
                                 "Ukrainian", "Portuguese (BR)", "Persian"};
    ASSERT_EQ(Step1->cbSelectLang->count(), LanguageCount);
    for (int i = 0; i < LanguageCount; ++i) {
        EXPECT_EQ(Step1->cbSelectLang->itemText(i).toStdString(), names[i]);
        EXPECT_FALSE(Step1->cbSelectLang->itemIcon(i).isNull()) << names[i];
    }
    EXPECT_EQ(Step1->cbSelectLang->ItemIndex(), 0);
}

TEST_F(StepSelectLangTest, FirstShowingTranslatesEveryWindowIntoEnglish) {
    const auto texts = KeyedTexts(Step1.get(), Step2.get(), Step3.get(), Step6.get());
    // Before the first showing the windows hold their keys.
    for (const auto& t : texts)
        EXPECT_EQ(t.Read(), std::string("~") + t.Key);

    const int32_t result = wiztest::RunModal(Step1.get(), [&] {
        EXPECT_EQ(Translator->Language, lngEnglish);
        EXPECT_EQ(Step1->Hint(), "Welcome to the Norva card update wizard");
        EXPECT_EQ(Step3->leCardSerial->EditLabel()->Caption(), "Card serial number");
        EXPECT_EQ(Step6->btnCancel->Caption2, "Finish");
        for (const auto& t : texts)
            EXPECT_EQ(t.Read(), Text(t.Key)) << t.Key;
        wiztest::Click(Step1->btnNext);
    });
    EXPECT_EQ(result, mrOk);
}

TEST_F(StepSelectLangTest, CollectsStatusLinesAndDetailsMemoForTheCharset) {
    for (TStepForm* form :
         std::initializer_list<TStepForm*>{Step1.get(), Step2.get(), Step3.get(), Step6.get()})
        EXPECT_TRUE(Collected(form->StatusLine)) << form->Hint();
    EXPECT_TRUE(Collected(Step3->memDetails));
    EXPECT_TRUE(Collected(Step3->leCardSerial));
}

TEST_F(StepSelectLangTest, PickingRussianTranslatesAllWindowsAndBackKeepsIt) {
    const auto texts = KeyedTexts(Step1.get(), Step2.get(), Step3.get(), Step6.get());
    Step3->StatusLine->SetSimpleText("kept");

    EXPECT_EQ(wiztest::RunModal(Step1.get(),
                                [&] {
                                    Step1->cbSelectLang->SetItemIndex(lngRussian);
                                    emit Step1->cbSelectLang->activated(lngRussian);
                                    wiztest::Click(Step1->btnNext);
                                }),
              mrOk);
    EXPECT_EQ(Translator->Language, lngRussian);
    ASSERT_NE(Text("lbl_Next"), "Next");
    for (const auto& t : texts)
        EXPECT_EQ(t.Read(), Text(t.Key)) << t.Key;
    for (const auto& item : FormTranslator()->Items()) {
        const int charset = CharsetOf(item->Component);
        if (charset >= 0) {
            EXPECT_EQ(charset, 204) << item->Key;
        }
    }
    EXPECT_EQ(Step3->StatusLine->SimpleText(), "kept");
    EXPECT_EQ(Application.Title, "Norva updater");

    // Back from step 2 shows step 1 again: nothing is translated anew.
    const size_t lookups = Translator->LookupCount();
    EXPECT_EQ(wiztest::RunModal(Step1.get(),
                                [&] {
                                    EXPECT_EQ(Step1->cbSelectLang->ItemIndex(), lngRussian);
                                    wiztest::Click(Step1->btnNext);
                                }),
              mrOk);
    EXPECT_EQ(Translator->LookupCount(), lookups);
    EXPECT_EQ(Translator->Language, lngRussian);
    EXPECT_EQ(Step2->Label1->Caption(), Text("lbl_connectcard"));
}

TEST_F(StepSelectLangTest, EachPickRetranslates) {
    const struct {
        TLanguageID Language;
        uint8_t Charset;
    } picks[] = {{lngPolish, 238}, {lngGerman, 0}, {lngPersian, 255}, {lngEnglish, 0}};
    EXPECT_EQ(wiztest::RunModal(Step1.get(),
                                [&] {
                                    for (const auto& p : picks) {
                                        Step1->cbSelectLang->SetItemIndex(p.Language);
                                        emit Step1->cbSelectLang->activated(p.Language);
                                        EXPECT_EQ(Translator->Language, p.Language);
                                        EXPECT_EQ(Step2->btnNext->FontCharset(), p.Charset);
                                        EXPECT_EQ(Step6->Hint(), Text("lbl_Finished"));
                                    }
                                    wiztest::Click(Step1->btnNext);
                                }),
              mrOk);
}
