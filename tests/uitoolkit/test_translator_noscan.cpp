#include <gtest/gtest.h>

#include "CommonGUI.h"
#include "SysUtils.h"
#include "TestFiles.h"

// This executable links the translator core alone: no window side.
TEST(TranslatorWithoutWindowSide, RefusesWindowsAndServesMessages) {
    TTempDir Dir;
    Dir.Write("lang/lngEnglish.ini", "[main]\nmsg_Done=Done\n");
    LangDir = (Dir.Path() / "lang").string() + "/";

    TFormList Empty;
    TUITranslator Plain(&Empty);
    EXPECT_EQ(Plain.TranslateString("msg_Done"), "Done");
    EXPECT_TRUE(Plain.Items().empty());

    // Never dereferenced: the translator must fail before touching it.
    int Dummy = 0;
    TFormList Forms{reinterpret_cast<QWidget*>(&Dummy)};
    try {
        TUITranslator WithWindows(&Forms);
        ADD_FAILURE() << "a translator over windows was made without the window side";
    } catch (const Exception& E) {
        EXPECT_EQ(E.Message(), "Internal error. Window translation not available");
    }
    LangDir = "lang/";
}
