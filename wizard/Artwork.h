#pragma once

// The wizard's pictures, drawn by the program itself (no image files).
// Each call returns a fresh copy in the size the windows expect.

#include <QIcon>
#include <QImage>
#include <QPixmap>

#include "CommonGUI.h"

// The symbol at the end of a button bar.
enum class TButtonArt { Back, Next, Cancel, Finish, Connect, Yes, No };

// 448 x 24, 24-bit: four 112 x 24 images (up, disabled, down, exclusive) of
// a pill-shaped bar; the disabled image grey. The bottom-left pixel is
// RGB (247, 247, 247), the transparent colour.
QImage ButtonStrip(TButtonArt Kind);

// 168 x 326: the picture at the left edge of step Step (1 to 6).
QPixmap LeftPicture(int Step);
// 224 x 40: the picture at the top right of step Step (1 to 6).
QPixmap StepPicture(int Step);
// 35 x 35: a green check mark and a red cross.
QPixmap SuccessPicture();
QPixmap FailurePicture();
// 25 x 18: the flag shown beside a language in the step-1 list.
QPixmap FlagPicture(TLanguageID Language);
// The application's icon.
QIcon AppIcon();
