#pragma once

// The user of a whole run of the step loop, shared by the wizard tests, the
// whole-wizard test and the demo. It needs only the wizard's headers and Qt:
// the demo's copy is loaded into the program itself and binds to the
// program's own windows.

#include <QObject>
#include <QTimer>

#include <functional>
#include <vector>

class QAbstractButton;
class TNorvaUpdate;
class TStepForm;

namespace wiztest {

// Step window N (1 to 6) of the step list while the wizard runs; none
// before or after.
TStepForm* StepWindow(int N);

// Leaves the wizard by Cancel once Cancel is enabled: answers the
// confirm-exit question (which step 6 does not ask) with Answer(true) and
// presses Cancel with Press; true once done.
bool CancelWhenEnabled(int Step, TStepForm& Form,
                       const std::function<void(QAbstractButton*)>& Press,
                       const std::function<void(bool)>& Answer);

// Records the steps in the order their windows show, and at every tick,
// once the shown window's activation has run, gives OnTurn a go until it
// says it has acted on this showing.
class TStepDriver : public QObject {
public:
    std::vector<int> Shown;
    // Step number and its window; true once it has acted.
    std::function<bool(int, TStepForm&)> OnTurn;
    // Once, at the first tick after step 2's window made the engine (to
    // bind its hooks, say).
    std::function<void(TNorvaUpdate&)> OnEngine;

    // Starts watching the windows; OnTimeout runs once when the run still
    // goes on after TimeoutMs (none when TimeoutMs is not above 0).
    void Start(int TimeoutMs, const std::function<void()>& OnTimeout);
    void Stop();
    // Runs Wizard (RunWizard, say) between Start and Stop.
    void Run(const std::function<void()>& Wizard, int TimeoutMs,
             const std::function<void()>& OnTimeout);

protected:
    bool eventFilter(QObject* Object, QEvent* Event) override;

private:
    void Tick();
    QTimer FPoll, FDeadline;
    std::function<void()> FOnTimeout;
    bool FActed = true;
    bool FInTurn = false;
    bool FEngineSeen = false;
    int FActivationsAtShow = 0;
};

} // namespace wiztest
