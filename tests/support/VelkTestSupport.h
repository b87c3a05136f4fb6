#pragma once

// Fixtures for tests that drive the engine against the Velk device simulator
// (the sim build of VelkLib, loaded in place of the product library).
//
// The simulator reads its scenario once, when the library loads, so a test
// case that needs its own device runs again in a child process:
//
//   TEST_F(VelkReportTest, HandshakeFails) {
//       if (velktest::RunWithDevice("lpt.fault = answer:0x00\n"))
//           return;            // the parent: the child ran the case
//       ...                    // the child: the library loaded that device
//   }
//
// The child's failures and output are reported in the parent.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velktest {

// True in a child started by RunWithDevice.
bool InDeviceChild();

// Parent: writes Scenario (plus a "log" line) into a temporary folder, runs
// the current test case in a child process with VELKSIM_SCENARIO set to it
// and reports the child's outcome; returns true. Child: returns false at once.
bool RunWithDevice(const std::string& Scenario);

// Child: the simulator's log so far, one line each ("port ... out 0x0378
// 0x04", "call CreateFile \\.\porttalk").
std::vector<std::string> DeviceLog();

// The folder of the VelkLib that the process loaded, with no trailing slash.
std::string LoadedVelkLibFolder();
// The folder of the simulator build (set by the build).
std::string SimulatorFolder();

// The device calls the engine makes, seen through a link-time wrapper of the
// six imports (only in executables linked with VelkSpy.cpp and the wrap
// options), as lines such as "lpt_open 0x378 \"\" = 1", "reset_velk 1 = 0",
// "velk_serial = 1", "velk_version_ex = 1", "lpt_close = 1".
using TDeviceCallListener = std::function<void(const std::string& Call)>;
void SetDeviceCallListener(TDeviceCallListener Listener);
void ReportDeviceCall(const std::string& Call);

} // namespace velktest
