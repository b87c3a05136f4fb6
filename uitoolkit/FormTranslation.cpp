// The window side of the translator: collecting the form keys of the windows
// and writing the translated texts back.

#include "FormTranslation.h"

#include <memory>

#include "CodePages.h"
#include "Controls.h"
#include "ImageBtn.h"

namespace {

// The set goes first so that the text is decoded once, with its own set.
template <class TKind> void WriteCaption(TKind& Control, const std::string& Text, uint8_t Charset) {
    Control.SetFontCharset(Charset);
    Control.SetCaption(Text);
}

} // namespace

TFormTranslator::TFormTranslator(const TFormList* Forms) : FForms(Forms) {
    ScanForms();
}

void TFormTranslator::GetControlText(QWidget* Control, std::string& Text) {
    if (auto* Label = dynamic_cast<TLabel*>(Control))
        Text = Label->Caption();
    if (auto* Button = dynamic_cast<TButton*>(Control))
        Text = Button->Caption();
    if (auto* BitButton = dynamic_cast<TBitBtn*>(Control))
        Text = BitButton->Caption();
    if (auto* ImageButton = dynamic_cast<TImageBtn*>(Control))
        Text = ImageButton->Caption2;
    if (auto* Static = dynamic_cast<TStaticText*>(Control))
        Text = Static->Caption();
    if (auto* Labeled = dynamic_cast<TLabeledEdit*>(Control))
        Text = Labeled->EditLabel()->Caption();
    if (auto* Group = dynamic_cast<TGroupBox*>(Control))
        Text = Group->Caption();
    if (auto* Form = dynamic_cast<TForm*>(Control))
        Text = Form->Hint();
    if (auto* Rich = dynamic_cast<TRichEdit*>(Control))
        Text = Rich->Lines().empty() ? std::string() : Rich->Lines().front();
}

void TFormTranslator::SetControlText(QWidget* Control, const std::string& Text, uint8_t Charset) {
    if (auto* Label = dynamic_cast<TLabel*>(Control))
        WriteCaption(*Label, Text, Charset);
    if (auto* Button = dynamic_cast<TButton*>(Control))
        WriteCaption(*Button, Text, Charset);
    if (auto* BitButton = dynamic_cast<TBitBtn*>(Control))
        WriteCaption(*BitButton, Text, Charset);
    if (auto* ImageButton = dynamic_cast<TImageBtn*>(Control)) {
        // No repaint: the caller repaints the shown window.
        ImageButton->SetFontCharset(Charset);
        ImageButton->Caption2 = Text;
    }
    if (auto* Static = dynamic_cast<TStaticText*>(Control))
        WriteCaption(*Static, Text, Charset);
    if (auto* Labeled = dynamic_cast<TLabeledEdit*>(Control)) // its label, not the edit
        WriteCaption(*Labeled->EditLabel(), Text, Charset);
    if (auto* Memo = dynamic_cast<TMemo*>(Control))
        Memo->SetFontCharset(Charset);
    if (auto* Rich = dynamic_cast<TRichEdit*>(Control))
        Rich->SetLines({Text});
    if (auto* Group = dynamic_cast<TGroupBox*>(Control))
        WriteCaption(*Group, Text, Charset);
    if (auto* Form = dynamic_cast<TForm*>(Control)) {
        Form->SetFontCharset(Charset);
        Form->SetHint(Text);
    }
    if (auto* Status = dynamic_cast<TStatusBar*>(Control))
        Status->SetFontCharset(Charset);
}

void TFormTranslator::AddItem(QWidget* Control) {
    auto Item = std::make_unique<TTranslateItem>();
    Item->Component = Control;
    GetControlText(Control, Item->Key);
    FItems.push_back(std::move(Item));
}

void TFormTranslator::ScanControl(QWidget* Container) {
    std::string Running;
    for (QWidget* Child : ChildOrder(Container)) {
        GetControlText(Child, Running);
        if (IsFormKey(Running))
            AddItem(Child);
        if (dynamic_cast<TGroupBox*>(Child))
            ScanControl(Child);
    }
    if (auto* Form = dynamic_cast<TForm*>(Container); Form && IsFormKey(Form->Hint()))
        AddItem(Form);
}

void TFormTranslator::ScanForms() {
    if (!FForms)
        return;
    for (QWidget* Form : *FForms)
        ScanControl(Form);
}

void TFormTranslator::TranslateAll() {
    std::vector<std::string> Keys;
    Keys.reserve(FItems.size());
    for (const auto& Item : FItems)
        Keys.push_back(Item->Key);
    const std::vector<std::string> Texts = LookupKeys(Keys);
    const uint8_t Charset = CharsetOf(Language);
    for (size_t I = 0; I < FItems.size(); ++I)
        SetControlText(FItems[I]->Component, Texts[I], Charset);
}

TFormTranslator* FormTranslator() {
    return dynamic_cast<TFormTranslator*>(Translator.get());
}
