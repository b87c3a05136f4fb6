// How the registry layer replaces a key's file: both values of the device
// step in one replace, what a killed write leaves behind, symbolic links and
// the folder's sync. The test program stands between the layer and the
// system's fsync and rename, to see their order and to kill or stop a write
// at its fsync.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "Registry.h"

namespace {

// What the stand-ins do at an fsync of a regular file.
enum class TAtFsync { Pass, Kill, WaitForPipe };
// Shared by the tests and the fsync below. A test sets it inside a forked child, which changes the
// child's copy only, so the parent's own writes still run under Pass.
std::atomic<TAtFsync> AtFsync{TAtFsync::Pass};
int WaitPipe = -1;    // read end for WaitForPipe
int ReachedPipe = -1; // write end: one byte when the fsync is reached

struct TCall {
    std::string Name; // "fsync" or "rename"
    std::string Path; // the file synced, the name renamed to
};
std::mutex CallsLock;
std::vector<TCall> Calls;

// An fsync hands over only a descriptor, so the path is read back from its link under /proc.
// readlink adds no terminating zero, hence the length N. A failed lookup gives an empty string,
// which matches no path a test looks for.
std::string FdPath(int Fd) {
    char Link[PATH_MAX];
    const std::string Proc = "/proc/self/fd/" + std::to_string(Fd);
    const ssize_t N = readlink(Proc.c_str(), Link, sizeof Link - 1);
    return N > 0 ? std::string(Link, static_cast<size_t>(N)) : std::string();
}

void Record(std::string Name, std::string Path) {
    const std::lock_guard<std::mutex> G(CallsLock);
    Calls.push_back({std::move(Name), std::move(Path)});
}

} // namespace

// Defined in the program itself, this is found before the C library's fsync; RTLD_NEXT then gives
// the library's one, looked up once. Only regular files can be killed or stopped here. The sync of
// a folder passes straight through but is recorded as well.
extern "C" int fsync(int Fd) {
    static const auto Real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    struct stat St {};
    if (fstat(Fd, &St) == 0 && S_ISREG(St.st_mode)) {
        // SIGKILL cannot be caught, so no destructor or cleanup runs and the temporary file stays
        // behind without its rename.
        if (AtFsync == TAtFsync::Kill)
            raise(SIGKILL);
        // Once: the write goes on from there.
        if (AtFsync.exchange(TAtFsync::Pass) == TAtFsync::WaitForPipe) {
            // One byte tells the parent that the write has got this far; the read then blocks
            // until the parent sends a byte back.
            char C = 0;
            (void)!write(ReachedPipe, &C, 1);
            (void)!read(WaitPipe, &C, 1);
        }
    }
    Record("fsync", FdPath(Fd));
    return Real(Fd);
}

extern "C" int rename(const char* From, const char* To) {
    static const auto Real =
        reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
    // The rename runs first, and only a successful one is recorded. Its target is recorded with
    // links resolved, so tests must compare it with a canonical path.
    const int R = Real(From, To);
    if (R == 0)
        Record("rename", std::filesystem::weakly_canonical(To).string());
    return R;
}

namespace {

const std::string KeyPath = "Software\\Mirovanta\\Velkon";

class RegistryReplaceTest : public ::testing::Test {
protected:
    // The call list and the fsync mode are globals that outlive a test, so each test starts them
    // afresh along with its own root folder.
    void SetUp() override {
        setenv("NVUPDATER_REGISTRY", Dir.Path().c_str(), 1);
        AtFsync = TAtFsync::Pass;
        Calls.clear();
    }
    void TearDown() override { unsetenv("NVUPDATER_REGISTRY"); }

    std::string KeyFolder() const {
        return Dir.Path().string() + "/HKEY_LOCAL_MACHINE/Software/Mirovanta";
    }
    std::string KeyFile() const { return KeyFolder() + "/Velkon.ini"; }

    // On failure the test is marked failed and the pointer may be empty; WritePair checks for that
    // before it sets anything.
    static std::unique_ptr<TRegKey> Create() {
        std::unique_ptr<TRegKey> Key;
        EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, KeyPath, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE | KEY_CREATE_SUB_KEY, Key),
                  ERROR_SUCCESS);
        return Key;
    }
    static int32_t Set(TRegKey* Key, const char* Name, uint32_t Value) {
        return RegSetValueEx(Key, Name, REG_DWORD, &Value, sizeof Value);
    }
    // Both values of the device step through one key, as it saves them.
    static int32_t WritePair(uint32_t Port, uint32_t ManualPort) {
        // Setting a value does not replace the file yet; the close does, so its result is the one
        // that tells whether the pair was saved.
        std::unique_ptr<TRegKey> Key = Create();
        if (!Key)
            return ERROR_ACCESS_DENIED;
        EXPECT_EQ(Set(Key.get(), "Port", Port), ERROR_SUCCESS);
        EXPECT_EQ(Set(Key.get(), "ManualPort", ManualPort), ERROR_SUCCESS);
        return RegCloseKey(Key);
    }
    // Opens the key anew, so it sees what the file holds and not values still pending in another
    // open key. Numbers come back as bare hex: 0x278 gives "278".
    static std::string Stored(const char* Name) {
        std::unique_ptr<TRegKey> Key;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, KeyPath, KEY_QUERY_VALUE, Key) != ERROR_SUCCESS)
            return "no key";
        uint32_t V = 0, Size = 4;
        if (RegQueryValueEx(Key.get(), Name, nullptr, &V, &Size) != ERROR_SUCCESS)
            return "none";
        std::ostringstream S;
        S << std::hex << V;
        return S.str();
    }
    std::set<std::string> FolderNames(const std::string& Folder) const {
        std::set<std::string> Names;
        for (const auto& E : std::filesystem::directory_iterator(Folder))
            Names.insert(E.path().filename().string());
        return Names;
    }
    // Runs Body in a child process and returns how it ended.
    template <class F> static int InChild(F Body) {
        // The child inherits the environment and thus the same registry folder, but its changes to
        // globals stay its own. _exit keeps it from running the test program's exit handlers and
        // destructors a second time.
        const pid_t Pid = fork();
        if (Pid == 0) {
            Body();
            _exit(0);
        }
        int Status = 0;
        waitpid(Pid, &Status, 0);
        return Status;
    }
    // Counts this process's renames only, since a child appends to its own copy of Calls.
    static size_t Renames(const std::string& To) {
        return static_cast<size_t>(std::count_if(Calls.begin(), Calls.end(), [&](const TCall& C) {
            return C.Name == "rename" && C.Path == To;
        }));
    }

    enginetest::TTempDir Dir;
};

} // namespace

TEST_F(RegistryReplaceTest, BothValuesInOneReplaceAndNoMixedPairAfterAKill) {
    ASSERT_EQ(WritePair(1, 0x278), ERROR_SUCCESS);
    // canonical needs an existing file, so this must come after the first write.
    const std::string File = std::filesystem::canonical(KeyFile()).string();
    EXPECT_EQ(Renames(File), 1u);

    // Killed after setting the first value of the pair.
    const int Status = InChild([] {
        // The child dies with the key still open, so neither a close nor the destructor gets to
        // write the value 3.
        std::unique_ptr<TRegKey> Key = Create();
        Set(Key.get(), "Port", 3);
        raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(Status));
    // Both old values are expected. Port 3 beside ManualPort 278 would be the mixed pair.
    EXPECT_EQ(Stored("Port"), "1");
    EXPECT_EQ(Stored("ManualPort"), "278");

    // A key that is open for both sees what was set through it at once.
    std::unique_ptr<TRegKey> Key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, KeyPath, REG_OPTION_NON_VOLATILE,
                             KEY_QUERY_VALUE | KEY_SET_VALUE, Key),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(Key.get(), "Port", 4), ERROR_SUCCESS);
    uint32_t V = 0, Size = 4;
    ASSERT_EQ(RegQueryValueEx(Key.get(), "Port", nullptr, &V, &Size), ERROR_SUCCESS);
    EXPECT_EQ(V, 4u);
    ASSERT_EQ(Set(Key.get(), "ManualPort", 0x3BC), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(Key), ERROR_SUCCESS);
    // One rename from WritePair and one from the close just above; the two sets in between added
    // none.
    EXPECT_EQ(Renames(File), 2u);
    EXPECT_EQ(Stored("Port"), "4");
    EXPECT_EQ(Stored("ManualPort"), "3bc");
}

TEST_F(RegistryReplaceTest, AKeyDroppedWithoutClosingStillWrites) {
    {
        // The end of the block destroys the key without RegCloseKey, and its destructor has to
        // write both pending values before Stored reads them.
        std::unique_ptr<TRegKey> Key = Create();
        Set(Key.get(), "Port", 2);
        Set(Key.get(), "ManualPort", 0x378);
    }
    EXPECT_EQ(Stored("Port"), "2");
    EXPECT_EQ(Stored("ManualPort"), "378");
}

TEST_F(RegistryReplaceTest, TheNextWriteSweepsWhatAKilledWriteLeft) {
    ASSERT_EQ(WritePair(0, 0x378), ERROR_SUCCESS);
    // Names that are not this program's temporary files of the key stay.
    // A user's own copies may share the program's prefix; only six letters
    // or digits after it are the program's.
    for (const char* Name : {"Velkon.ini.backup", "Other.ini.nvupdater-abcdef",
                             "Velkon.ini.nvupdater-old", "Velkon.ini.nvupdater-v1.bak",
                             "Velkon.ini.nvupdater-2026-1", "Velkon.ini.nvupdater-abcdefg"})
        std::ofstream(KeyFolder() + "/" + Name) << "x";
    const std::set<std::string> Before = FolderNames(KeyFolder());

    const int Status = InChild([] {
        AtFsync = TAtFsync::Kill;
        WritePair(2, 0x278);
    });
    ASSERT_TRUE(WIFSIGNALED(Status));
    ASSERT_EQ(FolderNames(KeyFolder()).size(), Before.size() + 1) << "no write was cut short";
    EXPECT_EQ(Stored("Port"), "0");

    ASSERT_EQ(WritePair(3, 0x3BC), ERROR_SUCCESS);
    EXPECT_EQ(FolderNames(KeyFolder()), Before);
    EXPECT_EQ(Stored("Port"), "3");
}

TEST_F(RegistryReplaceTest, AWriteInProgressKeepsItsTemporaryFile) {
    ASSERT_EQ(WritePair(0, 0x378), ERROR_SUCCESS);
    // Reached carries the child's byte to the parent, Wait the parent's byte to the child.
    int Wait[2], Reached[2];
    ASSERT_EQ(pipe(Wait), 0);
    ASSERT_EQ(pipe(Reached), 0);
    const pid_t Pid = fork();
    if (Pid == 0) {
        WaitPipe = Wait[0];
        ReachedPipe = Reached[1];
        AtFsync = TAtFsync::WaitForPipe;
        // The exit code carries the result of the child's write to the parent.
        _exit(WritePair(4, 0x2BC) == ERROR_SUCCESS ? 0 : 1);
    }
    char C = 0;
    // Returns once the child stands at its fsync, so the overlap of the two writes does not depend
    // on timing.
    ASSERT_EQ(read(Reached[0], &C, 1), 1);
    // Another write while the first one is between its temporary file and
    // the rename.
    EXPECT_EQ(WritePair(1, 0x278), ERROR_SUCCESS);
    // Lets the child go on to its rename, which now comes after the parent's. If the parent's
    // write had swept the child's temporary file, that rename would fail and the child would exit
    // with 1.
    ASSERT_EQ(write(Wait[1], &C, 1), 1);
    int Status = 0;
    waitpid(Pid, &Status, 0);
    for (int Fd : {Wait[0], Wait[1], Reached[0], Reached[1]})
        close(Fd);
    ASSERT_TRUE(WIFEXITED(Status));
    EXPECT_EQ(WEXITSTATUS(Status), 0) << "the first write failed";
    // The child renamed last, so its whole pair wins over 1 and 278.
    EXPECT_EQ(Stored("Port"), "4");
    EXPECT_EQ(Stored("ManualPort"), "2bc");
    EXPECT_EQ(FolderNames(KeyFolder()), std::set<std::string>{"Velkon.ini"});
}

TEST_F(RegistryReplaceTest, ASymbolicLinkIsWrittenThroughToItsTarget) {
    namespace fs = std::filesystem;
    fs::create_directories(KeyFolder());
    fs::create_directories(Dir.Path().string() + "/elsewhere");
    const std::string Target = Dir.Path().string() + "/elsewhere/velkon.ini";
    std::ofstream(Target) << "; kept\n[HKEY_LOCAL_MACHINE\\Software\\Mirovanta\\Velkon]\n"
                             "Port=dword:00000001\n";
    // An unusual mode, so that a replacement file created with default permissions would show in
    // the check below.
    chmod(Target.c_str(), 0640);
    // A chain: a relative link to a link to the file.
    fs::create_symlink(Target, Dir.Path().string() + "/elsewhere/current");
    // A relative link counts from its own folder: three levels up from Mirovanta is the root
    // folder, then elsewhere/current.
    fs::create_symlink("../../../elsewhere/current", KeyFile());

    ASSERT_EQ(WritePair(2, 0x3BC), ERROR_SUCCESS);
    // A rename onto the link's own name would turn it into a plain file, so both links of the
    // chain are checked.
    EXPECT_TRUE(fs::is_symlink(KeyFile()));
    EXPECT_TRUE(fs::is_symlink(Dir.Path().string() + "/elsewhere/current"));
    std::ifstream In(Target);
    std::stringstream Text;
    Text << In.rdbuf();
    // Port changes in its place, ManualPort is added behind it, and the hand-written comment line
    // survives.
    EXPECT_EQ(Text.str(), "; kept\n[HKEY_LOCAL_MACHINE\\Software\\Mirovanta\\Velkon]\n"
                          "Port=dword:00000002\nManualPort=dword:000003bc\n");
    EXPECT_EQ(fs::status(Target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Neither the link's folder nor the target's may keep a temporary file.
    EXPECT_EQ(FolderNames(KeyFolder()), std::set<std::string>{"Velkon.ini"});
    EXPECT_EQ(FolderNames(Dir.Path().string() + "/elsewhere"),
              (std::set<std::string>{"current", "velkon.ini"}));
    EXPECT_EQ(Stored("ManualPort"), "3bc");
}

TEST_F(RegistryReplaceTest, TheFolderIsSyncedAfterTheRename) {
    ASSERT_EQ(WritePair(1, 0x378), ERROR_SUCCESS);
    const std::string File = std::filesystem::canonical(KeyFile()).string();
    const std::string Folder = std::filesystem::canonical(KeyFolder()).string();
    // The search for the folder's fsync starts at this rename, so an earlier sync does not count.
    // Syncing the folder is what makes the new name itself last through a crash.
    const auto Renamed = std::find_if(Calls.begin(), Calls.end(), [&](const TCall& C) {
        return C.Name == "rename" && C.Path == File;
    });
    ASSERT_NE(Renamed, Calls.end());
    EXPECT_TRUE(std::any_of(Renamed, Calls.end(),
                            [&](const TCall& C) { return C.Name == "fsync" && C.Path == Folder; }))
        << "no fsync of " << Folder << " after the rename";
}
