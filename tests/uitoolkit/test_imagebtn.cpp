#include <gtest/gtest.h>

#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include "ImageBtn.h"
#include "PaintCounter.h"

#include <vector>

namespace {

const QColor Clear(247, 247, 247);  // the strip's bottom-left pixel
const QColor Backdrop(255, 0, 255); // the parent's background
const QColor Faces[4] = {{200, 30, 30}, {60, 60, 60}, {30, 30, 200}, {30, 150, 30}};

// Four 112 x 24 images on the transparent colour; each has a face from
// (2, 2) to (109, 21) in its own colour. The disabled image also holds a
// white and a mid-grey patch.
QImage Strip(const QColor& Transparent = Clear) {
    QImage S(448, 24, QImage::Format_RGB888);
    S.fill(Transparent);
    for (int I = 0; I < 4; ++I)
        for (int Y = 2; Y < 22; ++Y)
            for (int X = 2; X < 110; ++X)
                S.setPixelColor(I * 112 + X, Y, Faces[I]);
    for (int Y = 2; Y < 5; ++Y)
        for (int X = 2; X < 5; ++X) {
            S.setPixelColor(112 + X, Y, QColor(255, 255, 255));
            S.setPixelColor(112 + X + 10, Y, QColor(128, 128, 128));
        }
    return S;
}

// A 114 x 33 button on a magenta parent, as on the windows.
struct TButtonFixture {
    TButtonFixture() {
        Parent.resize(200, 100);
        Parent.setAutoFillBackground(true);
        QPalette P = Parent.palette();
        P.setColor(QPalette::Window, Backdrop);
        Parent.setPalette(P);
        Button = new TImageBtn(&Parent);
        Button->setGeometry(0, 0, 114, 33);
        Button->Glyph = Strip();
        Button->NumGlyphs = 4;
        QFont F = Button->font();
        F.setPixelSize(12);
        F.setStyleStrategy(QFont::NoAntialias); // exact text colour
        Button->setFont(F);
    }
    QImage Shot() { return Parent.grab(QRect(0, 0, 114, 33)).toImage(); }
    QWidget Parent;
    TImageBtn* Button;
};

// Columns holding a pixel of Colour; -1, -1 when none.
std::pair<int, int> Columns(const QImage& Image, const QColor& Colour) {
    int Low = -1, High = -1;
    for (int Y = 0; Y < Image.height(); ++Y)
        for (int X = 0; X < Image.width(); ++X)
            if (Image.pixelColor(X, Y) == Colour) {
                if (Low < 0 || X < Low)
                    Low = X;
                High = std::max(High, X);
            }
    return {Low, High};
}

TEST(ImageBtn, TextRectangleByLayout) {
    struct {
        TButtonLayout Layout;
        int GlyphSize, TextMargin;
        int Left, Right;
    } Cases[] = {
        {blGlyphLeft, 0, 0, 0, 114},   {blGlyphRight, 25, 3, 3, 86}, {blGlyphRight, 0, 8, 8, 106},
        {blGlyphLeft, 25, 3, 28, 111}, {blGlyphTop, 25, 3, 3, 111},  {blGlyphBottom, 9, 0, 0, 114},
    };
    QWidget Parent;
    TImageBtn Button(&Parent);
    EXPECT_EQ(Button.TextMargin, 0);
    EXPECT_EQ(Button.GlyphSize, 0);
    EXPECT_TRUE(Button.Caption2.empty());
    Button.resize(114, 33);
    for (const auto& C : Cases) {
        Button.Layout = C.Layout;
        Button.GlyphSize = C.GlyphSize;
        Button.TextMargin = C.TextMargin;
        const QRect R = Button.TextRect();
        EXPECT_EQ(R.left(), C.Left) << C.Layout << " " << C.GlyphSize << " " << C.TextMargin;
        EXPECT_EQ(R.left() + R.width(), C.Right);
        EXPECT_EQ(R.top(), 0);
        EXPECT_EQ(R.top() + R.height(), 33);
    }
}

TEST(ImageBtn, PictureIsCentredTransparentAndNeverShifted) {
    TButtonFixture F;
    const QImage Up = F.Shot();
    // (114 - 112 + 1) / 2 = 1, (33 - 24 + 1) / 2 = 5: the face starts at (3, 7).
    EXPECT_EQ(Up.pixelColor(3, 7), Faces[0]);
    EXPECT_EQ(Up.pixelColor(2, 6), Backdrop); // the transparent colour left out
    EXPECT_EQ(Up.pixelColor(110, 26), Faces[0]);
    EXPECT_EQ(Up.pixelColor(111, 27), Backdrop);
    EXPECT_EQ(Up.pixelColor(0, 0), Backdrop); // no frame, no face

    F.Parent.show();
    QSignalSpy Clicked(F.Button, &QAbstractButton::clicked);
    QTest::mousePress(F.Button, Qt::LeftButton, {}, QPoint(50, 15));
    EXPECT_EQ(F.Button->State(), bsUp); // brought up to date when painted
    const QImage Down = F.Shot();
    EXPECT_EQ(F.Button->State(), bsDown);
    EXPECT_EQ(Down.pixelColor(3, 7), Faces[2]);
    EXPECT_EQ(Down.pixelColor(2, 6), Backdrop);
    EXPECT_EQ(Down.pixelColor(110, 26), Faces[2]);
    EXPECT_EQ(Down.pixelColor(111, 27), Backdrop);
    EXPECT_EQ(Clicked.count(), 0);
    QTest::mouseRelease(F.Button, Qt::LeftButton, {}, QPoint(50, 15));
    EXPECT_EQ(Clicked.count(), 1);
    EXPECT_EQ(F.Shot().pixelColor(3, 7), Faces[0]);

    // Released away from the button: no click.
    QTest::mousePress(F.Button, Qt::LeftButton, {}, QPoint(50, 15));
    QTest::mouseRelease(F.Button, Qt::LeftButton, {}, QPoint(150, 80));
    EXPECT_EQ(Clicked.count(), 1);
    // The right button does nothing.
    QTest::mouseClick(F.Button, Qt::RightButton, {}, QPoint(50, 15));
    EXPECT_EQ(Clicked.count(), 1);
    EXPECT_EQ(F.Button->focusPolicy(), Qt::NoFocus);
}

TEST(ImageBtn, DownImageNeedsThreeImagesAndMissingImagesFallBackToUp) {
    TButtonFixture F;
    F.Parent.show();
    F.Button->NumGlyphs = 2;
    F.Button->Glyph = Strip().copy(0, 0, 224, 24);
    QTest::mousePress(F.Button, Qt::LeftButton, {}, QPoint(50, 15));
    EXPECT_EQ(F.Shot().pixelColor(3, 7), Faces[0]);
    QTest::mouseRelease(F.Button, Qt::LeftButton, {}, QPoint(50, 15));

    F.Button->NumGlyphs = 1;
    F.Button->Glyph = Strip().copy(0, 0, 112, 24);
    F.Button->setEnabled(false);
    EXPECT_EQ(F.Shot().pixelColor(3, 7), Faces[0]);
}

// A group member held down is exclusive, also while the mouse is pressed on
// it again; a click on a second member releases the first.
TEST(ImageBtn, GroupMemberHeldDownStaysExclusiveWhilePressed) {
    TButtonFixture F;
    F.Parent.show();
    auto* Second = new TImageBtn(&F.Parent);
    Second->setGeometry(0, 40, 114, 33);
    Second->show();
    Second->GroupIndex = F.Button->GroupIndex = 1;
    QTest::mouseClick(F.Button, Qt::LeftButton, {}, QPoint(50, 15));
    EXPECT_TRUE(F.Button->Down);
    QImage Shot = F.Shot();
    EXPECT_EQ(F.Button->State(), bsExclusive);
    EXPECT_EQ(Shot.pixelColor(3, 7), Faces[3]);

    QTest::mousePress(F.Button, Qt::LeftButton, {}, QPoint(50, 15));
    Shot = F.Shot();
    EXPECT_EQ(F.Button->State(), bsExclusive);
    EXPECT_EQ(Shot.pixelColor(3, 7), Faces[3]);
    QTest::mouseRelease(F.Button, Qt::LeftButton, {}, QPoint(50, 15));
    EXPECT_TRUE(F.Button->Down); // no AllowAllUp: stays down

    QTest::mouseClick(Second, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(Second->Down);
    EXPECT_FALSE(F.Button->Down);
    EXPECT_EQ(F.Shot().pixelColor(3, 7), Faces[0]);
}

TEST(ImageBtn, DisabledImageAndTextColours) {
    TButtonFixture F;
    F.Button->Caption2 = "WWW";
    F.Button->FontColor = QColor(250, 250, 0);
    QPalette P = F.Button->palette(); // system colours the default palette leaves white
    P.setColor(QPalette::Light, QColor(1, 2, 3));
    P.setColor(QPalette::Dark, QColor(4, 5, 6));
    F.Button->setPalette(P);
    const QColor Disabled(235, 235, 235);
    const QColor Enabled = F.Button->FontColor;

    QImage Shot = F.Shot();
    EXPECT_GE(Columns(Shot, Enabled).first, 0);
    EXPECT_LT(Columns(Shot, Disabled).first, 0);

    F.Button->setEnabled(false);
    Shot = F.Shot();
    EXPECT_EQ(F.Button->State(), bsDisabled);
    EXPECT_EQ(Shot.pixelColor(30, 20), Faces[1]);
    EXPECT_EQ(Shot.pixelColor(1 + 3, 5 + 3), QColor(1, 2, 3));
    EXPECT_EQ(Shot.pixelColor(1 + 13, 5 + 3), QColor(4, 5, 6));
    EXPECT_GE(Columns(Shot, Disabled).first, 0);
    EXPECT_LT(Columns(Shot, Enabled).first, 0);

    F.Button->setEnabled(true);
    Shot = F.Shot();
    EXPECT_EQ(F.Button->State(), bsUp);
    EXPECT_EQ(Shot.pixelColor(30, 20), Faces[0]);
    EXPECT_GE(Columns(Shot, Enabled).first, 0);
    EXPECT_LT(Columns(Shot, Disabled).first, 0);
}

// Which pixels are left out goes by the strip's colours, not by the mapped
// ones: a white transparent colour stays clear in the disabled image, and a
// highlight colour equal to the transparent one is still drawn.
TEST(ImageBtn, DisabledImageLeavesOutTheStripsOwnTransparentColour) {
    const QColor White(255, 255, 255);
    struct {
        QColor Transparent, Light;
        QColor AtEdge, AtWhitePatch;
    } Cases[] = {
        {White, QColor(1, 2, 3), Backdrop, Backdrop},
        {Clear, Clear, Backdrop, Clear},
    };
    for (const auto& C : Cases) {
        TButtonFixture F;
        F.Button->Glyph = Strip(C.Transparent);
        QPalette P = F.Button->palette();
        P.setColor(QPalette::Light, C.Light);
        F.Button->setPalette(P);
        F.Button->setEnabled(false);
        const QImage Shot = F.Shot();
        EXPECT_EQ(Shot.pixelColor(2, 6), C.AtEdge) << C.Transparent.name().toStdString();
        EXPECT_EQ(Shot.pixelColor(1 + 3, 5 + 3), C.AtWhitePatch)
            << C.Transparent.name().toStdString();
        EXPECT_EQ(Shot.pixelColor(30, 20), Faces[1]);
    }
}

TEST(ImageBtn, TextCentredInItsRectangleAndCutAtBothSides) {
    TButtonFixture F;
    const QColor Text = F.Button->FontColor;
    const QFontMetrics Metrics(F.Button->font());
    struct {
        TButtonLayout Layout;
        int GlyphSize, TextMargin;
    } Cases[] = {{blGlyphLeft, 0, 0}, {blGlyphRight, 25, 3}, {blGlyphRight, 0, 8}};
    for (const auto& C : Cases) {
        F.Button->Layout = C.Layout;
        F.Button->GlyphSize = C.GlyphSize;
        F.Button->TextMargin = C.TextMargin;
        F.Button->Caption2 = "Next";
        const QRect R = F.Button->TextRect();
        const int Start = R.left() + (R.width() - Metrics.horizontalAdvance("Next")) / 2;
        const auto [Low, High] = Columns(F.Shot(), Text);
        ASSERT_GE(Low, 0);
        // The ink lies within the advance from the computed start.
        EXPECT_GE(Low, Start);
        EXPECT_LE(High, Start + Metrics.horizontalAdvance("Next"));
        EXPECT_NEAR((Low + High) / 2.0, R.left() + R.width() / 2.0, 3.0);

        F.Button->Caption2 = std::string(40, 'W');
        const auto [CutLow, CutHigh] = Columns(F.Shot(), Text);
        EXPECT_GE(CutLow, R.left());
        EXPECT_LE(CutLow, R.left() + 2);
        EXPECT_LE(CutHigh, R.right());
        EXPECT_GE(CutHigh, R.right() - 2);
    }
    // Placed from the font height: (33 - 12) / 2 = 10 is the text's top.
    F.Button->Caption2 = "Next";
    F.Button->Layout = blGlyphLeft;
    const QImage Shot = F.Shot();
    for (int Y = 0; Y < 33; ++Y)
        for (int X = 0; X < 114; ++X)
            if (Shot.pixelColor(X, Y) == Text) {
                EXPECT_GE(Y, 10);
                EXPECT_LT(Y, 10 + Metrics.height());
            }
}

TEST(ImageBtn, CaptionChangeDoesNotRepaint) {
    TButtonFixture F;
    TPaintCounter Counter(F.Button);
    ASSERT_TRUE(Counter.Exposed);
    F.Button->Caption2 = "Changed";
    F.Button->SetFontCharset(204);
    EXPECT_EQ(Counter.Paints(), 0);
    F.Button->update();
    QTest::qWait(20);
    EXPECT_GT(Counter.Paints(), 0);
}

// The pixels of exactly Colour.
std::vector<QPoint> Ink(const QImage& Image, const QColor& Colour) {
    std::vector<QPoint> Points;
    for (int Y = 0; Y < Image.height(); ++Y)
        for (int X = 0; X < Image.width(); ++X)
            if (Image.pixelColor(X, Y) == Colour)
                Points.emplace_back(X, Y);
    return Points;
}

// What the platform draws of Text in Font with the top-left corner of its
// character cell at At, cut at Clip, on a button-sized image.
std::vector<QPoint> ExpectedInk(const QFont& Font, const QString& Text, QPoint At,
                                const QRect& Clip) {
    QImage Image(114, 33, QImage::Format_RGB32);
    Image.fill(Qt::black);
    QPainter Painter(&Image);
    Painter.setFont(Font);
    Painter.setPen(Qt::white);
    Painter.setClipRect(Clip);
    Painter.drawText(QPoint(At.x(), At.y() + QFontMetrics(Font).ascent()), Text);
    Painter.end();
    return Ink(Image, Qt::white);
}

// A caption of Ws (and an i) whose free width in a rectangle Room wide is
// odd and has the sign asked for, so that a division that does not truncate
// toward zero, or none at all, puts the text one pixel off.
QString OddFreeWidth(const QFont& Font, int Room, bool Wider) {
    const QFontMetrics Metrics(Font);
    for (int N = 1; N < 60; ++N)
        for (const QString& Text :
             {QString(N, QLatin1Char('W')), QString(N, QLatin1Char('W')) + "i"}) {
            const int Free = Room - Metrics.horizontalAdvance(Text);
            if (Free % 2 != 0 && (Wider ? Free < 0 : Free > 0))
                return Text;
        }
    return {};
}

// The text's place to the pixel: from the left of the text rectangle by
// half the free width, truncated toward zero (also when the text is wider
// than the rectangle), and from the top by half of what the character
// height leaves of the button's height.
TEST(ImageBtn, TextStartsExactlyWhereTheRuleSays) {
    struct {
        TButtonLayout Layout;
        int GlyphSize, TextMargin, PixelSize, Top;
    } Cases[] = {
        {blGlyphLeft, 0, 0, 12, 10},
        {blGlyphRight, 25, 3, 12, 10},
        {blGlyphRight, 0, 8, 11, 11},
        {blGlyphLeft, 0, 0, 11, 11},
    };
    for (const auto& C : Cases) {
        TButtonFixture F;
        F.Button->Layout = C.Layout;
        F.Button->GlyphSize = C.GlyphSize;
        F.Button->TextMargin = C.TextMargin;
        QFont Font = F.Button->font();
        Font.setPixelSize(C.PixelSize);
        F.Button->setFont(Font);
        const QRect R = F.Button->TextRect();
        for (const bool Wider : {false, true}) {
            const QString Text = OddFreeWidth(Font, R.width(), Wider);
            ASSERT_FALSE(Text.isEmpty());
            SCOPED_TRACE(Text.toStdString() + " in " + std::to_string(R.width()) + " px, " +
                         std::to_string(C.PixelSize) + " px font");
            F.Button->Caption2 = Text.toStdString();
            const int Free = R.width() - QFontMetrics(Font).horizontalAdvance(Text);
            const int Dx = Free / 2; // C++ truncates toward zero, as the rule does
            const std::vector<QPoint> Drawn = Ink(F.Shot(), F.Button->FontColor);
            ASSERT_FALSE(Drawn.empty());
            EXPECT_EQ(Drawn, ExpectedInk(Font, Text, QPoint(R.left() + Dx, C.Top), R));
        }
    }
}

// A caption in the button's character set is drawn as the text it stands
// for, in the same place rule.
TEST(ImageBtn, CyrillicAndArabicCaptionsAreDrawnAsTheirLetters) {
    struct {
        uint8_t Charset;
        const char* Bytes;
        const char* Utf8;
    } Cases[] = {
        {204, "\xC4\xE0\xEB\xE5\xE5", "\u0414\u0430\u043B\u0435\u0435"},
        {255, "\xC7\xE1\xCA\xC7\xE1\xED", "\u0627\u0644\u062A\u0627\u0644\u064A"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Utf8);
        TButtonFixture F;
        F.Button->SetFontCharset(C.Charset);
        F.Button->Caption2 = C.Bytes;
        const QString Text = QString::fromUtf8(C.Utf8);
        const QRect R = F.Button->TextRect();
        const int Dx = (R.width() - QFontMetrics(F.Button->font()).horizontalAdvance(Text)) / 2;
        const std::vector<QPoint> Drawn = Ink(F.Shot(), F.Button->FontColor);
        ASSERT_FALSE(Drawn.empty());
        EXPECT_EQ(Drawn, ExpectedInk(F.Button->font(), Text, QPoint(R.left() + Dx, 10), R));
        // Not the bytes read as Western text.
        EXPECT_NE(Drawn, ExpectedInk(F.Button->font(), QString::fromLatin1(C.Bytes),
                                     QPoint(R.left() + Dx, 10), R));
    }
}

// Held down as a group member, the button fills its face with the dotted
// pattern of the button-face and button-highlight colours, which shows
// where the exclusive image is transparent; the face colour of a button
// that is not transparent is not drawn under it.
TEST(ImageBtn, ExclusiveStateShowsTheDottedFillUnderTheImage) {
    const QColor Face(10, 120, 10), Highlight(240, 240, 40);
    for (const bool Transparent : {true, false}) {
        SCOPED_TRACE(Transparent);
        TButtonFixture F;
        QPalette P = F.Button->palette();
        P.setColor(QPalette::Button, Face);
        P.setColor(QPalette::Light, Highlight);
        F.Button->setPalette(P);
        F.Button->Transparent = Transparent;
        F.Button->GroupIndex = 1;
        F.Button->Down = true;
        const QImage Shot = F.Shot();
        ASSERT_EQ(F.Button->State(), bsExclusive);
        EXPECT_EQ(Shot.pixelColor(3, 7), Faces[3]);
        // Outside the image and on its transparent edge: the two colours in
        // alternate pixels, along rows and down columns.
        for (const QPoint At : {QPoint(0, 0), QPoint(57, 1), QPoint(1, 5), QPoint(112, 31)}) {
            const QColor Here = Shot.pixelColor(At);
            EXPECT_TRUE(Here == Face || Here == Highlight) << At.x() << "," << At.y();
            const QColor Other = Here == Face ? Highlight : Face;
            EXPECT_EQ(Shot.pixelColor(At + QPoint(1, 0)), Other) << At.x() << "," << At.y();
            EXPECT_EQ(Shot.pixelColor(At + QPoint(0, 1)), Other) << At.x() << "," << At.y();
            EXPECT_EQ(Shot.pixelColor(At + QPoint(1, 1)), Here) << At.x() << "," << At.y();
        }
        // Released: no fill any more.
        F.Button->Down = false;
        EXPECT_EQ(F.Shot().pixelColor(0, 0), Backdrop);
    }
}

// A button that is not transparent draws its image over the button-face
// colour: the strip's transparent pixels show that colour, and nothing is
// painted outside the image.
TEST(ImageBtn, FaceColourUnderAPictureThatIsNotTransparent) {
    const QColor Face(10, 120, 10);
    TButtonFixture F;
    QPalette P = F.Button->palette();
    P.setColor(QPalette::Button, Face);
    F.Button->setPalette(P);
    F.Button->Transparent = false;
    QImage Shot = F.Shot();
    // The image lies at (1, 5) to (112, 28); its edge is the clear colour.
    for (const QPoint At : {QPoint(1, 5), QPoint(2, 6), QPoint(112, 28), QPoint(60, 5)})
        EXPECT_EQ(Shot.pixelColor(At), Face) << At.x() << "," << At.y();
    EXPECT_EQ(Shot.pixelColor(3, 7), Faces[0]);
    for (const QPoint At : {QPoint(0, 0), QPoint(0, 5), QPoint(113, 28), QPoint(60, 4)})
        EXPECT_EQ(Shot.pixelColor(At), Backdrop) << At.x() << "," << At.y();

    F.Button->setEnabled(false);
    Shot = F.Shot();
    EXPECT_EQ(Shot.pixelColor(2, 6), Face);
    EXPECT_EQ(Shot.pixelColor(30, 20), Faces[1]);
    F.Button->Transparent = true;
    EXPECT_EQ(F.Shot().pixelColor(2, 6), Backdrop);
}

} // namespace
