#pragma once

// What all wizard windows share: the application object, the modal window
// with its painted title bar, the step window's common controls, the styles
// and the form helpers of the steps.

#include "FormHelpers.h"
#include "FormStyles.h"
#include "StepForm.h"
#include "WizardApplication.h"
#include "WizardForm.h"
