// PortTalk control against the virtual service manager and driver.

#include "sim_fixture.h"

#include "TestFiles.h"
#include "velklib/VelkLib.h"
#include "velklib/porttalk.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using state = velksim::porttalk_config::service_state;

// A temporary folder for this test, removed afterwards; Put leaves a driver
// file in it.
class TempFolder : public TTempDir {
public:
    const fs::path& path() const { return Path(); }
    // The slash at the end matters: the expected copy source is this string with "PortTalk.sys"
    // put straight after it, so without it folder and file name would run together.
    std::string folder() const { return Path().string() + "/"; }
    void Put(const std::string& name) const { Write(name, "driver"); }
};

// Both Start overloads point the simulated module directory at library_folder and then reset
// library and world, so a test must call Start before the code under test and can call it again
// for a new case. The folder itself lasts for the whole test, so a driver file put there by one
// Start is still there for the next.
class PortTalkTest : public SimTest {
protected:
    // The library's folder holds the driver file unless told otherwise.
    void Start(state service, bool driver_file = true) {
        velksim::scenario setup;
        setup.porttalk.service = service;
        setup.porttalk.module_directory = library_folder.folder();
        if (driver_file)
            library_folder.Put("PortTalk.sys");
        Reset(setup);
    }

    // Takes the scenario by value, so the module directory set here does not show in the caller's
    // copy, and whatever the caller put in that field is overwritten. The driver file is always
    // present in this form.
    void Start(velksim::scenario setup) {
        setup.porttalk.module_directory = library_folder.folder();
        library_folder.Put("PortTalk.sys");
        Reset(setup);
    }

    // These texts must match the simulator's call log character for character, access masks and
    // control codes included, so asking for other rights fails a test as surely as a missing call.
    // They also serve as prefixes for Calls.
    const std::string device = "CreateFile \\\\.\\porttalk";
    const std::string allow = "DeviceIoControl 0x9C402404";
    const std::string enable = "DeviceIoControl 0x9C40240C";
    const std::string manager = "OpenSCManager 0x000F003F";
    const std::string service = "OpenService PortTalk 0x000F01FF";
    // This is the scenario's default system directory followed by "\Drivers\PortTalk.sys"; tests
    // that set another system directory build their own expected path.
    const std::string destination = "C:\\WINDOWS\\system32\\Drivers\\PortTalk.sys";
    TempFolder library_folder;
};

TEST_F(PortTalkTest, RunningDriverOnlyOpensTheDeviceAndSendsBothCodes) {
    Start(state::running);
    EXPECT_EQ(velk::porttalk_grant_io(4711), 1);
    EXPECT_EQ(World().os_calls(), (std::vector<std::string>{device, allow, enable, "CloseHandle"}));
    // Read access, as the driver's device is opened for, and for requests
    // that end within their call: not overlapped.
    EXPECT_EQ(World().porttalk_open_access(), static_cast<uint32_t>(VELK_OS_GENERIC_READ));
    EXPECT_EQ(World().porttalk_open_flags(), 0u);
    EXPECT_TRUE(World().port_right_granted());
    EXPECT_EQ(World().open_handles(), 0u);
    EXPECT_EQ(velk::library().porttalk_handle, VELK_OS_INVALID_HANDLE);
}

TEST_F(PortTalkTest, StoppedServiceIsStartedAndTheDeviceOpenedAgain) {
    Start(state::stopped);
    EXPECT_EQ(velk::porttalk_grant_io(4711), 1);
    // The first open fails, so it leaves nothing to close. The two CloseServiceHandle calls
    // release the service and the manager before the device is tried again, and the single
    // CloseHandle belongs to that second open.
    EXPECT_EQ(
        World().os_calls(),
        (std::vector<std::string>{device, manager, service, "StartService", "CloseServiceHandle",
                                  "CloseServiceHandle", device, allow, enable, "CloseHandle"}));
    EXPECT_TRUE(World().service_running());
    EXPECT_EQ(World().open_handles(), 0u);
}

TEST_F(PortTalkTest, MissingServiceIsInstalledFromTheLibraryFolderAndStarted) {
    Start(state::missing);
    EXPECT_EQ(velk::porttalk_grant_io(4711), 1);
    const std::string copy =
        "CopyFile " + library_folder.folder() + "PortTalk.sys -> " + destination;
    // The service manager is opened a second time for the creation while the first handle is still
    // open, and the later OpenService goes through that first one. The four closes therefore match
    // two managers, the created service and the reopened one.
    EXPECT_EQ(
        World().os_calls(),
        (std::vector<std::string>{device, manager, service, copy, manager, "CreateService PortTalk",
                                  "CloseServiceHandle", "CloseServiceHandle", service,
                                  "StartService", "CloseServiceHandle", "CloseServiceHandle",
                                  device, allow, enable, "CloseHandle"}));
    // The registered path is relative to the Windows folder, unlike the full destination given to
    // the copy.
    EXPECT_EQ(World().service_registration(),
              (std::vector<std::string>{"PortTalk", "PortTalk", "0x000F01FF", "1", "3", "1",
                                        "System32\\Drivers\\PortTalk.sys"}));
    EXPECT_TRUE(World().port_right_granted());
    EXPECT_EQ(World().open_handles(), 0u);
}

TEST_F(PortTalkTest, DriverFileInTheWorkingDirectoryIsNeverInstalled) {
    Start(state::missing, false);
    TempFolder working;
    working.Put("PortTalk.sys");
    // The working directory belongs to the whole process, so it is put back before any check runs
    // and before the temporary folder is removed. That is why both results are kept in locals.
    const fs::path previous = fs::current_path();
    fs::current_path(working.path());
    const int32_t granted = velk::porttalk_grant_io(4711);
    const int32_t opened = lpt_open(0x378, "");
    fs::current_path(previous);
    EXPECT_EQ(granted, 0);
    EXPECT_EQ(opened, 0);
    EXPECT_TRUE(World().copies().empty());
    EXPECT_EQ(Calls("CreateService"), 0u);
    // Compares the count of copies from the library's folder with the count of all copies: equal
    // numbers mean no attempt named another source, whether or not a copy was tried.
    EXPECT_EQ(Calls("CopyFile " + library_folder.folder() + "PortTalk.sys"), Calls("CopyFile"));
    EXPECT_FALSE(World().service_exists());
    EXPECT_EQ(World().open_handles(), 0u);
    EXPECT_TRUE(World().port_log().empty());
}

TEST_F(PortTalkTest, GrantFailuresLeaveNoHandleOpen) {
    struct row {
        const char* name;
        state service;
        bool manager_denied;
        bool service_denied;
        int32_t installed; // creation over an existing service counts
    };
    for (const row& r : {row{"manager denied", state::stopped, true, false, 0},
                         row{"service denied", state::stopped, false, true, 1},
                         row{"missing, manager denied", state::missing, true, false, 0}}) {
        SCOPED_TRACE(r.name);
        velksim::scenario setup;
        setup.porttalk.service = r.service;
        setup.porttalk.manager_access_denied = r.manager_denied;
        setup.porttalk.service_access_denied = r.service_denied;
        // Library and world start afresh for each row, but the three calls below share one world,
        // so install and start run after a grant that has already failed.
        Start(setup);
        EXPECT_EQ(velk::porttalk_grant_io(4711), 0);
        EXPECT_EQ(velk::porttalk_install(), r.installed);
        EXPECT_EQ(velk::porttalk_start(), 0);
        EXPECT_FALSE(World().port_right_granted());
        EXPECT_EQ(World().open_handles(), 0u);
        EXPECT_EQ(velk::library().porttalk_handle, VELK_OS_INVALID_HANDLE);
    }
}

TEST_F(PortTalkTest, StartOfARunningServiceCountsAsSuccess) {
    Start(state::running);
    // 1056 is the Windows error for a service that is already running, and the library takes it as
    // the state it wanted.
    EXPECT_EQ(velk::porttalk_start(), 1); // the start gets 1056
    EXPECT_EQ(World().open_handles(), 0u);
}

TEST_F(PortTalkTest, InstallOverAnExistingServiceCopiesTheFileAndKeepsTheService) {
    Start(state::stopped);
    // 1073 is the Windows error for a service that already exists. The copy comes before the
    // creation, so the driver file is replaced even though the registration stays as it was, and
    // the simulator records no new one.
    EXPECT_EQ(velk::porttalk_install(), 1); // creation gets 1073
    EXPECT_EQ(World().copies().size(), 1u);
    EXPECT_TRUE(World().service_registration().empty());
    EXPECT_EQ(World().open_handles(), 0u);
}

TEST_F(PortTalkTest, InstallStopsWhenTheCopyFails) {
    velksim::scenario setup;
    setup.porttalk.service = state::missing;
    setup.porttalk.copy_fails = true;
    Start(setup);
    EXPECT_EQ(velk::porttalk_install(), 0);
    // Must be checked before the grant below, which opens the service manager itself on its way to
    // the install.
    EXPECT_EQ(Calls("OpenSCManager"), 0u);
    EXPECT_EQ(velk::porttalk_grant_io(4711), 0);
    EXPECT_FALSE(World().service_exists());
}

TEST_F(PortTalkTest, LongSystemDirectoryGivesTheWholeDestination) {
    velksim::scenario setup;
    setup.porttalk.service = state::missing;
    // The directory has 3 + 120 + 9 = 132 characters and the appended "\Drivers\PortTalk.sys" has
    // 21, so the destination must come out whole at 153.
    setup.porttalk.system_directory = "D:\\" + std::string(120, 'x') + "\\system32";
    Start(setup);
    EXPECT_EQ(velk::porttalk_grant_io(4711), 1);
    ASSERT_EQ(World().copies().size(), 1u);
    EXPECT_EQ(World().copies()[0].second,
              setup.porttalk.system_directory + "\\Drivers\\PortTalk.sys");
}

TEST_F(PortTalkTest, SystemDirectoryOfExactlyFiftyFourCharactersFitsTheFirstBuffer) {
    velksim::scenario setup;
    setup.porttalk.service = state::missing;
    setup.porttalk.system_directory = "C:\\" + std::string(51, 'y');
    ASSERT_EQ(setup.porttalk.system_directory.size(), 54u);
    Start(setup);
    EXPECT_EQ(velk::porttalk_install(), 1);
    EXPECT_EQ(World().copies().at(0).second,
              setup.porttalk.system_directory + "\\Drivers\\PortTalk.sys");
}

TEST_F(PortTalkTest, UnreadableSystemDirectoryFailsTheInstall) {
    velksim::scenario setup;
    setup.porttalk.service = state::missing;
    setup.porttalk.system_directory = "";
    Start(setup);
    EXPECT_EQ(velk::porttalk_install(), 0);
    // The system directory is read before anything is copied or the service manager is opened, so
    // a failure there leaves the call log empty.
    EXPECT_TRUE(World().os_calls().empty());
}

TEST_F(PortTalkTest, StartInstallsAtMostOnceWhenTheServiceStaysMissing) {
    velksim::scenario setup;
    setup.porttalk.service = state::missing;
    setup.porttalk.service_stays_missing = true;
    Start(setup);
    EXPECT_EQ(velk::porttalk_start(), 0);
    EXPECT_EQ(Calls("CreateService"), 1u);
    // One open finds the service missing, one install follows, and one more open ends the attempt.
    // Without that limit a service that never appears would keep the start going round.
    EXPECT_EQ(Calls("OpenService"), 2u);
    EXPECT_EQ(World().open_handles(), 0u);
}

TEST_F(PortTalkTest, GrantForAnotherProcessGivesThisOneNoRight) {
    Start(state::running);
    EXPECT_EQ(velk::porttalk_grant_io(4712), 1); // the driver takes any id
    EXPECT_FALSE(World().port_right_granted());
}

TEST_F(PortTalkTest, LptOpenGrantsOnceMoreAfterASuccessfulInstall) {
    // The driver's device is not there for the first grant's two opens.
    velksim::scenario setup;
    // The first grant uses up both refusals, one before and one after starting the service.
    // lpt_open then installs the driver and grants again, and the third open succeeds.
    setup.porttalk.device_opens_refused = 2;
    Start(setup);
    EXPECT_EQ(lpt_open(0x378, ""), 1);
    EXPECT_EQ(Calls("CopyFile"), 1u);
    EXPECT_EQ(Calls(device), 3u);
    EXPECT_TRUE(World().port_right_granted());
    EXPECT_EQ(World().open_handles(), 0u);
    lpt_close();
}

TEST_F(PortTalkTest, LptOpenAcrossDriverStates) {
    struct row {
        const char* name;
        state service;
        bool driver_file;
        int32_t opened;
    };
    for (const row& r :
         {row{"running", state::running, false, 1}, row{"stopped", state::stopped, false, 1},
          row{"missing", state::missing, true, 1},
          row{"missing, no driver file", state::missing, false, 0}}) {
        SCOPED_TRACE(r.name);
        // Start only ever adds the driver file, so the one left by the "missing" row would
        // otherwise let the last row install. Removing a file that is not there does no harm.
        fs::remove(library_folder.path() / "PortTalk.sys");
        Start(r.service, r.driver_file);
        EXPECT_EQ(lpt_open(0x378, ""), r.opened);
        EXPECT_EQ(World().port_right_granted(), r.opened == 1);
        EXPECT_EQ(World().refused_port_accesses(), 0u);
        EXPECT_EQ(World().open_handles(), 0u);
        // The timeout is set even in the row where opening fails.
        EXPECT_EQ(velk::library().lpt.first_byte_timeout, 5000u);
        lpt_close();
    }
}

} // namespace
