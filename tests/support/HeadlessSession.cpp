#include "HeadlessSession.h"

#include <chrono>
#include <thread>

#include "CommonGUI.h"
#include "Format.h"

namespace e2e {

const uint16_t LptPorts[3] = {0x378, 0x278, 0x3BC};

namespace {

nvtest::TWorldSetup SessionSetup(const std::string& CardScenario, TSimScenario ServerScenario) {
    nvtest::TWorldSetup Setup;
    Setup.Card = CardScenario;
    Setup.Server = std::move(ServerScenario);
    return Setup;
}

} // namespace

TSessionWorld::TSessionWorld(const std::string& CardScenario, TSimScenario ServerScenario)
    : TTestWorld(SessionSetup(CardScenario, std::move(ServerScenario))) {
    SetProgramArguments({"NVUpdater"});

    // The program's own language files.
    FOldLangDir = LangDir;
    LangDir = std::string(E2E_LANG_DIR) + "/";
    Translator = std::make_unique<TUITranslator>();
}

TSessionWorld::~TSessionWorld() {
    Translator.reset();
    LangDir = FOldLangDir;
}

THeadlessWizard::THeadlessWizard(bool RealWaits) : FEngine(std::make_unique<TNorvaUpdate>()) {
    // Made by the step-2 window with the client type "Norva".
    FEngine->SetClientType("Norva");
    FEngine->Hooks.Sleep = [this, RealWaits](uint32_t Ms) {
        Events.push_back("sleep " + std::to_string(Ms));
        WaitedMs += Ms;
        if (RealWaits)
            std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
    };
    FEngine->Hooks.ProcessMessages = [this] { Events.push_back("messages"); };
}

void THeadlessWizard::InstallProgress(TStepResult& R) {
    FEngine->OnProgress = [&R](int32_t Code, const std::string& Text) {
        R.Progress.emplace_back(Code, Text);
    };
}

TStepResult THeadlessWizard::CheckCard() {
    TStepResult r;
    InstallProgress(r);
    r.Ok = FEngine->CheckPrerequisites(r.Msg, r.Details, r.Action);
    FEngine->OnProgress = nullptr;
    return r;
}

TStepResult THeadlessWizard::ConnectDevice(int32_t CommType) {
    TStepResult r;
    set_communication_type(CommType);
    Events.push_back("messages"); // after the results are cleared
    FoundPort = 0;
    if (CommType == 0) {
        for (uint16_t port : LptPorts) {
            Events.push_back("status " + Format(Translate("msg_CheckingPort"), {port}));
            Events.push_back("messages");
            if (FEngine->CheckVelkPort(port)) {
                FoundPort = port;
                break;
            }
        }
        if (FoundPort == 0) {
            r.Msg = Translate("err_VelkNotFound");
            return r;
        }
        Events.push_back("status " + Format(Translate("msg_VelkSearch"), {FoundPort}));
    } else {
        Events.push_back("status " + Translate("msg_Usb_connecting"));
    }
    Events.push_back("messages");
    InstallProgress(r);
    try {
        r.Ok = FEngine->CheckVelkInfo(FoundPort, r.Msg, r.Details, r.Action);
    } catch (...) {
        FEngine->OnProgress = nullptr;
        throw;
    }
    FEngine->OnProgress = nullptr;
    return r;
}

TStepResult THeadlessWizard::Update() {
    TStepResult r;
    InstallProgress(r);
    try {
        // The data node is held only while the two calls run.
        TXmlNode data;
        r.Ok = FEngine->CardAuth(data, r.Msg, r.Details) &&
               FEngine->CardAppletUpdate(data, r.Msg, r.Details);
    } catch (...) {
        FEngine->OnProgress = nullptr;
        throw;
    }
    FEngine->OnProgress = nullptr;
    return r;
}

} // namespace e2e
