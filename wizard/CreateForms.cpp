#include "MainBlock.h"

#include "DlgConfirm.h"
#include "stepCheckCard_3.h"
#include "stepCheckVelk_4.h"
#include "stepConnectCard_2.h"
#include "stepFinish_6.h"
#include "stepSelectLang_1.h"
#include "stepUpdate_5.h"

namespace {

// Makes the window of Own and names it in Variable.
template <class TWindow> void Make(std::unique_ptr<TWindow>& Own, TWindow*& Variable) {
    Own = std::make_unique<TWindow>();
    Variable = Own.get();
}

} // namespace

void CreateForms() {
    // Each window's creation handler runs here; step 5 is the last step
    // window made, so its hint handler is the one that stays installed.
    std::unique_ptr<TFrmSelectLang> Step1;
    std::unique_ptr<TFrmConnectCard> Step2;
    std::unique_ptr<TFrmStepCheckCard> Step3;
    std::unique_ptr<TFrmStepCheckVelk> Step4;
    std::unique_ptr<TfrmFinish> Step6;
    std::unique_ptr<TStepUpdateFrm> Step5;
    std::unique_ptr<TfrmConfirmExit> Dialog;
    try {
        Make(Step1, FrmSelectLang);
        Make(Step2, FrmConnectCard);
        Make(Step3, FrmStepCheckCard);
        Make(Step4, FrmStepCheckVelk);
        Make(Step6, frmFinish);
        Make(Step5, StepUpdateFrm);
        Make(Dialog, frmConfirmExit);
    } catch (...) {
        // Freed in the reverse order of creation by the unique pointers.
        ResetFormVariables();
        throw;
    }
    StepForms = std::make_unique<TStepFormList>();
    StepForms->Add(Step1.release());
    StepForms->Add(Step2.release());
    StepForms->Add(Step3.release());
    StepForms->Add(Step4.release());
    StepForms->Add(Step5.release());
    StepForms->Add(Step6.release());
    StepForms->Add(Dialog.release());
}
