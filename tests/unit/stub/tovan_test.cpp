// Kernel start through the firmware loader: header checks, path choice, load options, the
// LoadFile2 initrd provider and the clean-up.
#include <gtest/gtest.h>

#include <cstring>

#include "fake-firmware.h"
#include "pe-image-builder.h"
#include "tovan.h"
#include "util.h"

using namespace pe_builder;

namespace {

// Drives tovan_exec against a fake firmware bound to ST, BS and RT, then checks the returned
// status, the console text and what the firmware still holds. A test sets the kernel bytes, the
// child's status or an injected failure first and then calls exec. The fixture's load hook serves
// those bytes as the child image, and its start hook plays the running child, noting its load
// options and reading the initrd by device path. Firmware records and child notes pile up over
// several exec calls in one test. The closing tests call the initrd provider, the payload
// validator and the media path directly, without the fixture.
const fake::DevicePath &initrd_path() {
    static const fake::DevicePath p = fake::DevicePath().vendor_media(TOVAN_EFI_INITRD_MEDIA_GUID);
    return p;
}

// The defaults give an x86-64 image with image version 1. The .compat section is added only for
// non-empty bytes, so leaving compat out tests a missing section, not an empty one.
std::vector<uint8_t> kernel_image(uint16_t machine = 0x8664, uint16_t major = 1,
                                  std::vector<uint8_t> compat = {}) {
    Spec s{ .machine = machine, .major_image_version = major, .sections = { section(".text", "code") } };
    if (!compat.empty())
        s.sections.push_back(section(".compat", compat));
    return build(s);
}

// Packs records back to back, as the .compat walk expects to find them.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> r;
    for (auto &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

class TovanTest : public testing::Test {
protected:
    fake::Firmware fw;
    // The load hook and kernel_iov() read this vector at call time, so assigning new bytes before
    // exec is enough. The child image points into it, so it must not be resized while a child is
    // loaded.
    std::vector<uint8_t> kernel = kernel_image();
    struct iovec kernel_iov() { return { kernel.data(), kernel.size() }; }

    // What the child saw while it ran.
    struct ChildView {
        // Not reset between exec calls, so a check for 0 after several calls covers the earlier
        // ones too.
        int runs = 0;
        void *load_options = nullptr;
        uint32_t load_options_size = 0;
        // Starts as EFI_SUCCESS, so a test that expects EFI_NOT_FOUND passes only if the child
        // really did the lookup.
        EFI_STATUS initrd_lookup = EFI_SUCCESS;
        fake::LoadFile2Result initrd;
    } child;
    // Returned by the start hook, so it has to be set before exec.
    EFI_STATUS child_status = EFI_SUCCESS;

    void SetUp() override {
        fw.bind(ST, BS, RT);
        // The child image is served from the test's own bytes.
        fw.on_load_image = [this](fake::LoadImageCall &call, EFI_HANDLE *out) {
            fake::ImageSpec spec;
            spec.parent = call.parent;
            spec.image_base = kernel.data();
            spec.image_size = kernel.size();
            if (call.device_path)
                spec.file_path = *call.device_path;
            *out = fw.make_image(spec);
            return EFI_SUCCESS;
        };
        // The initrd has to be read in here, because the provider exists only while the child runs
        // and is gone once tovan_exec returns.
        fw.on_start_image = [this](EFI_HANDLE image) {
            child.runs++;
            EFI_LOADED_IMAGE_PROTOCOL *li = fw.loaded_image(image);
            child.load_options = li->LoadOptions;
            child.load_options_size = li->LoadOptionsSize;
            // LocateDevicePath moves the pointer it is given along the path, so it gets a pointer
            // of its own into a copy and the shared path stays as it is.
            fake::DevicePath copy = initrd_path();
            EFI_DEVICE_PATH_PROTOCOL *dp = copy.get();
            EFI_HANDLE h = nullptr;
            child.initrd_lookup = BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &dp, &h);
            if (child.initrd_lookup == EFI_SUCCESS)
                child.initrd = fake::load_file2(fw, initrd_path());
            return child_status;
        };
    }

    // Without initrd_bytes the initrd is passed as a zeroed iovec, not as a null pointer.
    EFI_STATUS exec(const CHAR16 *cmdline, std::vector<uint8_t> *initrd_bytes = nullptr) {
        struct iovec k = kernel_iov();
        struct iovec i = {};
        if (initrd_bytes)
            i = { initrd_bytes->data(), initrd_bytes->size() };
        return tovan_exec(fw.image, cmdline, &k, &i);
    }

    // After every return the firmware holds neither the child nor the provider.
    void expect_clean() {
        // A LoadImage call that gave no image needs no unload, so only calls with an image count.
        // Both lists grow over the whole test, so one check at the end covers each exec before it.
        size_t loaded = 0;
        for (auto &l : fw.load_image_calls)
            loaded += l.image != nullptr;
        EXPECT_EQ(fw.unload_image_calls.size(), loaded);
        EXPECT_TRUE(fw.handles_with(EFI_LOAD_FILE2_PROTOCOL_GUID).empty());
        EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
    }
};

TEST_F(TovanTest, StartsChildWithLoadOptionsAndInitrd) {
    std::vector<uint8_t> initrd = { 1, 2, 3, 4, 5, 6, 7 };
    const CHAR16 cmdline[] = u"ab";

    EXPECT_EQ(exec(cmdline, &initrd), EFI_SUCCESS);

    ASSERT_EQ(fw.load_image_calls.size(), 1u);
    const fake::LoadImageCall &call = fw.load_image_calls[0];
    EXPECT_FALSE(call.boot_policy);
    EXPECT_EQ(call.parent, fw.image);
    // The firmware receives the kernel bytes from memory; the vendor media path checked below only
    // names them and leads to no file.
    EXPECT_EQ(call.source, kernel);
    ASSERT_TRUE(call.device_path);
    EXPECT_EQ(*call.device_path, fake::DevicePath().vendor_media(kernel_image_media_guid));

    EXPECT_EQ(child.runs, 1);
    EXPECT_EQ(child.load_options, (void *)cmdline) << "the command line is handed over in place";
    // Two characters and the terminating NUL at two bytes each: 3 * 2 = 6.
    EXPECT_EQ(child.load_options_size, 6u);
    // The size query comes first and is answered with EFI_BUFFER_TOO_SMALL, which is the normal
    // reply by the LoadFile2 convention. The read that follows has to succeed.
    EXPECT_EQ(child.initrd.size_status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(child.initrd.status, EFI_SUCCESS);
    EXPECT_EQ(child.initrd.data, initrd);

    // A child that returns success still counts as a failed start.
    EXPECT_NE(fw.console_utf8().find("src/boot/tovan.cpp:"), std::string::npos);
    EXPECT_NE(fw.console_utf8().find("@tovan_exec: Error starting kernel image: Success"), std::string::npos);
    expect_clean();
}

TEST_F(TovanTest, WithoutInitrdOrCommandLine) {
    EXPECT_EQ(exec(nullptr), EFI_SUCCESS);
    EXPECT_EQ(child.runs, 1);
    EXPECT_EQ(child.load_options, nullptr) << "load options stay as the firmware set them";
    EXPECT_EQ(child.initrd_lookup, EFI_NOT_FOUND);
    EXPECT_EQ(fw.calls(fake::Call::LocateDevicePath), 1u) << "only the child's own lookup";
    expect_clean();
}

TEST_F(TovanTest, ChildStatusIsReturned) {
    child_status = EFI_ACCESS_DENIED;
    EXPECT_EQ(exec(u"x"), EFI_ACCESS_DENIED);
    EXPECT_NE(fw.console_utf8().find("Error starting kernel image: Access denied"), std::string::npos)
            << fw.console_utf8();
    expect_clean();
}

TEST_F(TovanTest, BadKernelImages) {
    // Each case below starts again from these bytes, so it carries a single defect and no
    // leftovers from the case before.
    auto good = kernel_image();
    struct Case {
        const char *what;
        std::vector<uint8_t> img;
    };
    std::vector<Case> cases;
    cases.push_back({ "IA-32 machine", kernel_image(0x014c) });
    auto img = good;
    img[0] = 'X';
    cases.push_back({ "no MZ", img });
    img = good;
    // The DOS header is 0x40 bytes long, so 0x3f is the largest offset that still overlaps it.
    put32(img, 0x3c, 0x3f);
    cases.push_back({ "e_lfanew 0x3f", img });
    img = good;
    put32(img, 0x3c, 0x7ffffff0);
    cases.push_back({ "e_lfanew outside the kernel", img });
    // Counted from a PE header at 0x80, the signature and file header take 24 bytes, so the 0x40
    // bytes kept end 40 bytes into the optional header.
    cases.push_back({ "cut in the optional header", std::vector<uint8_t>(good.begin(), good.begin() + 0x80 + 0x40) });

    for (auto &c : cases) {
        // Without the reset, the message of the first case would satisfy the search in the later
        // ones.
        fw.con_out.reset_record();
        kernel = c.img;
        EXPECT_EQ(exec(u"x"), EFI_LOAD_ERROR) << c.what;
        EXPECT_NE(fw.console_utf8().find("@tovan_exec: Bad kernel image: Load error"), std::string::npos) << c.what;
    }
    // Bad headers are refused before the firmware is asked to load anything.
    EXPECT_TRUE(fw.load_image_calls.empty());
    EXPECT_TRUE(fw.leak_free()) << fw.ledger_report();
}

TEST_F(TovanTest, PathChoice) {
    const uint16_t x64 = 0x8664;
    std::vector<uint8_t> overlong = compat_record(1, 8, x64, 0x100);
    // Byte 1 is the record's length. The record now claims 9 bytes where the section holds 8, so
    // the walk must stop instead of reading past the end.
    overlong[1] = 9;
    struct Case {
        const char *what;
        std::vector<uint8_t> img;
        bool loader;
    } cases[] = {
        { "image version 0 with x86-64", kernel_image(x64, 0), false },
        { "machine 0 without .compat", kernel_image(0, 1), false },
        { "machine 0, first record type 0", kernel_image(0, 1, compat_record(0, 8, x64, 0x100)), false },
        { "machine 0, x86-64 entry 0 ends the walk",
          kernel_image(0, 1, concat({ compat_record(1, 8, x64, 0), compat_record(1, 8, x64, 0x100) })), false },
        { "machine 0, record longer than what is left", kernel_image(0, 1, overlong), false },
        { "machine 0, IA-32 entry only", kernel_image(0, 1, compat_record(1, 8, 0x014c, 0x100)), false },
        { "machine 0, other record stepped over",
          kernel_image(0, 1, concat({ compat_record(2, 12, 0, 0), compat_record(1, 8, x64, 0x100) })), true },
        { "x86-64 never reads .compat", kernel_image(x64, 1, compat_record(0, 8, 0, 0)), true },
    };
    for (auto &c : cases) {
        kernel = c.img;
        // The call list keeps growing over the cases, so each one is measured against the count
        // before it.
        size_t loads = fw.load_image_calls.size();
        EFI_STATUS r = exec(u"x");
        if (c.loader) {
            EXPECT_EQ(fw.load_image_calls.size(), loads + 1) << c.what;
            EXPECT_EQ(r, EFI_SUCCESS) << c.what;
        } else {
            // The handover path refuses these small images (shorter than 4096 bytes).
            EXPECT_EQ(fw.load_image_calls.size(), loads) << c.what;
            EXPECT_EQ(r, EFI_LOAD_ERROR) << c.what;
        }
    }
    expect_clean();
}

// compat_entry is called through a plain function pointer and cannot capture test state, so it
// leaves its arguments in these variables.
EFI_HANDLE compat_image;
EFI_SYSTEM_TABLE *compat_system_table;
EFI_STATUS EFIAPI compat_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
    compat_image = image;
    compat_system_table = st;
    // Differs from the EFI_UNSUPPORTED of the start hook, so the test can tell which of the two
    // statuses tovan_exec passed on.
    return EFI_ABORTED;
}

TEST_F(TovanTest, CompatEntryWhenFirmwareCannotStartTheImage) {
    // Used both in the .compat record and in the ImageBase calculation. The two must agree, or the
    // computed address misses compat_entry.
    const uint32_t entry = 0x240;
    kernel = kernel_image(0, 1, compat_record(1, 8, 0x8664, entry));
    EFI_HANDLE child_handle = nullptr;
    // Replaces the hook from SetUp, so child is not filled in this test.
    fw.on_start_image = [&](EFI_HANDLE image) {
        child_handle = image;
        // Place the "image" so that ImageBase + entry is our host function.
        fw.loaded_image(image)->ImageBase = (uint8_t *)(void *)compat_entry - entry;
        // This status makes tovan_exec call the .compat entry itself, with the child's handle and
        // the system table.
        return EFI_UNSUPPORTED;
    };
    EXPECT_EQ(exec(u"x"), EFI_ABORTED);
    EXPECT_EQ(compat_image, child_handle);
    EXPECT_EQ(compat_system_table, ST);
    EXPECT_NE(fw.console_utf8().find("Error starting kernel image: Aborted"), std::string::npos);

    // An entry outside the image is refused before anything is loaded.
    kernel = kernel_image(0, 1, compat_record(1, 8, 0x8664, 0x7fff0000));
    size_t loads = fw.load_image_calls.size();
    EXPECT_EQ(exec(u"x"), EFI_LOAD_ERROR);
    EXPECT_EQ(fw.load_image_calls.size(), loads);
}

TEST_F(TovanTest, CompatTableOutsideTheKernelIsIgnored) {
    Spec s{ .machine = 0, .sections = { section(".text", "code"), section(".compat", compat_record(1, 8, 0x8664, 0x100)) } };
    // Changed before build(), so the section header points at 0x100000 although the image is far
    // smaller. The table must be skipped, not read.
    s.sections[1].virtual_address = 0x100000;   // beyond the kernel bytes
    kernel = build(s);
    EXPECT_EQ(exec(u"x"), EFI_LOAD_ERROR) << "no usable record: handover path (refuses a short image)";
    EXPECT_TRUE(fw.load_image_calls.empty());
}

TEST_F(TovanTest, InitrdAlreadyServedByAnotherImage) {
    fake::LoadFile2Server other(fw, { 9, 9 });
    // Holds the initrd path before exec, so the second registration has to be refused.
    other.install(initrd_path());
    std::vector<uint8_t> initrd = { 1 };

    EXPECT_EQ(exec(u"x", &initrd), EFI_ALREADY_STARTED);
    EXPECT_EQ(child.runs, 0);
    // The provider is registered after LoadImage, so the refusal comes with a loaded child that
    // must be unloaded again.
    EXPECT_EQ(fw.load_image_calls.size(), 1u);
    EXPECT_EQ(fw.unload_image_calls.size(), 1u);
    EXPECT_NE(fw.console_utf8().find("Error registering initrd: Already started"), std::string::npos);
    // The one provider left is the other server's. expect_clean() would reject it and is not used
    // here.
    EXPECT_EQ(fw.handles_with(EFI_LOAD_FILE2_PROTOCOL_GUID).size(), 1u);
}

// Each case fails one firmware call on the way to the start. A lookup that fails with
// EFI_DEVICE_ERROR is reported as "Already started": only a clear "not found" lets the
// registration go on.
TEST_F(TovanTest, FailuresAfterLoadImageCleanUp) {
    std::vector<uint8_t> initrd = { 1, 2 };
    struct Case {
        fake::Call call;
        EFI_STATUS status;
        const char *message;
        uint64_t after;
    } cases[] = {
        { fake::Call::LoadImage, EFI_SECURITY_VIOLATION, "Error loading kernel image: Security violation", 0 },
        { fake::Call::HandleProtocol, EFI_UNSUPPORTED, "Error getting kernel loaded image protocol: Unsupported", 0 },
        { fake::Call::LocateDevicePath, EFI_DEVICE_ERROR, "Error registering initrd: Already started", 0 },
        { fake::Call::InstallMultipleProtocolInterfaces, EFI_OUT_OF_RESOURCES,
          "Error registering initrd: Out of resources", 0 },
    };
    for (auto &c : cases) {
        fw.con_out.reset_record();
        fw.fail(c.call, c.status, c.after);
        EFI_STATUS r = exec(u"x", &initrd);
        // A failure left active would also hit the next case; a failing LoadImage, for example,
        // would hide the HandleProtocol case.
        fw.clear_failures();
        // Only an error is required, since the returned status need not be the injected one, as
        // the lookup case shows.
        EXPECT_TRUE(EFI_ERROR(r)) << c.message;
        EXPECT_NE(fw.console_utf8().find(c.message), std::string::npos) << fw.console_utf8();
        EXPECT_EQ(child.runs, 0) << c.message;
    }
    // Every child that was loaded was unloaded, and no provider or pool block is left.
    expect_clean();
}

TEST_F(TovanTest, ProviderWhoseRemovalFailsStaysInstalled) {
    std::vector<uint8_t> initrd = { 1, 2 };
    fw.fail(fake::Call::UninstallMultipleProtocolInterfaces, EFI_ACCESS_DENIED);
    exec(u"x", &initrd);
    EXPECT_EQ(fw.handles_with(EFI_LOAD_FILE2_PROTOCOL_GUID).size(), 1u);
    // The installed interface lies inside this pool block. Freeing it while the firmware still
    // lists the interface would leave a dangling pointer.
    EXPECT_EQ(fw.live_pool().size(), 1u) << "the provider record is kept with it";
}

TEST(InitrdLoadFile2, Answers) {
    std::vector<uint8_t> bytes = { 'a', 'b', 'c', 'd', 'e' };
    // The provider is found through This, which points at its load_file member; the initrd's
    // address and length follow it in the record.
    InitrdProvider p = { { initrd_load_file2 }, (uint64_t)(uintptr_t)bytes.data(), bytes.size() };
    InitrdProvider empty = { { initrd_load_file2 }, 0, 0 };
    EFI_LOAD_FILE2_PROTOCOL *lf = &p.load_file, *none = &empty.load_file;
    fake::DevicePath path = initrd_path();
    EFI_DEVICE_PATH_PROTOCOL *fp = path.get();

    struct Case {
        const char *what;
        EFI_LOAD_FILE2_PROTOCOL *This;
        EFI_DEVICE_PATH_PROTOCOL *file_path;
        BOOLEAN boot_policy;
        bool size_given;
        // 99 serves as a marker: where size_out is 99 too, the call must have failed without
        // writing the size. A size above the 8 bytes of buf is only usable in cases that must end
        // before the copy.
        UINTN size_in;
        bool buffer;
        EFI_STATUS status;
        UINTN size_out;
    } cases[] = {
        { "null BufferSize", lf, fp, false, false, 0, true, EFI_INVALID_PARAMETER, 0 },
        { "null FilePath", lf, nullptr, false, true, 99, true, EFI_INVALID_PARAMETER, 99 },
        { "null This", nullptr, fp, false, true, 99, true, EFI_INVALID_PARAMETER, 99 },
        { "BootPolicy", lf, fp, true, true, 99, true, EFI_UNSUPPORTED, 99 },
        { "empty initrd", none, fp, false, true, 99, true, EFI_NOT_FOUND, 99 },
        { "null buffer", lf, fp, false, true, 99, false, EFI_BUFFER_TOO_SMALL, 5 },
        { "one byte short", lf, fp, false, true, 4, true, EFI_BUFFER_TOO_SMALL, 5 },
        { "exact", lf, fp, false, true, 5, true, EFI_SUCCESS, 5 },
        { "more room", lf, fp, false, true, 8, true, EFI_SUCCESS, 5 },
    };
    for (const Case &c : cases) {
        uint8_t buf[8];
        // 0xee occurs nowhere in the initrd bytes, so any byte written shows up.
        std::memset(buf, 0xee, sizeof(buf));
        UINTN size = c.size_in;
        EFI_STATUS r = initrd_load_file2(c.This, c.file_path, c.boot_policy, c.size_given ? &size : nullptr,
                                         c.buffer ? buf : nullptr);
        EXPECT_EQ(r, c.status) << c.what;
        if (c.size_given)
            EXPECT_EQ(size, c.size_out) << c.what;
        if (r == EFI_SUCCESS) {
            EXPECT_EQ(std::memcmp(buf, bytes.data(), 5), 0) << c.what;
            EXPECT_EQ(buf[5], 0xee) << c.what << ": bytes past the initrd are untouched";
        } else {
            // A refused call must leave the caller's buffer alone, even when it reports the needed
            // size.
            EXPECT_EQ(buf[0], 0xee) << c.what;
        }
    }
}

TEST(ValidatePayload, ComparesIdentity) {
    fake::DevicePath path = fake::DevicePath().vendor_media(kernel_image_media_guid);
    fake::DevicePath copy = path;
    // Both buffers hold the same 16 zero bytes, so only the address can tell them apart.
    uint8_t kernel[16] = {}, other[16] = {};
    ValidatorContext ctx = { kernel, sizeof(kernel), path.get() };

    // A null payload of length 0 is accepted as long as the path pointer is the one in the
    // context.
    EXPECT_TRUE(validate_payload(&ctx, path.get(), nullptr, 0));
    EXPECT_TRUE(validate_payload(&ctx, path.get(), kernel, sizeof(kernel)));
    EXPECT_FALSE(validate_payload(&ctx, path.get(), other, sizeof(other)));
    // The right buffer with 15 instead of 16 bytes is refused: address and length must both match.
    EXPECT_FALSE(validate_payload(&ctx, path.get(), kernel, sizeof(kernel) - 1));
    EXPECT_FALSE(validate_payload(&ctx, copy.get(), nullptr, 0)) << "an equal copy at another address";
    EXPECT_FALSE(validate_payload(&ctx, copy.get(), kernel, sizeof(kernel)));
}

TEST(InitrdMediaPath, Bytes) {
    // The vendor media node takes 4 header bytes and a 16-byte GUID, and the end node 4 more,
    // which makes 24. Comparing raw bytes also catches padding between the nodes.
    EXPECT_EQ(std::vector<uint8_t>((const uint8_t *)&initrd_media_path, (const uint8_t *)&initrd_media_path + 24),
              initrd_path().bytes());
}

} // namespace
