#pragma once

// Step 2: the instructions for connecting the card. Its creation makes the
// program's one update engine.

#include "WizardForms.h"

// The client type that the engine reports to the server.
extern const char* const CardProductName;

class TFrmConnectCard : public TStepForm {
public:
    TFrmConnectCard();

protected:
    void FormCreate() override;
};
