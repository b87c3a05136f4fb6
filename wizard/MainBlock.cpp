#include "MainBlock.h"

#include "SysUtils.h"
#include "UpdateNVProcess.h"

TFrmSelectLang* FrmSelectLang = nullptr;
TFrmConnectCard* FrmConnectCard = nullptr;
TFrmStepCheckCard* FrmStepCheckCard = nullptr;
TFrmStepCheckVelk* FrmStepCheckVelk = nullptr;
TStepUpdateFrm* StepUpdateFrm = nullptr;
TfrmFinish* frmFinish = nullptr;
TfrmConfirmExit* frmConfirmExit = nullptr;

std::unique_ptr<TStepFormList> StepForms;

TStepFormList::~TStepFormList() {
    // Last to first: the dialog, then steps 6 to 1.
    while (!FForms.empty()) {
        QWidget* Form = FForms.back();
        FForms.pop_back();
        delete Form;
    }
}

void RunStepLoop(const TStepFormList& Forms) {
    int32_t StepIndex = 0;
    int32_t LastResult = mrNone;
    int32_t SavedLeft = -1;
    int32_t SavedTop = -1;
    while (LastResult != mrCancel) {
        // Only Next with a Tag outside 1 to 6 could lead here; refuse it
        // instead of reading past the list.
        if (StepIndex < 0 || static_cast<size_t>(StepIndex) >= Forms.Count())
            throw Exception("Internal error. No wizard step " + std::to_string(StepIndex + 1));
        auto* Form = dynamic_cast<TWizardForm*>(Forms[static_cast<size_t>(StepIndex)]);
        if (!Form)
            throw Exception("Internal error. Wizard step " + std::to_string(StepIndex + 1) +
                            " is not a wizard window");
        if (SavedLeft > 0 && SavedTop > 0)
            Form->MoveTo(SavedLeft, SavedTop);
        LastResult = Form->ShowModal();
        SavedLeft = Form->Left();
        SavedTop = Form->Top();
        if (LastResult == mrOk)
            StepIndex = Form->Tag != 0 ? Form->Tag - 1 : StepIndex + 1;
        else if (LastResult == mrYes)
            StepIndex = StepIndex - 1;
    }
}

void ResetFormVariables() {
    FrmSelectLang = nullptr;
    FrmConnectCard = nullptr;
    FrmStepCheckCard = nullptr;
    FrmStepCheckVelk = nullptr;
    StepUpdateFrm = nullptr;
    frmFinish = nullptr;
    frmConfirmExit = nullptr;
}

namespace {

// The end of the main block, however it is left: the windows last to first
// (freeing step 4 saves its settings), then the translator, whose items
// still name the freed windows but never touch them.
void FreeAll() {
    StepForms.reset();
    ResetFormVariables();
    Translator.reset();
}

} // namespace

void RunWizard() {
    CreateForms();
    try {
        Translator = std::make_unique<TFormTranslator>(&StepForms->Forms());
        RunStepLoop(*StepForms);
    } catch (...) {
        FreeAll();
        throw;
    }
    FreeAll();
}

TEngineEnd::~TEngineEnd() {
    UpdateEngine.reset();
}
