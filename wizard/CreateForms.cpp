#include "MainBlock.h"

#include "DlgConfirm.h"
#include "stepCheckCard_3.h"
#include "stepCheckVelk_4.h"
#include "stepConnectCard_2.h"
#include "stepFinish_6.h"
#include "stepSelectLang_1.h"
#include "stepUpdate_5.h"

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
        Step1 = std::make_unique<TFrmSelectLang>();
        FrmSelectLang = Step1.get();
        Step2 = std::make_unique<TFrmConnectCard>();
        FrmConnectCard = Step2.get();
        Step3 = std::make_unique<TFrmStepCheckCard>();
        FrmStepCheckCard = Step3.get();
        Step4 = std::make_unique<TFrmStepCheckVelk>();
        FrmStepCheckVelk = Step4.get();
        Step6 = std::make_unique<TfrmFinish>();
        frmFinish = Step6.get();
        Step5 = std::make_unique<TStepUpdateFrm>();
        StepUpdateFrm = Step5.get();
        Dialog = std::make_unique<TfrmConfirmExit>();
        frmConfirmExit = Dialog.get();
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
