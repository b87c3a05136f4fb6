// The program's start-up with the command line as the program was started:
// the update server's address comes from it before the window system takes
// its own options out of it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QImage>

#include <cstdlib>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "CommonGUI.h"
#include "EngineTestSupport.h"
#include "Program.h"
#include "UpdateNVProcess.h"
#include "WizardForms.h"

namespace {

constexpr const char* kSettingsAddress = "192.0.2.10";

TEST(ProgramStartUp, ServerAddressFromTheArgumentsAsStarted) {
    enginetest::TTestSettings Config(kSettingsAddress);
    enginetest::TTempDir Registry, NoLanguages;
    setenv("NVUPDATER_REGISTRY", Registry.Path().c_str(), 1);
    // Without language files the wizard ends at once with its error box.
    const std::string OldLangDir = LangDir;
    LangDir = NoLanguages.Path().string() + "/";
    std::vector<std::string> Boxes;
    Application.MessageBoxHook = [&](const std::string& Text, const std::string&, int32_t) {
        Boxes.push_back(Text);
        return 1;
    };
    struct {
        std::vector<std::string> Args;
        std::string Address;
    } Cases[] = {
        {{"NVUpdater", "--velksrvredirect", "-reverse"}, "-reverse"},
        {{"NVUpdater", "--velksrvredirect", "-style", "fusion"}, "-style"},
        {{"NVUpdater", "-reverse", "--velksrvredirect", "10.1.2.3"}, kSettingsAddress},
        {{"NVUpdater", "--velksrvredirect", "10.1.2.3:8080", "-reverse"}, "10.1.2.3:8080"},
    };
    for (const auto& C : Cases) {
        const std::string Name = ::testing::PrintToString(C.Args);
        std::vector<std::string> Args = C.Args;
        std::vector<char*> Argv = nvtest::CStrings(Args);
        int Argc = static_cast<int>(Args.size());
        Boxes.clear();
        EXPECT_EQ(NVUpdaterMain(Argc, Argv.data()), 1) << Name;
        ASSERT_EQ(Boxes.size(), 1u) << Name;
        EXPECT_EQ(Boxes[0].rfind("Internal error. String INI file not found", 0), 0u) << Name;
        EXPECT_EQ(GetServerAddress(), C.Address) << Name;
    }
    Application.MessageBoxHook = nullptr;
    LangDir = OldLangDir;
    SetProgramArguments({});
    unsetenv("NVUPDATER_REGISTRY");
}

// What the program's runs above leave: a later application in the same
// process tracks its hints afresh, and its windows show no icon of theirs.
TEST(ProgramStartUp, ALaterApplicationStartsAfresh) {
    int Argc = 1;
    char Name[] = "NVUpdater";
    char* Argv[] = {Name, nullptr};
    QApplication App(Argc, Argv);
    TForm Form;
    Form.SetHint("tracked");
    Form.resize(200, 100);
    Form.move(40, 40);
    Form.show();
    QCursor::setPos(Form.mapToGlobal(QPoint(100, 50)));
    Application.StartHintTracking();
    QElapsedTimer T;
    T.start();
    while (Application.Hint != "tracked" && T.elapsed() < 2000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(Application.Hint, "tracked") << "no hint tracking in the later application";
    Form.hide();

    // The title bar's icon comes from this application, which has none.
    TWizardForm Step(200, 100, true);
    const QImage Painted = Step.grab().toImage();
    QPixmap Clear(16, 16);
    Clear.fill(Qt::transparent);
    Step.setWindowIcon(QIcon(Clear));
    EXPECT_TRUE(Step.grab().toImage() == Painted) << "an icon of an earlier application is shown";
}

} // namespace
