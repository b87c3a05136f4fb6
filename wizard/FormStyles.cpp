#include "FormStyles.h"

#include <QFontDatabase>
#include <QStringList>
#include <QTextDocument>

#include <initializer_list>

const QColor TextColour(0x57, 0x4A, 0x76);
const QColor FormBackground(0xF8, 0xF8, 0xF8);
const QColor FieldColour(0xC0, 0xC0, 0xDC);

void RegisterWindowsFonts(const QString& Folder) {
    struct TFace {
        QLatin1StringView Family;
        std::initializer_list<const char*> Files;
    };
    const TFace Faces[] = {
        {QLatin1StringView("Tahoma"), {"tahoma.ttf", "tahomabd.ttf"}},
        {QLatin1StringView("MS Sans Serif"), {"ms_sans_serif.ttf"}},
    };
    const QStringList Installed = QFontDatabase::families();
    for (const TFace& Face : Faces) {
        // A font of the system's own comes first.
        if (Installed.contains(Face.Family, Qt::CaseInsensitive))
            continue;
        for (const char* File : Face.Files)
            QFontDatabase::addApplicationFont(Folder + QLatin1Char('/') + QLatin1StringView(File));
    }
}

QFont Tahoma(int PixelSize, bool Bold) {
    QFont F(QStringLiteral("Tahoma"));
    F.setPixelSize(PixelSize);
    F.setBold(Bold);
    return F;
}

void SetTextColour(QWidget* W, const QColor& C) {
    QPalette P = W->palette();
    // A disabled control keeps the platform's grey text, so the user sees
    // which controls are locked.
    for (QPalette::ColorGroup Group : {QPalette::Active, QPalette::Inactive})
        for (QPalette::ColorRole Role :
             {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            P.setColor(Group, Role, C);
    W->setPalette(P);
}

namespace {

// Bold Tahoma of PixelSize in the text colour, transparent, word wrap.
void SetLabelStyle(TLabel* Label, int PixelSize) {
    Label->setFont(Tahoma(PixelSize, true));
    SetTextColour(Label, TextColour);
    Label->setAutoFillBackground(false);
    Label->setWordWrap(true);
    Label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

} // namespace

void SetHeadingStyle(TLabel* Label) {
    SetLabelStyle(Label, 16);
}

void SetTextStyle(TLabel* Label) {
    SetLabelStyle(Label, 12);
}

void SetDetailsStyle(TMemo* Memo, const QColor& Background) {
    Memo->setReadOnly(true);
    Memo->setFrameShape(QFrame::NoFrame);
    Memo->setFont(Tahoma(11, false));
    // The platform's memo keeps only a thin inner margin: two lines of the
    // details font fit the 33-pixel boxes without a scroll bar.
    Memo->document()->setDocumentMargin(2);
    SetTextColour(Memo, TextColour);
    QPalette P = Memo->palette();
    P.setColor(QPalette::Base, Background);
    Memo->setPalette(P);
}

TImageBtn* MakeImageBtn(QWidget* Parent, TButtonArt Kind, const std::string& Key, int Left, int Top,
                        TButtonLayout Layout, int GlyphSize, int TextMargin) {
    auto* Button = new TImageBtn(Parent);
    Button->Glyph = ButtonStrip(Kind);
    Button->NumGlyphs = 4;
    Button->Layout = Layout;
    Button->GlyphSize = GlyphSize;
    Button->TextMargin = TextMargin;
    Button->Caption2 = Key;
    Button->setFont(Tahoma(12, false));
    Button->FontColor = QColor(0xFF, 0xFF, 0xFF);
    Button->setGeometry(Left, Top, 114, 33);
    return Button;
}

TImage* MakeResultPicture(QWidget* Parent, bool Success, int Left, int Top) {
    auto* Picture = new TImage(Parent);
    Picture->setGeometry(Left, Top, 35, 35);
    Picture->SetPicture(Success ? SuccessPicture() : FailurePicture());
    Picture->hide();
    return Picture;
}
