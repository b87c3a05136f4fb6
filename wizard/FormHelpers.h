#pragma once

// The helpers and program-wide values that the step windows share.

#include <QWidget>

#include <initializer_list>
#include <string>

#include "Controls.h"

// Program-wide values shared by the steps.
extern bool SkipToFinish;
extern std::string FinishMessage;

// Shows the confirm-exit dialog modally; true exactly when it closed with Yes.
bool ConfirmExit();
// Replaces the memo's lines by the lines of Text (quotes become apostrophes,
// CR LF and LF CR become LF, split at LF).
void SetMemoText(const std::string& Text, TMemo* Memo);
void SetControlsEnabled(bool Value, std::initializer_list<QWidget*> Controls);
// "[ " + the current date and time in the locale's short date and long
// time + " ] " + Details: the time-stamped details of a failure.
std::string StampDetails(const std::string& Details);
// Runs pending window messages.
void ProcessMessages();
