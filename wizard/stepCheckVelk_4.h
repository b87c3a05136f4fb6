#pragma once

// Step 4 of the wizard: the user chooses the transport of the Velk device
// (parallel port or USB) and the port, and connects; the engine reads the
// device and reports it to the update server. The port choice and address
// persist in the registry.

#include <cstdint>
#include <string>

#include "ResultDisplay.h"

// The transport of the device: 0 LPT, 1 USB. 0 when the window is created.
extern uint8_t CommType;
// The base addresses of LPT1, LPT2 and LPT3.
extern const uint16_t LptPorts[3];
// The key of the settings under HKEY_LOCAL_MACHINE.
extern const char* const RegKeyPath;

class TFrmStepCheckVelk : public TResultStepForm {
public:
    TFrmStepCheckVelk();
    // Saves the settings (FormDestroy).
    ~TFrmStepCheckVelk() override;

    TRadioButton* lpt_communication = nullptr;
    TRadioButton* Usb_communication = nullptr;
    TImageBtn* btnConnectVelk = nullptr;
    TGroupBox* gbVelkPort = nullptr;
    TLabel* lblVelkPort = nullptr;
    TComboBox* cbPortSel = nullptr;
    TLabel* lblPortAddress = nullptr;
    TEdit* edtVelkPortAddress = nullptr;
    TLabeledEdit* leFirmwareVersion = nullptr;
    TLabeledEdit* leVelkSerial = nullptr;

    // 0 Auto, 1 Manual, 2 LPT1, 3 LPT2, 4 LPT3 (registry value "Port").
    int32_t FPortSel = 0;
    // The address of every choice but Auto (registry value "ManualPort").
    int32_t FManualPort = 0x378;
    // The address field's text after its last accepted change.
    std::string FLastPortText;
    bool FConnecting = false; // a connection is running

    void FormDestroy();
    void FormActivate() override;
    void LoadSettings();
    void SaveSettings();
    void cbPortSelChange();
    void edtVelkPortAddressChange();
    void lpt_communicationClick();
    void Usb_communicationClick();
    // The address of the port on which the device answers, 0 for none.
    uint16_t FindVelkPort();
    void btnConnectVelkClick();
    void OnProgress(int32_t Code, const std::string& Text);
    // Empties Label1, memDetails and the two device fields, hides both
    // pictures.
    void ClearResults();

protected:
    void FormCreate() override;
    void ClearDisplay() override { ClearResults(); }
};
