#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>

#include <cstdlib>

#include "Artwork.h"

namespace {

const TButtonArt AllKinds[] = {TButtonArt::Back,   TButtonArt::Next,    TButtonArt::Cancel,
                               TButtonArt::Finish, TButtonArt::Connect, TButtonArt::Yes,
                               TButtonArt::No};

QImage Cell(const QImage& Strip, int Index) {
    return Strip.copy(Index * 112, 0, 112, 24);
}

// The strip must work with the image button's transparency rule: the key
// colour at the bottom-left, nowhere inside a bar, the four states apart.
TEST(ArtworkTest, ButtonStripsAreFourDistinctImagesWithTheTransparentKey) {
    for (TButtonArt Kind : AllKinds) {
        SCOPED_TRACE(static_cast<int>(Kind));
        const QImage Strip = ButtonStrip(Kind);
        ASSERT_EQ(Strip.size(), QSize(448, 24));
        EXPECT_EQ(Strip.depth(), 24);
        EXPECT_FALSE(Strip.hasAlphaChannel());
        EXPECT_EQ(Strip.pixelColor(0, 23), QColor(247, 247, 247));
        for (int I = 0; I < 4; ++I) {
            // Every cell keeps its corners transparent and has a bar in its middle.
            const QImage C = Cell(Strip, I);
            for (QPoint Corner : {QPoint(0, 0), QPoint(111, 0), QPoint(0, 23), QPoint(111, 23)})
                EXPECT_EQ(C.pixelColor(Corner), QColor(247, 247, 247)) << I;
            EXPECT_NE(C.pixelColor(56, 12), QColor(247, 247, 247)) << I;
            for (int J = I + 1; J < 4; ++J)
                EXPECT_NE(C, Cell(Strip, J)) << I << " vs " << J;
        }
        const QImage Disabled = Cell(Strip, 1);
        for (int Y = 0; Y < 24; ++Y)
            for (int X = 0; X < 112; ++X) {
                const QColor P = Disabled.pixelColor(X, Y);
                ASSERT_TRUE(P.red() == P.green() && P.green() == P.blue())
                    << "disabled image not grey at " << X << "," << Y;
            }
    }
}

TEST(ArtworkTest, EndSymbolsSitWhereTheButtonsKeepRoomForThem) {
    // Yes and No carry no symbol; the other bars differ from them at one end.
    const QImage Plain = Cell(ButtonStrip(TButtonArt::Yes), 0);
    EXPECT_EQ(Plain, Cell(ButtonStrip(TButtonArt::No), 0));
    auto Differs = [&](TButtonArt Kind, int X0, int X1) {
        const QImage Up = Cell(ButtonStrip(Kind), 0);
        return Up.copy(X0, 0, X1 - X0, 24) != Plain.copy(X0, 0, X1 - X0, 24);
    };
    EXPECT_TRUE(Differs(TButtonArt::Back, 0, 28));
    EXPECT_FALSE(Differs(TButtonArt::Back, 84, 112));
    for (TButtonArt Kind :
         {TButtonArt::Next, TButtonArt::Cancel, TButtonArt::Finish, TButtonArt::Connect}) {
        EXPECT_TRUE(Differs(Kind, 84, 112)) << static_cast<int>(Kind);
        EXPECT_FALSE(Differs(Kind, 0, 28)) << static_cast<int>(Kind);
    }
}

TEST(ArtworkTest, PicturesHaveTheirSizesAndDifferPerStepAndLanguage) {
    for (int Step = 1; Step <= 6; ++Step) {
        EXPECT_EQ(LeftPicture(Step).size(), QSize(168, 326));
        EXPECT_EQ(StepPicture(Step).size(), QSize(224, 40));
        for (int Other = 1; Other < Step; ++Other) {
            EXPECT_NE(LeftPicture(Step).toImage(), LeftPicture(Other).toImage());
            EXPECT_NE(StepPicture(Step).toImage(), StepPicture(Other).toImage());
        }
    }
    EXPECT_EQ(SuccessPicture().size(), QSize(35, 35));
    EXPECT_EQ(FailurePicture().size(), QSize(35, 35));
    // The check is green, the cross red, at the disc's edge.
    const QColor Ok = SuccessPicture().toImage().pixelColor(6, 17);
    const QColor Bad = FailurePicture().toImage().pixelColor(6, 17);
    EXPECT_GT(Ok.green(), Ok.red());
    EXPECT_GT(Bad.red(), Bad.green());
    for (int L = 0; L < LanguageCount; ++L) {
        const QImage Flag = FlagPicture(static_cast<TLanguageID>(L)).toImage();
        EXPECT_EQ(Flag.size(), QSize(25, 18));
        for (int Other = 0; Other < L; ++Other)
            EXPECT_NE(Flag, FlagPicture(static_cast<TLanguageID>(Other)).toImage()) << L;
    }
    EXPECT_FALSE(AppIcon().isNull());
}

} // namespace

// Pixmaps need only the GUI application, not the wizard's windows.
int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication App(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
