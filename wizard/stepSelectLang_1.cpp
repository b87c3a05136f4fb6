#include "stepSelectLang_1.h"

#include <QColor>
#include <QFont>
#include <QPalette>

#include "FormTranslation.h"

namespace {

// The list items; an item's index is its TLanguageID.
const char* const LanguageItems[LanguageCount] = {
    "English", "Croatian", "French",    "German",          "Italian", "Polish",
    "Russian", "Spanish",  "Ukrainian", "Portuguese (BR)", "Persian",
};

} // namespace

TFrmSelectLang::TFrmSelectLang()
    : TStepForm({.ClientWidth = 554,
                 .Step = 1,
                 .LeftFrameHeight = 353,
                 .StepPictureLeft = 330,
                 .HasPrev = false}) {
    SetHint("~lbl_WelcomeToWizard");
    CentreOnFirstShow = true;

    Label3->SetCaption("~lbl_WelcomeToWizard");
    Label3->setGeometry(176, 40, 377, 65);

    // The caption of the list: text style, but on one line, right-aligned.
    Label1->SetCaption("~lbl_SelectLang");
    Label1->setWordWrap(false);
    Label1->setAlignment(Qt::AlignRight | Qt::AlignTop);
    Label1->setGeometry(278, 144, 99, 14);

    btnNext->Layout = blGlyphRight;
    btnNext->TextMargin = 8;

    cbSelectLang = new TComboBox(Client());
    cbSelectLang->setGeometry(392, 144, 145, 24);
    QFont font("MS Sans Serif");
    font.setPixelSize(11);
    font.setBold(true);
    cbSelectLang->setFont(font);
    // The list's own colour: the text colour's red and blue swapped.
    SetTextColour(cbSelectLang, QColor(0x76, 0x4A, 0x57));
    QPalette pal = cbSelectLang->palette();
    pal.setColor(QPalette::Button, FormBackground);
    pal.setColor(QPalette::Base, FormBackground);
    cbSelectLang->setPalette(pal);
    cbSelectLang->setMaxVisibleItems(8);
    cbSelectLang->setIconSize(QSize(25, 18));
    for (int i = 0; i < LanguageCount; ++i)
        cbSelectLang->addItem(QIcon(FlagPicture(static_cast<TLanguageID>(i))),
                              QString::fromLatin1(LanguageItems[i]));
    // A pick by the user, not a change made by the program.
    BindHandler(cbSelectLang, &QComboBox::activated, [this] { cbSelectLangChange(); });

    FormCreate();
}

void TFrmSelectLang::FormCreate() {
    FFirstActivate = true;
    TStepForm::FormCreate();
    cbSelectLang->SetItemIndex(lngEnglish);
}

void TFrmSelectLang::FormActivate() {
    if (FFirstActivate) {
        ReTranslate();
        FFirstActivate = false;
    }
}

void TFrmSelectLang::cbSelectLangChange() {
    ReTranslate();
}

void TFrmSelectLang::ReTranslate() {
    if (!Translator)
        return;
    Translator->Language = static_cast<TLanguageID>(cbSelectLang->ItemIndex());
    if (TFormTranslator* Windows = FormTranslator())
        Windows->TranslateAll();
    // The translator repaints nothing: the image buttons and the painted
    // title would keep the old language until the next paint.
    for (QWidget* w : findChildren<QWidget*>())
        w->update();
    repaint();
}
