// The main block with the real windows: creation, the step list, the
// translator and the end that frees them.

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>

#include "DlgConfirm.h"
#include "MainBlock.h"
#include "Registry.h"
#include "SysUtils.h"
#include "TestFiles.h"
#include "UpdateNVProcess.h"
#include "WizardTestSupport.h"
#include "stepCheckCard_3.h"
#include "stepCheckVelk_4.h"
#include "stepConnectCard_2.h"
#include "stepFinish_6.h"
#include "stepSelectLang_1.h"
#include "stepUpdate_5.h"

using namespace wiztest;

namespace {

class MainBlockTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("NVUPDATER_REGISTRY", Registry.Path().c_str(), 1);
        Boxes().clear();
    }
    void TearDown() override {
        UpdateEngine.reset();
        unsetenv("NVUPDATER_REGISTRY");
        LangDir = SourceLangDir();
    }

    bool Stored(const std::string& Name) const {
        std::unique_ptr<TRegKey> Key;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, RegKeyPath, KEY_QUERY_VALUE, Key) != ERROR_SUCCESS)
            return false;
        uint32_t V = 0, Size = 4;
        return RegQueryValueEx(Key.get(), Name, nullptr, &V, &Size) == ERROR_SUCCESS;
    }

    static void ExpectAllFreed() {
        EXPECT_EQ(StepForms, nullptr);
        EXPECT_EQ(Translator, nullptr);
        EXPECT_EQ(FrmSelectLang, nullptr);
        EXPECT_EQ(FrmConnectCard, nullptr);
        EXPECT_EQ(FrmStepCheckCard, nullptr);
        EXPECT_EQ(FrmStepCheckVelk, nullptr);
        EXPECT_EQ(StepUpdateFrm, nullptr);
        EXPECT_EQ(frmFinish, nullptr);
        EXPECT_EQ(frmConfirmExit, nullptr);
    }

    TTempDir Registry;
};

} // namespace

TEST_F(MainBlockTest, ListInStepOrderStep5HandlerInstalledAndAllFreedAtTheEnd) {
    const auto TopLevels = QApplication::topLevelWidgets().size();
    bool Checked = false;
    auto* Poll = new QTimer;
    QObject::connect(Poll, &QTimer::timeout, [&, Poll] {
        if (!FrmSelectLang || !FrmSelectLang->isVisible() || FrmSelectLang->ActivationCount() == 0)
            return;
        Poll->stop();
        ASSERT_TRUE(StepForms && Translator);
        ASSERT_EQ(StepForms->Count(), 7u);
        const TStepFormList& L = *StepForms;
        EXPECT_EQ(L[0], FrmSelectLang);
        EXPECT_EQ(L[1], FrmConnectCard);
        EXPECT_EQ(L[2], FrmStepCheckCard);
        EXPECT_EQ(L[3], FrmStepCheckVelk);
        EXPECT_EQ(L[4], StepUpdateFrm);
        EXPECT_EQ(L[5], frmFinish);
        EXPECT_EQ(L[6], frmConfirmExit);
        ASSERT_TRUE(FormTranslator()) << "the translator takes no windows";
        EXPECT_EQ(FormTranslator()->Forms(), &L.Forms());
        // Step 5 is made after step 6, so its hint handler is the one left.
        Application.Hint = "probe";
        ASSERT_TRUE(Application.OnHint);
        Application.OnHint();
        EXPECT_EQ(StepUpdateFrm->StatusLine->SimpleText(), "probe");
        EXPECT_EQ(frmFinish->StatusLine->SimpleText(), "");
        Application.Hint.clear();
        // The first showing translated every window into English.
        EXPECT_NE(FrmConnectCard->btnNext->Caption2, "~lbl_Next");
        Checked = true;
        AnswerConfirm(true);
        Click(FrmSelectLang->btnCancel);
    });
    Poll->start(5);
    RunWizard();
    delete Poll;
    EXPECT_TRUE(Checked);
    ExpectAllFreed();
    EXPECT_EQ(QApplication::topLevelWidgets().size(), TopLevels);
    // Step 4 was never shown, but freeing it saved its settings.
    EXPECT_TRUE(Stored("Port"));
    EXPECT_TRUE(Stored("ManualPort"));
}

TEST_F(MainBlockTest, MissingEnglishFileFreesTheWindowsAndPassesTheErrorOn) {
    TTempDir Empty;
    LangDir = Empty.Path().string() + "/";
    const auto TopLevels = QApplication::topLevelWidgets().size();
    try {
        RunWizard();
        ADD_FAILURE() << "no exception";
    } catch (const Exception& E) {
        EXPECT_STREQ(E.what(), "Internal error. String INI file not found");
    }
    ExpectAllFreed();
    EXPECT_EQ(QApplication::topLevelWidgets().size(), TopLevels);
    EXPECT_TRUE(Stored("Port"));
}
