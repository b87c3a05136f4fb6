#pragma once

// Steps 3, 4 and 5 run an operation and show its result the same way: a
// success or failure picture, the message in Label1 and the status line, and
// the details in memDetails, time-stamped on failure. Leaving by Next or Back
// clears that display.

#include <QColor>
#include <QRect>

#include <initializer_list>
#include <string>
#include <vector>

#include "UpdateNVProcess.h"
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
    // Makes the display: both pictures at (176, PictureTop), hidden; Label1
    // at LabelBounds; memDetails at MemoBounds, in the details style on
    // MemoBackground.
    void CreateResultDisplay(int PictureTop, const QRect& LabelBounds, const QRect& MemoBounds,
                             const QColor& MemoBackground);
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

// While it lives, the engine's progress reports go to Handler. However the
// work in its scope ends, the engine is then left without a handler of the
// window, which it must never call later, and Release is enabled, so that
// the user can always leave the window.
class TEngineReports {
public:
    TEngineReports(TUpdateProgressEvent Handler, std::initializer_list<QWidget*> Release);
    ~TEngineReports();
    TEngineReports(const TEngineReports&) = delete;
    TEngineReports& operator=(const TEngineReports&) = delete;

private:
    std::vector<QWidget*> FRelease;
};

// The status line's prefix of a result on steps 4 and 5 (not translated).
inline const char* ResultPrefix(bool Ok) {
    return Ok ? "Success: " : "Failure: ";
}
