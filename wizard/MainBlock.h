#pragma once

// The main block: creates the windows, the step list and the translator,
// and runs the modal step loop.

#include <memory>
#include <vector>

#include "FormTranslation.h"
#include "WizardForms.h"

class TFrmSelectLang;
class TFrmConnectCard;
class TFrmStepCheckCard;
class TFrmStepCheckVelk;
class TStepUpdateFrm;
class TfrmFinish;
class TfrmConfirmExit;

extern TFrmSelectLang* FrmSelectLang;
extern TFrmConnectCard* FrmConnectCard;
extern TFrmStepCheckCard* FrmStepCheckCard;
extern TFrmStepCheckVelk* FrmStepCheckVelk;
extern TStepUpdateFrm* StepUpdateFrm;
extern TfrmFinish* frmFinish;
extern TfrmConfirmExit* frmConfirmExit;

// The step list: owns the six step windows in step order, then the
// confirm-exit dialog, and frees them from the last to the first.
class TStepFormList {
public:
    ~TStepFormList();
    void Add(TForm* Form) { FForms.push_back(Form); }
    TForm* operator[](size_t Index) const { return static_cast<TForm*>(FForms[Index]); }
    size_t Count() const { return FForms.size(); }
    const TFormList& Forms() const { return FForms; }

private:
    TFormList FForms;
};

extern std::unique_ptr<TStepFormList> StepForms;

// The step loop over Forms (entry n - 1 is step n): shows one window at a
// time, carries the position of the window that closed over to the next one,
// and moves by the modal result: Next to the window's Tag (when nonzero) or
// the next step, Back to the previous step, Cancel out of the loop; any other
// result shows the same step again. The loop's state starts afresh at each
// call.
void RunStepLoop(const TStepFormList& Forms);

// Creates the windows in the order steps 1, 2, 3, 4, 6, 5, the dialog, sets
// their variables and makes StepForms over them in step order
// (CreateForms.cpp). On an exception the windows made so far are freed again
// and the variables reset.
void CreateForms();
// Sets the seven window variables to none.
void ResetFormVariables();

// Creates the windows (steps 1, 2, 3, 4, 6, 5, the dialog), the step list
// and the translator, runs the step loop and frees everything again. An
// exception while the translator is created passes out after the windows are
// freed.
void RunWizard();

// The end of the program's main block for the update engine: the program
// never frees the engine before, so it keeps its card to the end of the run.
// Leaving the block frees it, which lets go of that card through the PC/SC
// binding while the program's statics (the binding among them) still stand.
class TEngineEnd {
public:
    TEngineEnd() = default;
    ~TEngineEnd();
    TEngineEnd(const TEngineEnd&) = delete;
    TEngineEnd& operator=(const TEngineEnd&) = delete;
};
