#pragma once

// Shared by the wizard's tests: an offscreen QApplication (the test main),
// recorded message boxes, clicks and bounded waits.

#include <QAbstractButton>
#include <QColor>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "StepDriver.h"
#include "WizardForms.h"

namespace wiztest {

// The message boxes and exception reports shown so far (Application's box
// hook records them instead of showing them).
struct TBoxRecord {
    std::string Text;
    std::string Caption;
    int32_t Flags = 0;
};
std::vector<TBoxRecord>& Boxes();

// Presses and releases the left mouse button over Button.
void Click(QAbstractButton* Button);
// Processes events until Cond holds or TimeoutMs passed; the result of Cond.
bool WaitUntil(const std::function<bool()>& Cond, int TimeoutMs = 10000);
// Shows Form modally; Script runs once it is shown and its activation
// handler has run, and must close it (or the test fails after TimeoutMs).
int32_t RunModal(TWizardForm* Form, const std::function<void()>& Script, int TimeoutMs = 20000);
// The next confirm-exit dialog that shows is answered with Yes or No.
void AnswerConfirm(bool Yes);

// True when Text is a failure's time stamp ("[ " date and time " ] ")
// followed by Rest.
bool IsStamped(const std::string& Text, const std::string& Rest);

// The folder of the language files in the source tree.
std::string SourceLangDir();

// Whether the translator collected Control (with any key).
bool Collected(const QWidget* Control);

// Leaves the wizard by Cancel (Yes to the question, which step 6 does not
// ask) once Cancel is enabled; true once done. A turn of TStepDriver.
bool CancelWhenEnabled(int Step, TStepForm& Form);

} // namespace wiztest

// Readable Qt values in test failures.
inline void PrintTo(const QString& S, std::ostream* Os) {
    *Os << '"' << S.toStdString() << '"';
}
inline void PrintTo(const QColor& C, std::ostream* Os) {
    *Os << C.name(QColor::HexArgb).toStdString();
}
