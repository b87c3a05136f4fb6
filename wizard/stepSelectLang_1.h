#pragma once

// Step 1: the language choice. Picking a language translates every window
// of the wizard at once.

#include "WizardForms.h"

class TFrmSelectLang : public TStepForm {
public:
    TFrmSelectLang();

    // The eleven languages in TLanguageID order, each with its flag. The
    // item texts are fixed, never translated.
    TComboBox* cbSelectLang = nullptr;

    void FormActivate() override;
    void cbSelectLangChange();
    // Translates all windows into the language of the list and repaints
    // this one, title bar included.
    void ReTranslate();

protected:
    void FormCreate() override;

private:
    // Only the very first showing translates; later showings keep the
    // user's choice as it is.
    bool FFirstActivate = false;
};
