#pragma once

// Step 5 of the wizard: the card is updated. Each showing runs the engine's
// authentication relay and then the server's command sequence, with a
// gauge that follows the engine's progress increments, and shows the
// outcome. Success enables Next; there is no way back.

#include <cstdint>
#include <string>

#include "ResultDisplay.h"

class TStepUpdateFrm : public TResultStepForm {
public:
    TStepUpdateFrm();

    TLabel* lblProgress = nullptr;
    TGauge* pbUpdate = nullptr;

    // The update and its result display; once per showing.
    void FormActivate() override;
    // CardAuth, then CardAppletUpdate; true when both succeeded. An
    // exception sets the gauge back to 0 and passes on.
    bool DoUpdate(std::string& Msg, std::string& Details);
    // The engine's progress: Code is a gauge increment, Text the status.
    void OnUpdateProgress(int32_t Code, const std::string& Text);
    // Empties Label1 and memDetails, hides both result pictures.
    void ClearControls();

protected:
    void FormCreate() override;
    void ClearDisplay() override { ClearControls(); }
};
