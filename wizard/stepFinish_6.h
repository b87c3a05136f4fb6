#pragma once

// Step 6: the finish page. Its one button ends the wizard; after the server
// chose the finish in step 3 it shows the server's text.

#include "WizardForms.h"

class TfrmFinish : public TStepForm {
public:
    TfrmFinish();

    TImage* imgSuccess = nullptr; // always shown

    void FormActivate() override;
    // Ending the wizard here needs no confirmation.
    void FormCloseQuery(bool& CanClose) override;

protected:
    void FormCreate() override;
};
