#pragma once

// The window side of the translator: the keyed texts of the windows,
// collected once when the translator is made over them and retranslated in
// the current language on request.

#include <memory>
#include <string>
#include <vector>

#include "CommonGUI.h"

class QWidget;

// The step windows in step order, then the confirm-exit dialog. Owned by the
// main block; the translator only keeps a pointer.
using TFormList = std::vector<QWidget*>;

// One collected window text: the control and its form key.
struct TTranslateItem {
    QWidget* Component = nullptr; // not owned
    std::string Key;
};

class TFormTranslator : public TUITranslator {
public:
    // Opens the English file (TUITranslator), then scans the windows of
    // Forms, if any.
    explicit TFormTranslator(const TFormList* Forms);

    // Retranslates every item in the current Language.
    void TranslateAll();
    void ScanForms();
    void ScanControl(QWidget* Container);
    void AddItem(QWidget* Control);
    static void GetControlText(QWidget* Control, std::string& Text);
    static void SetControlText(QWidget* Control, const std::string& Text, uint8_t Charset);

    const TFormList* Forms() const { return FForms; }
    const std::vector<std::unique_ptr<TTranslateItem>>& Items() const { return FItems; }

private:
    const TFormList* FForms;
    std::vector<std::unique_ptr<TTranslateItem>> FItems;
};

// The program's translator as the window side made it; none without one.
TFormTranslator* FormTranslator();
