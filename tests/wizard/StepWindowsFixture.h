#pragma once

// The windows of steps 1, 2, 3 and 6, made afresh for each test, with the
// translator over them and the program's language files.

#include <gtest/gtest.h>

#include <memory>

#include "FormTranslation.h"
#include "UpdateNVProcess.h"
#include "WizardTestSupport.h"
#include "stepCheckCard_3.h"
#include "stepConnectCard_2.h"
#include "stepFinish_6.h"
#include "stepSelectLang_1.h"

class StepWindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        FOldLangDir = LangDir;
        LangDir = wiztest::SourceLangDir();
        SkipToFinish = false;
        FinishMessage.clear();
        Application.Title.clear();
        wiztest::Boxes().clear();
        // In the main block's order of creation.
        Step1 = std::make_unique<TFrmSelectLang>();
        Step2 = std::make_unique<TFrmConnectCard>();
        Step3 = std::make_unique<TFrmStepCheckCard>();
        Step6 = std::make_unique<TfrmFinish>();
        Forms = {Step1.get(), Step2.get(), Step3.get(), Step6.get()};
        Translator = std::make_unique<TFormTranslator>(&Forms);
    }

    void TearDown() override {
        Step6.reset();
        Step3.reset();
        Step2.reset();
        Step1.reset();
        Translator.reset();
        UpdateEngine.reset();
        LangDir = FOldLangDir;
    }

    // The text of Key in the current language, as the translator finds it.
    static std::string Text(const std::string& Key) { return Translator->TranslateString(Key); }

    // Whether the translator collected Control (with any key).
    static bool Collected(const QWidget* Control) { return wiztest::Collected(Control); }

    std::unique_ptr<TFrmSelectLang> Step1;
    std::unique_ptr<TFrmConnectCard> Step2;
    std::unique_ptr<TFrmStepCheckCard> Step3;
    std::unique_ptr<TfrmFinish> Step6;
    TFormList Forms;

private:
    std::string FOldLangDir;
};
