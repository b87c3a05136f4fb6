#include "HeadlessSession.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CommonGUI.h"
#include "EngineTestSupport.h"
#include "Format.h"
#include "Settings.h"

namespace e2e {

const uint16_t LptPorts[3] = {0x378, 0x278, 0x3BC};

namespace {

// The maker's personalizer code as the virtual card's CPLC holds it.
constexpr uint16_t MakerPersonalizer = 0x4321;

} // namespace

void UseSessionKey(TSimScenario& S) {
    S.Key = enginetest::TestKey;
    S.IV = enginetest::TestIV;
}

TSessionWorld::TSessionWorld(const std::string& CardScenario, TSimScenario ServerScenario) {
    FSandbox = std::make_unique<nvtest::TPcscSandbox>();
    FSandbox->InsertCard(0, CardScenario);
    UseSessionKey(ServerScenario);
    FServer = std::make_unique<TUpdateServerSim>(ServerScenario);
    FServer->Start();

    // The program's settings file, as the program finds it.
    FFolder = FSandbox->Folder() + "/program";
    std::filesystem::create_directories(FFolder);
    const std::string settings = FFolder + "/nvupdater.ini";
    {
        std::ofstream out(settings);
        out << "[settings]\nTransportKey=" << enginetest::TestKeyHex()
            << "\nTransportIV=" << Format("%.2X", {enginetest::TestIV})
            << "\nServerAddress=" << FServer->Address()
            << "\nExpectedPersonalizer=" << MakerPersonalizer << "\n";
    }
    setenv("NVUPDATER_CONFIG", settings.c_str(), 1);
    ResetSettings();
    SetProgramArguments({"NVUpdater"});

    // The program's own language files.
    FOldLangDir = LangDir;
    LangDir = std::string(E2E_LANG_DIR) + "/";
    Translator = std::make_unique<TUITranslator>(nullptr);
}

TSessionWorld::~TSessionWorld() {
    Translator.reset();
    LangDir = FOldLangDir;
    FServer->Stop();
    FServer.reset();
    FSandbox.reset();
    unsetenv("NVUPDATER_CONFIG");
    ResetSettings();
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
