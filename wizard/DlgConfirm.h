#pragma once

// The question before the wizard is cancelled: Yes (6) or No (7).

#include "WizardForms.h"

class TfrmConfirmExit : public TWizardForm {
public:
    TfrmConfirmExit();

    TLabel* Label1 = nullptr;    // "~lbl_confirmexit"
    TImageBtn* btnYes = nullptr; // "~lbl_Yes"
    TImageBtn* btnNo = nullptr;  // "~lbl_No"

    void btnYesClick();
    void btnNoClick();

private:
    void FormCreate();
};
