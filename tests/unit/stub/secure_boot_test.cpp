// The security override around LoadImage (what it replaces, what it puts back, what the hooks
// answer) and the shim lock validator.
#include <gtest/gtest.h>

#include <vector>

#include "fake-firmware.h"
#include "secure-boot.h"
#include "util.h"

namespace {

// The firmware's own entries: they record how they were called and answer with a chosen status.
struct FirmwareSecurity {
    // Each fixture owns its own protocol structs, so a test can let the override overwrite the
    // entries here. The recorders below are static because the entries are plain functions.
    EFI_SECURITY_ARCH_PROTOCOL security{ &FirmwareSecurity::file_authentication_state };
    EFI_SECURITY2_ARCH_PROTOCOL security2{ &FirmwareSecurity::file_authentication };
    // Refusing by default means that a success seen through a hook can only come from the
    // validator, unless a test sets another answer.
    static inline EFI_STATUS answer = EFI_SECURITY_VIOLATION;
    static inline std::vector<const void *> calls;   // This of each call
    static inline std::vector<uint32_t> auth_status;
    static inline std::vector<const void *> buffers;

    static EFI_STATUS EFIAPI file_authentication_state(const EFI_SECURITY_ARCH_PROTOCOL *This, uint32_t status,
                                                       const EFI_DEVICE_PATH_PROTOCOL *) {
        // Only this entry pushes to auth_status and only the other one pushes to buffers, so their
        // indexes don't line up with those of calls.
        calls.push_back(This);
        auth_status.push_back(status);
        return answer;
    }
    static EFI_STATUS EFIAPI file_authentication(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                                                 const EFI_DEVICE_PATH_PROTOCOL *, void *buffer, UINTN,
                                                 BOOLEAN) {
        calls.push_back(This);
        buffers.push_back(buffer);
        return answer;
    }
};

// A first-stage loader's shim lock protocol; Verify is called in the System V convention.
struct FakeShim {
    static inline EFI_STATUS answer = EFI_SUCCESS;
    static inline std::vector<std::vector<uint8_t>> verified;
    // Copies the bytes instead of keeping the pointer: when the validator reads a file itself, its
    // buffer is already freed by the time the test compares the contents.
    static EFI_STATUS SYSVABI verify(const void *buffer, uint32_t size) {
        const uint8_t *p = (const uint8_t *)buffer;
        verified.emplace_back(p, p + size);
        return answer;
    }
    // Only Verify is provided. The two other entries are null, so code under test that called them
    // would crash.
    SHIM_LOCK_PROTOCOL proto{ &FakeShim::verify, nullptr, nullptr };
};

// Index i of the three vectors describes the same call. The answer is fixed before the hooks run
// and is returned for every call.
struct ValidatorRecord {
    bool answer = false;
    std::vector<const EFI_DEVICE_PATH_PROTOCOL *> paths;
    std::vector<const void *> buffers;
    std::vector<size_t> sizes;
};

// The context arrives as const, but the record behind it is written to. It must therefore point to
// a non-const ValidatorRecord that outlives the installation.
bool recording_validator(const void *context, const EFI_DEVICE_PATH_PROTOCOL *dp, const void *buffer, size_t size) {
    ValidatorRecord *r = (ValidatorRecord *)context;
    r->paths.push_back(dp);
    r->buffers.push_back(buffer);
    r->sizes.push_back(size);
    return r->answer;
}

class SecureBootTest : public testing::Test {
protected:
    fake::Firmware fw;
    FirmwareSecurity firmware;
    // Members are initialized in declaration order, so these copies must stay below firmware. They
    // hold the entries as they were before any installation and are the reference for every
    // restore check.
    EFI_SECURITY_FILE_AUTHENTICATION_STATE own_hook = firmware.security.FileAuthenticationState;
    EFI_SECURITY2_FILE_AUTHENTICATION own_hook2 = firmware.security2.FileAuthentication;

    // The recorders and security_override are global to the process, so values from an earlier
    // test would leak into this one without the reset. Clearing the override also makes its
    // validator null, which the fatal hook test depends on.
    void SetUp() override {
        fw.bind(ST, BS, RT);
        FirmwareSecurity::answer = EFI_SECURITY_VIOLATION;
        FirmwareSecurity::calls.clear();
        FirmwareSecurity::auth_status.clear();
        FirmwareSecurity::buffers.clear();
        FakeShim::answer = EFI_SUCCESS;
        FakeShim::verified.clear();
        security_override = {};
    }
    // Runs after a failed assertion too, so no hook or saved pointer into this fixture's firmware
    // member is still in force when that member is destroyed. A test that has already uninstalled
    // loses nothing, as a second uninstall is harmless.
    void TearDown() override {
        security_override_uninstall();
        EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
    }

    // Not part of SetUp, because some tests need one of the protocols, or both, to be absent.
    void install_both() {
        fw.install(nullptr, EFI_SECURITY_ARCH_PROTOCOL_GUID, &firmware.security);
        fw.install(nullptr, EFI_SECURITY2_ARCH_PROTOCOL_GUID, &firmware.security2);
    }
};

TEST_F(SecureBootTest, InstallReplacesBothEntriesAndUninstallPutsThemBack) {
    install_both();
    ValidatorRecord rec;

    security_override_install(recording_validator, &rec);
    EXPECT_EQ(firmware.security.FileAuthenticationState, security_hook);
    EXPECT_EQ(firmware.security2.FileAuthentication, security2_hook);
    EXPECT_EQ(security_override.security, &firmware.security);
    EXPECT_EQ(security_override.security2, &firmware.security2);
    EXPECT_EQ(security_override.original_hook, own_hook);
    EXPECT_EQ(security_override.original_hook2, own_hook2);
    // The context is stored as a bare pointer, so rec has to stay alive until the uninstall.
    EXPECT_EQ(security_override.validator_ctx, &rec);

    security_override_uninstall();
    EXPECT_EQ(firmware.security.FileAuthenticationState, own_hook);
    EXPECT_EQ(firmware.security2.FileAuthentication, own_hook2);
    // The record keeps what was saved.
    EXPECT_EQ(security_override.original_hook, own_hook);
    EXPECT_EQ(security_override.original_hook2, own_hook2);
}

// firmware.security exists as an object here but is not published. The install must find protocols
// through the firmware, leave the missing one null in its record and still hook the other.
TEST_F(SecureBootTest, OnlySecurity2PresentIsTheOnlyOneTouched) {
    fw.install(nullptr, EFI_SECURITY2_ARCH_PROTOCOL_GUID, &firmware.security2);
    ValidatorRecord rec;

    security_override_install(recording_validator, &rec);
    EXPECT_EQ(security_override.security, nullptr);
    EXPECT_EQ(security_override.original_hook, nullptr);
    EXPECT_EQ(firmware.security2.FileAuthentication, security2_hook);
    EXPECT_EQ(firmware.security.FileAuthenticationState, own_hook);

    security_override_uninstall();
    EXPECT_EQ(firmware.security2.FileAuthentication, own_hook2);
    EXPECT_EQ(firmware.security.FileAuthenticationState, own_hook);
}

// The second install finds our hooks already in the entries. If it saved those as the originals, a
// refused image would make security_hook call itself without end, and the uninstall would put our
// hook back.
TEST_F(SecureBootTest, NestedInstallNeverSavesOurOwnHooks) {
    install_both();
    ValidatorRecord a, b;

    security_override_install(recording_validator, &a);
    security_override_install(recording_validator, &b);
    EXPECT_EQ(security_override.original_hook, own_hook);
    EXPECT_EQ(security_override.original_hook2, own_hook2);
    // The latest validator context wins, while the saved entries remain those of the first
    // install.
    EXPECT_EQ(security_override.validator_ctx, &b);

    // Installs are not counted: one uninstall undoes both.
    security_override_uninstall();
    EXPECT_EQ(firmware.security.FileAuthenticationState, own_hook);
    EXPECT_EQ(firmware.security2.FileAuthentication, own_hook2);
}

TEST_F(SecureBootTest, UninstallRestoresOnlyWhatItsInstallSaved) {
    install_both();
    ValidatorRecord rec;

    // Without an installation there is nothing to put back.
    security_override_uninstall();
    EXPECT_EQ(firmware.security.FileAuthenticationState, own_hook);

    security_override_install(recording_validator, &rec);
    security_override_uninstall();

    // The firmware changes its entries afterwards: a stale uninstall leaves them alone.
    firmware.security.FileAuthenticationState = nullptr;
    // Null differs from both our hook and the saved entry, so any write by the next uninstall
    // would show.
    firmware.security2.FileAuthentication = nullptr;
    security_override_uninstall();
    EXPECT_EQ(firmware.security.FileAuthenticationState, nullptr);
    EXPECT_EQ(firmware.security2.FileAuthentication, nullptr);
}

// Another driver's hooks, installed over ours while the override is in force.
EFI_STATUS EFIAPI other_driver_hook(const EFI_SECURITY_ARCH_PROTOCOL *, uint32_t, const EFI_DEVICE_PATH_PROTOCOL *) {
    // Only the addresses of these two functions matter. The tests compare them and never call
    // them.
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI other_driver_hook2(const EFI_SECURITY2_ARCH_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *, void *,
                                     UINTN, BOOLEAN) {
    return EFI_SUCCESS;
}

// The uninstall writes a saved entry back only over our own hook: a hook someone else installed
// over it stays, the other protocol's entry still comes back.
TEST_F(SecureBootTest, UninstallLeavesAHookInstalledOverOurs) {
    install_both();
    // The first round displaces our hook in the security protocol, the second in security2. Each
    // round thus checks one entry that must stay and one that must come back.
    for (bool over_security2 : { false, true }) {
        ValidatorRecord rec;
        security_override_install(recording_validator, &rec);
        if (over_security2)
            firmware.security2.FileAuthentication = other_driver_hook2;
        else
            firmware.security.FileAuthenticationState = other_driver_hook;

        security_override_uninstall();
        EXPECT_EQ(firmware.security.FileAuthenticationState, over_security2 ? own_hook : other_driver_hook);
        EXPECT_EQ(firmware.security2.FileAuthentication, over_security2 ? other_driver_hook2 : own_hook2);
        // The uninstall left the foreign hook in place, so it is removed by hand. Otherwise the
        // second round would save other_driver_hook as the original and expect own_hook in vain.
        firmware.security.FileAuthenticationState = own_hook;
        firmware.security2.FileAuthentication = own_hook2;
    }
}

TEST_F(SecureBootTest, HooksAskTheValidatorThenPassTheFirmwaresAnswerThrough) {
    install_both();
    fake::DevicePath path = fake::DevicePath().file(u"\\x.efi");
    uint8_t bytes[16] = {};

    // A validator that accepts settles the matter with EFI_SUCCESS and the firmware is not asked.
    // One that refuses hands over to the firmware, whose status must come back unchanged:
    // EFI_ACCESS_DENIED must not turn into EFI_SECURITY_VIOLATION.
    struct Case {
        bool validator;
        EFI_STATUS firmware;
        EFI_STATUS expected;
        size_t firmware_calls;
    } cases[] = {
        { true, EFI_SECURITY_VIOLATION, EFI_SUCCESS, 0 },
        { false, EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION, 1 },
        { false, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, 1 },
        { false, EFI_SUCCESS, EFI_SUCCESS, 1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "validator " << c.validator << " firmware " << std::hex << c.firmware);
        ValidatorRecord rec{ .answer = c.validator };
        FirmwareSecurity::answer = c.firmware;
        // The recorders are cleared in each round because the counts and indexes below are for one
        // round only.
        FirmwareSecurity::calls.clear();
        FirmwareSecurity::auth_status.clear();
        FirmwareSecurity::buffers.clear();
        security_override_install(recording_validator, &rec);

        // Called through the protocol entry, as the firmware would do it, so the installation is
        // tested along with the hook. The status 7 is there to be recognized when it reaches the
        // firmware's entry.
        EXPECT_EQ(firmware.security.FileAuthenticationState(&firmware.security, 7, path.get()), c.expected);
        EXPECT_EQ(firmware.security2.FileAuthentication(&firmware.security2, path.get(), bytes, sizeof(bytes), false),
                  c.expected);

        // The path-only question carries no buffer; the buffer question carries the firmware's bytes.
        ASSERT_EQ(rec.paths.size(), 2u);
        EXPECT_EQ(rec.paths[0], path.get());
        EXPECT_EQ(rec.buffers[0], nullptr);
        EXPECT_EQ(rec.sizes[0], 0u);
        EXPECT_EQ(rec.buffers[1], bytes);
        EXPECT_EQ(rec.sizes[1], sizeof(bytes));

        // Both hooks were called once, so a refusing validator gives 2 * 1 = 2 firmware calls and
        // an accepting one gives 0.
        ASSERT_EQ(FirmwareSecurity::calls.size(), 2 * c.firmware_calls);
        if (c.firmware_calls) {
            // The saved entry must receive the firmware's own protocol as This. buffers[0] belongs
            // to calls[1], since the first call has no buffer to record.
            EXPECT_EQ(FirmwareSecurity::calls[0], &firmware.security);
            EXPECT_EQ(FirmwareSecurity::auth_status[0], 7u);
            EXPECT_EQ(FirmwareSecurity::calls[1], &firmware.security2);
            EXPECT_EQ(FirmwareSecurity::buffers[0], bytes);
        }
        security_override_uninstall();
    }
}

// EXPECT_EXIT runs the statement in a child process, so the halt ends only that child and the test
// goes on. SetUp has cleared the override, so the first call finds no validator.
TEST_F(SecureBootTest, HookWithoutAnInstallationIsFatal) {
    // (void): the call halts, so there is no result to look at.
    EXPECT_EXIT((void)security_hook(&firmware.security, 0, nullptr), testing::ExitedWithCode(fake::kHaltExitCode),
                "security_override.validator");
    install_both();
    // With security2 withdrawn, the install sets a validator but leaves
    // security_override.security2 null. The second hook must then halt on the missing protocol,
    // not on the validator.
    fw.uninstall(fw.handles_with(EFI_SECURITY2_ARCH_PROTOCOL_GUID)[0], EFI_SECURITY2_ARCH_PROTOCOL_GUID);
    ValidatorRecord rec;
    security_override_install(recording_validator, &rec);
    EXPECT_EXIT((void)security2_hook(&firmware.security2, nullptr, nullptr, 0, false),
                testing::ExitedWithCode(fake::kHaltExitCode), "security_override.security2");
}

// ---------------------------------------------------------------- shim lock validator

class ShimLockTest : public SecureBootTest {
protected:
    FakeShim shim;
    // A separate step, so that a test can first check what happens without a shim.
    void install_shim() { fw.install(nullptr, SHIM_LOCK_PROTOCOL_GUID, &shim.proto); }
};

// The same image is passed twice with opposite shim answers, so the result must follow Verify and
// can't be a constant.
TEST_F(ShimLockTest, BufferIsVerifiedInPlace) {
    install_shim();
    std::vector<uint8_t> image = { 'M', 'Z', 1, 2, 3 };

    EXPECT_TRUE(shim_lock_validate(nullptr, nullptr, image.data(), image.size()));
    FakeShim::answer = EFI_SECURITY_VIOLATION;
    EXPECT_FALSE(shim_lock_validate(nullptr, nullptr, image.data(), image.size()));

    ASSERT_EQ(FakeShim::verified.size(), 2u);
    EXPECT_EQ(FakeShim::verified[0], image);
    EXPECT_EQ(fw.calls(fake::Call::LocateDevicePath), 0u) << "a given buffer needs no file system";
    EXPECT_EQ(fw.calls(fake::Call::FreePool), 0u) << "the caller's buffer is not ours to free";
}

TEST_F(ShimLockTest, WithoutShimOrWithAnOversizedImageTheFirmwareDecides) {
    uint8_t byte = 0;
    // False means "not vouched for" and not "rejected": security_hook and security2_hook go on to
    // the firmware's own check after it.
    EXPECT_FALSE(shim_lock_validate(nullptr, nullptr, &byte, 1));

    install_shim();
    // Never read: the size is refused before the call.
    EXPECT_FALSE(shim_lock_validate(nullptr, nullptr, &byte, (size_t)UINT32_MAX + 1));
    EXPECT_TRUE(FakeShim::verified.empty()) << "a size above 32 bits must not be truncated";
    // The same byte passes once the shim is there and the size fits, so the refusals above came
    // from those two conditions.
    EXPECT_TRUE(shim_lock_validate(nullptr, nullptr, &byte, 1));
}

TEST_F(ShimLockTest, WithoutBufferReadsTheFileTheDevicePathNames) {
    install_shim();
    fake::DevicePathToText to_text(fw);
    to_text.install();
    fake::FileSystem fs(fw);
    fs.add_file(u"\\loader\\addons\\a.addon.efi", "addon bytes");
    fake::DevicePath volume = fake::DevicePath().pci(1, 0).hard_drive(1, 2048, 4096, EFI_GUID{});
    fs.install(nullptr, &volume);

    // Starts with the full path of the volume, so the file system can be located from it and the
    // rest names the file inside.
    fake::DevicePath file = fake::DevicePath(volume).file(u"\\loader\\addons\\a.addon.efi");
    for (EFI_STATUS answer : { (EFI_STATUS)EFI_SUCCESS, EFI_SECURITY_VIOLATION }) {
        FakeShim::answer = answer;
        // Null buffer and size 0 are what security_hook passes on, so this is the case where the
        // validator has to load the file itself.
        EXPECT_EQ(shim_lock_validate(nullptr, file.get(), nullptr, 0), answer == EFI_SUCCESS);
        EXPECT_TRUE(fs.all_closed()) << fs.open_report();
        EXPECT_TRUE(fw.live_pool().empty()) << "what was read is freed whatever the answer: " << fw.ledger_report();
    }
    ASSERT_EQ(FakeShim::verified.size(), 2u);
    EXPECT_EQ(std::string(FakeShim::verified[0].begin(), FakeShim::verified[0].end()), "addon bytes");

    // No path, a path to no file system, a file that is not there: the firmware decides.
    FakeShim::verified.clear();
    // Shares no leading node with the volume: pci(2, 0) against pci(1, 0).
    fake::DevicePath elsewhere = fake::DevicePath().pci(2, 0).file(u"\\a.addon.efi");
    fake::DevicePath missing = fake::DevicePath(volume).file(u"\\nothing.efi");
    EXPECT_FALSE(shim_lock_validate(nullptr, nullptr, nullptr, 0));
    EXPECT_FALSE(shim_lock_validate(nullptr, elsewhere.get(), nullptr, 0));
    EXPECT_FALSE(shim_lock_validate(nullptr, missing.get(), nullptr, 0));
    // The loop left FakeShim refusing, so the false results alone would not tell whether Verify
    // was asked. The empty list does.
    EXPECT_TRUE(FakeShim::verified.empty());
    EXPECT_TRUE(fs.all_closed()) << fs.open_report();
}

} // namespace
