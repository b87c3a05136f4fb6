#pragma once

// Step 3: the card check. Each showing runs the engine's prerequisites
// check; the server's next action decides where Next leads.

#include <cstdint>
#include <string>

#include "WizardForms.h"

class TFrmStepCheckCard : public TStepForm {
public:
    TFrmStepCheckCard();

    TImage* imgStep = nullptr; // the common step picture (Image1)
    TImage* imgSuccess = nullptr;
    TImage* imgFailure = nullptr;
    TMemo* memDetails = nullptr;
    TLabeledEdit* leCardSerial = nullptr;

    // The card check, once per showing.
    void FormActivate() override;
    // Progress of the check: code 1 is the card serial, anything else a
    // status text.
    void OnProgress(int32_t Code, const std::string& Text);
    void ClearResults();

    void btnNextClick() override;
    void btnPrevClick() override;

protected:
    void FormCreate() override;

private:
    void CheckCard();
};
