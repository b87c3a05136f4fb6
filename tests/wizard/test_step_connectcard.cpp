// Step 2: its creation names the application and makes the one engine,
// whose hooks really wait and really run the pending events.

#include <QElapsedTimer>
#include <QTimer>

#include "StepWindowsFixture.h"

namespace {

using StepConnectCardTest = StepWindowsTest;

} // namespace

TEST_F(StepConnectCardTest, CreationMakesTheEngineWithTheClientType) {
    EXPECT_EQ(Application.Title, "Norva updater");
    ASSERT_TRUE(UpdateEngine);
    EXPECT_EQ(UpdateEngine->ClientType, "Norva");
    EXPECT_EQ(std::string(CardProductName), "Norva");
    ASSERT_TRUE(UpdateEngine->Hooks.Sleep);
    ASSERT_TRUE(UpdateEngine->Hooks.ProcessMessages);
    EXPECT_FALSE(UpdateEngine->OnProgress);
}

TEST_F(StepConnectCardTest, EngineHooksWaitAndRunPendingEvents) {
    QElapsedTimer clock;
    clock.start();
    UpdateEngine->Hooks.Sleep(30);
    EXPECT_GE(clock.elapsed(), 30);

    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    UpdateEngine->Hooks.ProcessMessages();
    EXPECT_TRUE(ran);
}

TEST_F(StepConnectCardTest, ANewWindowReplacesTheEngine) {
    TNorvaUpdate* first = UpdateEngine.get();
    TFrmConnectCard again;
    ASSERT_TRUE(UpdateEngine);
    EXPECT_NE(UpdateEngine.get(), first);
    EXPECT_EQ(UpdateEngine->ClientType, "Norva");
}

TEST_F(StepConnectCardTest, BackAndNext) {
    FormTranslator()->TranslateAll();
    const struct {
        std::function<TImageBtn*()> Button;
        int32_t Result;
    } cases[] = {{[&] { return Step2->btnPrev; }, mrYes}, {[&] { return Step2->btnNext; }, mrOk}};
    for (const auto& c : cases) {
        EXPECT_EQ(wiztest::RunModal(Step2.get(), [&] { wiztest::Click(c.Button()); }), c.Result);
        EXPECT_EQ(Step2->Label1->Caption(), Text("lbl_connectcard"));
    }
}
