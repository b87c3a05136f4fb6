#include "FormStyles.h"

#include <QFile>
#include <QFontDatabase>
#include <QStringList>
#include <QTextDocument>
#include <QtEndian>

#include <cctype>
#include <cstring>
#include <initializer_list>

const QColor TextColour(0x57, 0x4A, 0x76);
const QColor FormBackground(0xF8, 0xF8, 0xF8);
const QColor FieldColour(0xC0, 0xC0, 0xDC);

namespace {

// The platform's disabled text.
const QColor GreyText(109, 109, 109);

// Big-endian fields of a font file.
quint16 Read16(const QByteArray& Data, qsizetype Offset) {
    return qFromBigEndian<quint16>(Data.constData() + Offset);
}
void Write16(QByteArray& Data, qsizetype Offset, quint16 Value) {
    qToBigEndian<quint16>(Value, Data.data() + Offset);
}

// The number of tables in the directory of Data, or -1 when the directory
// does not fit in Data.
int TableCount(const QByteArray& Data) {
    if (Data.size() < 12)
        return -1;
    const int Count = Read16(Data, 4);
    return 12 + 16 * qsizetype{Count} <= Data.size() ? Count : -1;
}

// Where the table Tag starts in Data, or -1 unless it lies within Data and
// holds at least MinLength bytes.
qsizetype FindTable(const QByteArray& Data, const char (&Tag)[5], quint32 MinLength) {
    const int Count = TableCount(Data);
    for (int I = 0; I < Count; ++I) {
        const char* Record = Data.constData() + 12 + 16 * qsizetype{I};
        if (std::memcmp(Record, Tag, 4) == 0) {
            const quint32 Offset = qFromBigEndian<quint32>(Record + 8);
            const quint32 Length = qFromBigEndian<quint32>(Record + 12);
            return Length >= MinLength && Offset <= quint64(Data.size()) &&
                           Length <= quint64(Data.size()) - Offset
                       ? qsizetype(Offset)
                       : -1;
        }
    }
    return -1;
}

// Wine's Tahoma as the platform draws it. Its embedded bitmap strikes carry
// line metrics 2 to 3 pixels tighter than the platform's, so no reader may
// find them. The platform rounds ascent and descent each to whole pixels,
// where Qt's text layout adds the unrounded values and rounds the sum up; so
// the copy states them as values that need no rounding at the windows' sizes:
// the ascent is the em, which is what the platform's rounding of Tahoma's
// ascent gives, and the descent 0.161 em, which gives the platform's 2 pixels
// at 11 and 12 px and 3 at 16 px, and lines of the platform's spacing from
// 11 to 16 px. Wine's bold face has regular-weight strokes: marked as a
// lighter face, it is emboldened by the renderer while it keeps its advance
// widths. Returns an empty array when Data is not a font of this layout.
QByteArray WithPlatformMetrics(QByteArray Data, bool LightBold) {
    // Each table must hold the last field written in it.
    const qsizetype Os2 = FindTable(Data, "OS/2", 78);
    const qsizetype Head = FindTable(Data, "head", 46);
    const qsizetype Hhea = FindTable(Data, "hhea", 10);
    if (Os2 < 0 || Head < 0 || Hhea < 0)
        return {};
    // The directory fits: the tables were found in it.
    const int Count = TableCount(Data);
    for (int I = 0; I < Count; ++I) {
        char* Tag = Data.data() + 12 + 16 * qsizetype{I};
        for (const char* Strikes : {"EBLC", "EBDT", "EBSC", "BDF "})
            if (std::memcmp(Tag, Strikes, 4) == 0)
                for (int K = 0; K < 4; ++K)
                    Tag[K] = static_cast<char>(std::tolower(static_cast<unsigned char>(Tag[K])));
    }
    enum : qsizetype {
        WeightClass = 4,
        Selection = 62,
        TypoAscender = 68,
        TypoDescender = 70,
        TypoLineGap = 72,
        WinAscent = 74,
        WinDescent = 76,
        UnitsPerEm = 18,
        MacStyle = 44,
        HheaAscender = 4,
        HheaDescender = 6,
        HheaLineGap = 8
    };
    enum : quint16 { SelBold = 1u << 5, SelUseTypoMetrics = 1u << 7, MacBold = 1u << 0 };
    const quint16 Em = Read16(Data, Head + UnitsPerEm);
    if (Em == 0)
        return {};
    const auto Ascent = Em;
    const auto Descent = static_cast<quint16>(Em * 330 / 2048);
    Write16(Data, Os2 + WinAscent, Ascent);
    Write16(Data, Os2 + WinDescent, Descent);
    Write16(Data, Os2 + TypoAscender, Ascent);
    Write16(Data, Os2 + TypoDescender, static_cast<quint16>(-Descent));
    Write16(Data, Os2 + TypoLineGap, 0);
    Write16(Data, Hhea + HheaAscender, Ascent);
    Write16(Data, Hhea + HheaDescender, static_cast<quint16>(-Descent));
    Write16(Data, Hhea + HheaLineGap, 0);
    quint16 Sel = Read16(Data, Os2 + Selection) & ~quint16{SelUseTypoMetrics};
    if (LightBold) {
        Write16(Data, Os2 + WeightClass, 600);
        Sel &= ~quint16{SelBold};
        Write16(Data, Head + MacStyle, Read16(Data, Head + MacStyle) & ~quint16{MacBold});
    }
    Write16(Data, Os2 + Selection, Sel);
    return Data;
}

} // namespace

void RegisterWindowsFonts(const QString& Folder) {
    enum TFix { Keep, Metrics, MetricsLightBold };
    struct TFile {
        const char* Name;
        TFix Fix;
    };
    struct TFace {
        QLatin1StringView Family;
        std::initializer_list<TFile> Files;
    };
    // MS Sans Serif keeps its strikes: they are the platform's bitmap font
    // and give its metrics.
    const TFace Faces[] = {
        {QLatin1StringView("Tahoma"),
         {{"tahoma.ttf", Metrics}, {"tahomabd.ttf", MetricsLightBold}}},
        {QLatin1StringView("MS Sans Serif"), {{"ms_sans_serif.ttf", Keep}}},
    };
    const QStringList Installed = QFontDatabase::families();
    for (const TFace& Face : Faces) {
        // A font of the system's own comes first.
        if (Installed.contains(Face.Family, Qt::CaseInsensitive))
            continue;
        for (const TFile& File : Face.Files) {
            const QString Path = Folder + QLatin1Char('/') + QLatin1StringView(File.Name);
            if (File.Fix == Keep) {
                QFontDatabase::addApplicationFont(Path);
                continue;
            }
            QFile In(Path);
            if (!In.open(QIODevice::ReadOnly))
                continue;
            const QByteArray Fixed =
                WithPlatformMetrics(In.readAll(), File.Fix == MetricsLightBold);
            // A file of another layout is taken as it is.
            if (Fixed.isEmpty())
                QFontDatabase::addApplicationFont(Path);
            else
                QFontDatabase::addApplicationFontFromData(Fixed);
        }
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
    const auto Roles = {QPalette::WindowText, QPalette::Text, QPalette::ButtonText};
    for (QPalette::ColorGroup Group : {QPalette::Active, QPalette::Inactive})
        for (QPalette::ColorRole Role : Roles)
            P.setColor(Group, Role, C);
    // A disabled control shows the platform's grey text: locked, and still
    // readable on the field colour.
    for (QPalette::ColorRole Role : Roles)
        P.setColor(QPalette::Disabled, Role, GreyText);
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
