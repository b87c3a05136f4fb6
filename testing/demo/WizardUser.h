#pragma once

// The user in front of the wizard, for the whole-wizard test and the demo:
// a step driver with one turn per step. A step without a turn, or a wizard
// still running when the bound has passed, is reported through OnFailure;
// afterwards the user cancels wherever it is.
//
//   TWizardUser User;
//   User.Turns[1] = [] { FrmSelectLang->btnNext->click(); return true; };
//   ...
//   User.Start(20000);
//   RunWizard();            // or the program's own main block
//   User.Stop();

#include <functional>
#include <map>
#include <string>

#include "StepDriver.h"

class QAbstractButton;

class TWizardUser : public wiztest::TStepDriver {
public:
    // Returns true once it has acted on this showing.
    using TTurn = std::function<bool()>;
    std::map<int, TTurn> Turns;

    bool Aborted = false;

    // What went wrong on the step shown last (0: none yet), with the
    // window's texts.
    std::function<void(int Step, const std::string& What)> OnFailure;
    // How the user presses a button, and answers the next confirm-exit
    // question (the abort path only).
    std::function<void(QAbstractButton*)> Press;
    std::function<void(bool Yes)> AnswerConfirm;

    TWizardUser();

    // What the current window shows: "caption" / "status line".
    std::string Describe() const;

    // Starts watching the windows; after TimeoutMs (if above 0) the run
    // fails.
    void Start(int TimeoutMs);

private:
    bool Turn(int Step, TStepForm& Form);
    void Fail(const std::string& What);
};
