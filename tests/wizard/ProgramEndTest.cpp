// The end of the program when the engine still holds the card: the wizard
// run as the program's main block runs it, against a private pcscd with the
// virtual card and the update server simulator. The engine keeps the card
// to the end of the run; then it lets go of it, before the program's statics
// (the PC/SC binding among them) end. This program has no other case, so
// its own exit is that order's check.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "DlgConfirm.h"
#include "HeadlessSession.h"
#include "KtPCSC.h"
#include "MainBlock.h"
#include "UpdateNVProcess.h"
#include "WizardTestSupport.h"
#include "stepCheckCard_3.h"
#include "stepConnectCard_2.h"
#include "stepSelectLang_1.h"

namespace {

// The PC/SC result of an exclusive connection to Reader from a context of
// its own: a sharing violation while another holds the card.
int32_t ConnectAlone(const std::string& Reader) {
    TKtSCardContext Context = 0;
    int32_t R = KtSCardEstablishContext(cSCardScopeUser, Context);
    if (R != cSCardSuccess)
        return R;
    TKtSCardHandle Card = 0;
    uint32_t Protocol = 0;
    R = KtSCardConnect(Context, Reader, cSCardShareExclusive, cSCardProtocolT0, Card, Protocol);
    if (R == cSCardSuccess)
        KtSCardDisconnect(Card, cSCardLeaveCard);
    KtSCardReleaseContext(Context);
    return R;
}

// Runs when the program's statics begin to end, before the PC/SC binding's.
void NoEngineLeft() {
    if (UpdateEngine) {
        std::fprintf(stderr, "the update engine outlived the program's end\n");
        std::fflush(stderr);
        _exit(3);
    }
}

} // namespace

TEST(ProgramEndTest, ACardHeldAtTheEndIsLetGoBeforeTheStaticsEnd) {
    TSimScenario Server;
    e2e::UseSessionKey(Server);
    e2e::TSessionWorld World("preset norva\n", Server);
    const std::string Reader = World.Sandbox().ReaderName(0);
    bool Checked = false;
    bool HeldAtTheEnd = false;
    bool Late = false;

    // Steps 1 and 2 by Next; on step 3, once the card check has found the
    // card, Cancel and Yes. The engine's waits are not slept.
    wiztest::TStepDriver User;
    User.OnEngine = [](TNorvaUpdate& Engine) { Engine.Hooks.Sleep = [](uint32_t) {}; };
    User.OnTurn = [&](int Step, TStepForm& Form) {
        if (Step != 3 && !Late) {
            wiztest::Click(Form.btnNext);
            return true;
        }
        if (!Form.btnCancel->isEnabled())
            return false;
        Checked = !Late;
        EXPECT_TRUE(FrmStepCheckCard->imgSuccess->isVisible())
            << FrmStepCheckCard->Label1->Caption();
        return wiztest::CancelWhenEnabled(Step, Form);
    };
    User.Run(
        [&] {
            // As the program's main block has it.
            const TEngineEnd EngineEnd;
            RunWizard();
            // The windows are gone; the engine keeps the card to the end.
            HeldAtTheEnd = ConnectAlone(Reader) != cSCardSuccess;
        },
        30000,
        [&] {
            ADD_FAILURE() << "the wizard still ran";
            Late = true;
        });
    std::atexit(NoEngineLeft);

    EXPECT_TRUE(Checked);
    EXPECT_TRUE(HeldAtTheEnd) << "the engine held no card";
    EXPECT_EQ(UpdateEngine, nullptr);
    EXPECT_EQ(ConnectAlone(Reader), cSCardSuccess) << "the card is still held";
}
