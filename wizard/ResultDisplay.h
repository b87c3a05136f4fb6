#pragma once

// Steps 3, 4 and 5 run an operation and show its result the same way: a
// success or failure picture, the message in Label1 and the status line, and
// the details in memDetails, time-stamped on failure. Leaving by Next or Back
// clears that display.

#include <string>

#include "WizardForms.h"

class TResultStepForm : public TStepForm {
public:
    using TStepForm::TStepForm;

    TImage* imgSuccess = nullptr;
    TImage* imgFailure = nullptr;
    TMemo* memDetails = nullptr;

    // Modal result 1 (Next) or 6 (Back), then the step's ClearDisplay.
    void btnNextClick() override;
    void btnPrevClick() override;

protected:
    // The step's own clearing of its result display.
    virtual void ClearDisplay() = 0;

    // Empties Label1 and memDetails and hides both pictures.
    void ClearResultDisplay();
    // Shows the picture of the outcome; a failure's Details get the time
    // stamp in front.
    void ShowOutcome(bool Ok, std::string& Details);
    // Label1 shows Msg, memDetails Details (by Memo's rule) and StatusLine
    // Prefix + Msg.
    enum class TMemoRule { WhenNotEmpty, Always };
    void ShowResult(const std::string& Prefix, const std::string& Msg, const std::string& Details,
                    TMemoRule Memo);
};

// The status line's prefix of a result on steps 4 and 5 (not translated).
inline const char* ResultPrefix(bool Ok) {
    return Ok ? "Success: " : "Failure: ";
}
