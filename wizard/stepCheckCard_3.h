#pragma once

// Step 3: the card check. Each showing runs the engine's prerequisites
// check; the server's next action decides where Next leads.

#include <cstdint>
#include <string>

#include "ResultDisplay.h"

class TFrmStepCheckCard : public TResultStepForm {
public:
    TFrmStepCheckCard();

    TImage* imgStep = nullptr; // the common step picture (Image1)
    TLabeledEdit* leCardSerial = nullptr;

    // The card check, once per showing.
    void FormActivate() override;
    // Progress of the check: code 1 is the card serial, anything else a
    // status text.
    void OnProgress(int32_t Code, const std::string& Text);
    // Empties Label1, memDetails and leCardSerial, hides both pictures.
    void ClearResults();

protected:
    void FormCreate() override;
    void ClearDisplay() override { ClearResults(); }

private:
    void CheckCard();
};
