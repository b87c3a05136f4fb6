#pragma once

// The user in front of the wizard, for the whole-wizard test and the demo.
// Each showing of a step window gives its turn one go per tick, once the
// window's activation has run, until the turn says it has acted. A step
// without a turn, or a wizard still running when the bound has passed, is
// reported through OnFailure; afterwards the user cancels wherever it is.
//
//   TWizardUser User;
//   User.Turns[1] = [] { FrmSelectLang->btnNext->click(); return true; };
//   ...
//   User.Start(20000);
//   RunWizard();            // or the program's own main block
//   User.Stop();

#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QAbstractButton;
class TStepForm;

class TWizardUser : public QObject {
public:
    // Returns true once it has acted on this showing.
    using TTurn = std::function<bool()>;
    std::map<int, TTurn> Turns;

    std::vector<int> Shown; // step numbers in the order shown
    bool Aborted = false;

    // What went wrong on the step shown last (0: none yet), with the
    // window's texts.
    std::function<void(int Step, const std::string& What)> OnFailure;
    // Every tick, before the turn.
    std::function<void()> OnTick;
    // How the user presses a button, and answers the next confirm-exit
    // question (the abort path only).
    std::function<void(QAbstractButton*)> Press;
    std::function<void(bool Yes)> AnswerConfirm;

    // The step window of step N (1 to 6) while the wizard runs.
    static TStepForm* StepWindow(int N);
    // What the current window shows: "caption" / "status line".
    std::string Describe() const;

    // Starts watching the windows; after TimeoutMs (if above 0) the run
    // fails.
    void Start(int TimeoutMs);
    void Stop();

protected:
    bool eventFilter(QObject* O, QEvent* E) override;

private:
    void Tick();
    void Fail(const std::string& What);

    QTimer FPoll, FDeadline;
    bool FActed = true;
    int FActivationsAtShow = 0;
};
