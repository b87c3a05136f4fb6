#pragma once

// The step window: the common look and controls of the six steps, Back,
// Next and Cancel, the question before cancelling and the hint handler.

#include "Controls.h"
#include "ImageBtn.h"
#include "WizardForm.h"

// The common look and controls of the six step windows. A derived window
// sets the places of Label3 and Label1, adds its own controls, and calls
// FormCreate at the end of its constructor.
class TStepForm : public TWizardForm {
public:
    struct TLayout {
        int ClientWidth = 554;
        int Step = 1;         // for the pictures
        int LeftFrameTop = 0; // imgLeft's frame, 169 wide
        int LeftFrameHeight = 329;
        int StepPictureLeft = 330;
        bool HasPrev = true;
        bool HasNext = true;
        bool HasCancel = true;
    };
    explicit TStepForm(const TLayout& Layout);
    ~TStepForm() override;

    TImage* imgLeft = nullptr;
    TImage* Image1 = nullptr;       // the step picture (imgStep on step 3)
    TLabel* Label3 = nullptr;       // heading style
    TLabel* Label1 = nullptr;       // text style
    TImageBtn* btnPrev = nullptr;   // (176, 288) "~lbl_Back"
    TImageBtn* btnNext = nullptr;   // (296, 288) "~lbl_Next"
    TImageBtn* btnCancel = nullptr; // (432, 288) "~lbl_Cancel"
    TStatusBar* StatusLine = nullptr;

    // Modal result 1 / 6 / 2. Steps 3 to 5 override Next and Back to clear
    // their result display after setting the result.
    virtual void btnNextClick();
    virtual void btnPrevClick();
    virtual void btnCancelClick();
    // Modal result 2: CanClose := ConfirmExit (step 6 overrides: no question).
    void FormCloseQuery(bool& CanClose) override;
    // StatusLine shows the application's hint text.
    void ShowHint();

protected:
    // Installs this window's ShowHint as the application's hint handler.
    virtual void FormCreate();
};
