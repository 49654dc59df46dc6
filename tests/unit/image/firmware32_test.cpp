// The EFI stub's firmware accessors on 32-bit firmware: a set of IA-32 firmware tables in host
// memory below 4 GiB, whose every function slot holds a tag naming its own offset, and a host
// stand-in for the thunk that records the function and the eight slots. The accessors must read
// the IA-32 offsets of the UEFI layouts, split 64-bit values into two slots, widen the 32-bit
// status and zero-extend native-width outputs.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <vector>

#include "config-table.h"
#include "platform-protocols.h"
#include "stub-firmware.h"

namespace {

// The three parts occupy separate bits, so one comparison checks both the table and the offset:
// slot 0x20 of table BS holds 0xf0010020. Offsets must stay below 0x10000, or they would run into
// the table id.
constexpr uint32_t TAG = 0xf0000000;   // a function "address": TAG | table id << 16 | offset
// Numbering starts at 1 and runs on to PROTOCOL at 4. PROTOCOL serves for every protocol
// interface, since one tagged page can stand for each of them in turn.
enum : uint32_t { BS = 1, RT, CON_OUT, PROTOCOL };

// All members are static because the hook is installed as a plain function with no object behind
// it. The state therefore outlives a test, and the fixture's SetUp resets it.
struct Thunk {
    static inline uint64_t function;
    static inline std::vector<uint64_t> slots;
    static inline uint32_t result;
    // Plays the firmware's side of a call by writing outputs through the pointers found in the
    // slots. Left empty, the call writes nothing and just returns the result.
    static inline std::function<void(const uint64_t *)> effect;
    static uint32_t call(uint64_t f, const uint64_t args[8]) {
        function = f;
        // The slots are copied, so a test can still inspect them after the accessor has returned.
        // This happens before the effect runs, so they show what the accessor passed in.
        slots.assign(args, args + 8);
        if (effect)
            effect(args);
        return result;
    }
};

// Each test gets its own 64 KiB mapping, with one 4 KiB page per table, and the stub's globals
// pointed at it. Tests add further IA-32 records inside the protocol page, from offset 0x100 up,
// beyond its tagged slots.
struct Firmware32 : testing::Test {
    uint8_t *low = nullptr;
    // These point into the mapping at low and own nothing; only low is unmapped.
    uint8_t *st = nullptr, *bs = nullptr, *rt = nullptr, *con_out = nullptr, *protocol = nullptr, *tables = nullptr;

    // Fills the half-open range from..to, one 4-byte slot at a time, as function pointers are 4
    // bytes wide on IA-32.
    static void fill_tags(uint8_t *table, uint32_t id, uint32_t from, uint32_t to) {
        for (uint32_t at = from; at < to; at += 4) {
            const uint32_t tag = TAG | id << 16 | at;
            memcpy(table + at, &tag, 4);
        }
    }
    // Stores the low 32 bits and drops the rest without a check. An address passed here must lie
    // below 4 GiB, which holds for everything inside the fixture's mapping.
    void put32(uint8_t *at, uint64_t v) {
        const uint32_t u = (uint32_t)v;
        memcpy(at, &u, 4);
    }
    static uint64_t low_address(const void *p) { return (uint64_t)(uintptr_t)p; }

    void SetUp() override {
        // MAP_32BIT keeps the mapping in low memory, so each address in it fits the 4-byte pointer
        // fields of the tables. Anonymous pages start zeroed, so fields that no test sets read as
        // 0.
        void *m = mmap(nullptr, 0x10000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        // A failure here leaves low null, and the destructor then skips munmap.
        ASSERT_NE(m, MAP_FAILED);
        low = (uint8_t *)m;
        st = low;
        bs = low + 0x1000;
        rt = low + 0x2000;
        con_out = low + 0x3000;
        protocol = low + 0x4000;
        tables = low + 0x5000;
        const uint64_t signature = EFI_SYSTEM_TABLE_SIGNATURE;
        memcpy(st, &signature, 8);
        // Offsets of the IA-32 system table: console output at 0x2c, runtime services at 0x38,
        // boot services at 0x3c, configuration table at 0x44. The entry count at 0x40 stays 0
        // until a test sets it.
        put32(st + 0x2c, low_address(con_out));
        put32(st + 0x38, low_address(rt));
        put32(st + 0x3c, low_address(bs));
        put32(st + 0x44, low_address(tables));
        // The boot and runtime services tables begin with a 24-byte header, so their first
        // function slot is at 0x18. The console and protocol interfaces have no such header, and
        // their tags start at 0.
        fill_tags(bs, BS, 0x18, 0x100);
        fill_tags(rt, RT, 0x18, 0x60);
        fill_tags(con_out, CON_OUT, 0, 0x40);
        fill_tags(protocol, PROTOCOL, 0, 0x80);
        efi_system_table = (EFI_SYSTEM_TABLE *)st;
        firmware_is_64bit = 0;
        // Both flags must be clear before each test, because boot service accessors refuse to call
        // the firmware once ExitBootServices has been tried.
        exit_boot_services_called = boot_services_exited = false;
        stub_host_call_32bit = Thunk::call;
        Thunk::function = 0;
        Thunk::slots.clear();
        Thunk::result = 0;
        Thunk::effect = nullptr;
    }
    // Puts the globals back to 64-bit firmware with no hook and no system table, so tests outside
    // this fixture do not see pointers into the unmapped page.
    ~Firmware32() override {
        firmware_is_64bit = 1;
        stub_host_call_32bit = nullptr;
        efi_system_table = nullptr;
        exit_boot_services_called = boot_services_exited = false;
        if (low)
            munmap(low, 0x10000);
    }
};

TEST(StatusWidening, Bit31MovesToBit63) {
    const struct {
        uint32_t s32;
        EFI_STATUS s64;
    } cases[] = {
        {0, EFI_SUCCESS},
        {0x80000005, EFI_BUFFER_TOO_SMALL},
        {0x8000000e, EFI_NOT_FOUND},
        {0x00000004, 4},   // a warning stays as it is
    };
    // Each pair is checked in both directions. 0x80000005 becomes 0x8000000000000005: the error
    // bit moves to the top and the code in the low bits stays.
    for (const auto &c : cases) {
        EXPECT_EQ(status_from_32(c.s32), c.s64) << std::hex << c.s32;
        EXPECT_EQ(status_to_32(c.s64), c.s32) << std::hex << c.s64;
    }
}

// Only the called address is compared here; argument values are dummies. The thunk returns 0 and
// writes no outputs, so even Exit comes back to the test.
TEST_F(Firmware32, EachAccessorCallsItsIa32Slot) {
    auto *p = protocol;
    const struct Case {
        const char *name;
        uint32_t table, offset;
        std::function<void()> call;
    } cases[] = {
        {"AllocatePages", BS, 0x20, [] { uint64_t a = 0; (void)efi_allocate_pages(AllocateAnyPages, EfiLoaderData, 1, &a); }},
        {"FreePages", BS, 0x24, [] { (void)efi_free_pages(0x1000, 1); }},
        {"GetMemoryMap", BS, 0x28, [] { UINTN s = 0, k, d; uint32_t v; (void)efi_get_memory_map(&s, nullptr, &k, &d, &v); }},
        {"AllocatePool", BS, 0x2c, [] { void *b; (void)efi_allocate_pool(EfiLoaderData, 16, &b); }},
        {"FreePool", BS, 0x30, [] { (void)efi_free_pool((void *)0x1000); }},
        {"HandleProtocol", BS, 0x58, [] { void *i; (void)efi_handle_protocol((EFI_HANDLE)0x10, EFI_LOADED_IMAGE_PROTOCOL_GUID, &i); }},
        {"LocateDevicePath", BS, 0x68, [] { EFI_DEVICE_PATH_PROTOCOL *d = nullptr; EFI_HANDLE h; (void)efi_locate_device_path(EFI_LOAD_FILE2_PROTOCOL_GUID, &d, &h); }},
        {"InstallConfigurationTable", BS, 0x6c, [] { (void)efi_install_configuration_table(EFI_DXE_SERVICES_TABLE_GUID, nullptr); }},
        {"Exit", BS, 0x78, [] { efi_exit((EFI_HANDLE)0x10, EFI_LOAD_ERROR); }},
        {"LocateProtocol", BS, 0xac, [] { void *i; (void)efi_locate_protocol(EFI_TCG2_PROTOCOL_GUID, &i); }},
        {"GetVariable", RT, 0x30, [] { UINTN n = 0; (void)efi_get_variable(u"x", EFI_GLOBAL_VARIABLE_GUID, nullptr, &n, nullptr); }},
        {"OutputString", CON_OUT, 0x04, [] { con_out_output_string(u"x"); }},
        {"SetMemoryAttributes", PROTOCOL, 0x04, [p] { (void)memory_attribute_set((EFI_MEMORY_ATTRIBUTE_PROTOCOL *)p, 0, 0, 0); }},
        {"ClearMemoryAttributes", PROTOCOL, 0x08, [p] { (void)memory_attribute_clear((EFI_MEMORY_ATTRIBUTE_PROTOCOL *)p, 0, 0, 0); }},
        {"GetMemorySpaceDescriptor", PROTOCOL, 0x28, [p] { EFI_GCD_MEMORY_SPACE_DESCRIPTOR d; (void)dxe_get_memory_space_descriptor((EFI_DXE_SERVICES *)p, 0, &d); }},
        {"SetMemorySpaceAttributes", PROTOCOL, 0x2c, [p] { (void)dxe_set_memory_space_attributes((EFI_DXE_SERVICES *)p, 0, 0, 0); }},
        {"AllowUnacceptedMemory", PROTOCOL, 0x00, [p] { (void)memory_acceptance_allow((EFI_MEMORY_ACCEPTANCE_PROTOCOL *)p); }},
        {"ConvertTextToDevicePath", PROTOCOL, 0x04, [p] { (void)text_to_device_path((EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *)p, u"x"); }},
        {"OpenVolume", PROTOCOL, 0x08, [p] { EFI_FILE_PROTOCOL *f; (void)simple_fs_open_volume((EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)p, &f); }},
        {"Open", PROTOCOL, 0x08, [p] { EFI_FILE_PROTOCOL *f; (void)file_open((EFI_FILE_PROTOCOL *)p, &f, u"x", 1, 0); }},
        {"Close", PROTOCOL, 0x0c, [p] { (void)file_close((EFI_FILE_PROTOCOL *)p); }},
        {"Read", PROTOCOL, 0x14, [p] { UINTN n = 0; (void)file_read((EFI_FILE_PROTOCOL *)p, &n, nullptr); }},
        {"GetInfo", PROTOCOL, 0x24, [p] { UINTN n = 0; (void)file_get_info((EFI_FILE_PROTOCOL *)p, EFI_FILE_INFO_GUID, &n, nullptr); }},
        {"LoadFile", PROTOCOL, 0x00, [p] { UINTN n = 0; (void)load_file2_load((EFI_LOAD_FILE2_PROTOCOL *)p, nullptr, false, &n, nullptr); }},
        {"Tcg2HashLogExtendEvent", PROTOCOL, 0x08, [p] { (void)tcg2_hash_log_extend_event((EFI_TCG2_PROTOCOL *)p, 0, 0, 0, nullptr); }},
        {"CcHashLogExtendEvent", PROTOCOL, 0x08, [p] { (void)cc_hash_log_extend_event((EFI_CC_MEASUREMENT_PROTOCOL *)p, 0, 0, 0, nullptr); }},
        {"MapPcrToMrIndex", PROTOCOL, 0x0c, [p] { uint32_t i; (void)cc_map_pcr_to_mr_index((EFI_CC_MEASUREMENT_PROTOCOL *)p, 9, &i); }},
        // Last: from the first ExitBootServices on the other boot services refuse.
        {"ExitBootServices", BS, 0x80, [] { (void)efi_exit_boot_services((EFI_HANDLE)0x10, 7); }},
    };
    for (const Case &c : cases) {
        // Cleared before each case so that an accessor which never reaches the thunk fails,
        // instead of passing on the address left by the case before it.
        Thunk::function = 0;
        c.call();
        // For GetVariable the expected value is 0xf0020030: table RT is 2 and the slot is at 0x30.
        EXPECT_EQ(Thunk::function, TAG | c.table << 16 | c.offset) << c.name;
    }
    Thunk::function = 0;
    void *block;
    // The last case has just called ExitBootServices. From then on the accessor must return an
    // error by itself, without entering the firmware; the function still being 0 below shows that
    // for both calls.
    EXPECT_EQ(efi_allocate_pool(EfiLoaderData, 16, &block), EFI_UNSUPPORTED);
    con_out_output_string(u"x");
    EXPECT_EQ(Thunk::function, 0u) << "a boot service called after ExitBootServices";
    UINTN size = 0, key, descriptor_size;
    uint32_t version;
    (void)efi_get_memory_map(&size, nullptr, &key, &descriptor_size, &version);
    // ExitBootServices fails when its map key is stale, and the caller then has to fetch the map
    // again for a new key. Refusing this call would make that retry impossible.
    EXPECT_EQ(Thunk::function, TAG | BS << 16 | 0x28) << "GetMemoryMap stays allowed";
}

TEST_F(Firmware32, SlotsAndResults) {
    // A 64-bit value takes two slots, low half first; pointers and native words take one.
    auto *attribute = (EFI_MEMORY_ATTRIBUTE_PROTOCOL *)protocol;
    (void)memory_attribute_set(attribute, 0x123456789, 0x2000, EFI_MEMORY_RO);
    // 0x123456789 is split into 0x23456789 and 0x1. The values 0x2000 and 0x20000 fit in 32 bits
    // but still take a zero high slot each. With the interface pointer that makes seven slots, and
    // the eighth must be zero.
    EXPECT_EQ(Thunk::slots, (std::vector<uint64_t>{low_address(protocol), 0x23456789, 0x1, 0x2000, 0, 0x20000, 0, 0}));

    // Exit narrows the status: the error bit lands in bit 31.
    efi_exit((EFI_HANDLE)0x44, EFI_LOAD_ERROR);
    EXPECT_EQ(Thunk::slots[0], 0x44u);
    // EFI_LOAD_ERROR is 0x8000000000000001 in 64 bits; plain truncation would pass 1, which is a
    // warning rather than an error.
    EXPECT_EQ(Thunk::slots[1], 0x80000001u);

    // A failure reaches the caller widened.
    Thunk::result = 0x8000000e;
    void *found = nullptr;
    EXPECT_EQ(efi_locate_protocol(EFI_TCG2_PROTOCOL_GUID, &found), EFI_NOT_FOUND);

    // Native-width outputs: the firmware writes 32 bits; the caller's 64-bit variable holds them
    // zero-extended, whatever it held before. The in-out size goes in as its low half.
    Thunk::result = 0;
    // Slot 2 is LocateProtocol's third argument, the address that receives the interface. Four
    // bytes are written there, as 32-bit firmware would do.
    Thunk::effect = [](const uint64_t *a) { *(uint32_t *)(uintptr_t)a[2] = 0x12345678; };
    // Starting from all ones exposes a stale upper half: without zero-extension the result would
    // be 0xffffffff12345678.
    found = (void *)~(uintptr_t)0;
    EXPECT_EQ(efi_locate_protocol(EFI_TCG2_PROTOCOL_GUID, &found), EFI_SUCCESS);
    EXPECT_EQ((uint64_t)(uintptr_t)found, 0x12345678u);
    // Buffer too small is the usual answer to a first sizing call, so the outputs have to reach
    // the caller even though the status is an error.
    Thunk::result = 0x80000005;
    Thunk::effect = [](const uint64_t *a) {
        uint32_t *size = (uint32_t *)(uintptr_t)a[0];
        // The caller's size is 0xffffffff00000040, and the firmware must see just the low half.
        EXPECT_EQ(*size, 0x40u);
        *size = 0x1230;
        *(uint32_t *)(uintptr_t)a[2] = 0x99;   // map key
        *(uint32_t *)(uintptr_t)a[3] = 48;     // descriptor size
        *(uint32_t *)(uintptr_t)a[4] = 1;      // version (a u32 on both widths)
    };
    UINTN size = 0xffffffff00000040, key = ~(UINTN)0, descriptor_size = ~(UINTN)0;
    uint32_t version = 0;
    EXPECT_EQ(efi_get_memory_map(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 0x1230u);
    EXPECT_EQ(key, 0x99u);
    EXPECT_EQ(descriptor_size, 48u);
    EXPECT_EQ(version, 1u);
}

TEST_F(Firmware32, TablesInTheirIa32Layout) {
    // Configuration entries of 20 bytes: a GUID and a 4-byte pointer.
    const EFI_GUID guids[3] = {EFI_DXE_SERVICES_TABLE_GUID, TOVAN_EFI_INITRD_MEDIA_GUID, EFI_TCG2_PROTOCOL_GUID};
    // Entry i starts at 20 * i with its pointer 16 bytes in, so entry 1 has its GUID at 20 and the
    // value 0x2000 at 36. Finding the second and third entries proves the stride; with 24-byte
    // entries both lookups would miss.
    for (uint32_t i = 0; i < 3; i++) {
        memcpy(tables + 20 * i, &guids[i], 16);
        put32(tables + 20 * i + 16, 0x1000 * (i + 1));
    }
    put32(st + 0x40, 3);
    EXPECT_EQ(config_table_count(), 3u);
    EXPECT_EQ(find_config_table(TOVAN_EFI_INITRD_MEDIA_GUID), 0x2000u);
    EXPECT_EQ(find_config_table(EFI_TCG2_PROTOCOL_GUID), 0x3000u);
    // A GUID that is not in the table yields 0 rather than an error.
    EXPECT_EQ(find_config_table(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID), 0u);

    // The firmware vendor pointer at 0x18; the loaded image's device handle and load options.
    put32(st + 0x18, 0xabcd00);
    EXPECT_EQ((uint64_t)(uintptr_t)firmware_vendor(), 0xabcd00u);
    uint8_t *image = protocol + 0x100;
    // In the IA-32 loaded image record the device handle is at 0x0c, the size of the load options
    // at 0x18 and their pointer at 0x1c.
    put32(image + 0x0c, 0x5150);
    put32(image + 0x18, 22);
    put32(image + 0x1c, 0x7000);
    const void *options;
    uint32_t size;
    loaded_image_load_options((const EFI_LOADED_IMAGE_PROTOCOL *)image, &options, &size);
    EXPECT_EQ((uint64_t)(uintptr_t)options, 0x7000u);
    EXPECT_EQ(size, 22u);
    EXPECT_EQ((uint64_t)(uintptr_t)loaded_image_device_handle((const EFI_LOADED_IMAGE_PROTOCOL *)image), 0x5150u);

    // The DXE memory-space descriptor: the four u64 and the type come from the IA-32 record.
    Thunk::effect = [](const uint64_t *a) {
        // The record pointer is in slot 2 because the 64-bit base address fills slots 0 and 1; DXE
        // services take no interface pointer in front.
        uint8_t *record = (uint8_t *)(uintptr_t)a[2];
        // In record order: base address, length, capabilities, attributes. The 4-byte type and
        // image handle follow at 32 and 36.
        const uint64_t fields[4] = {0x100000, 0x200000, 0xf, EFI_MEMORY_XP};
        memcpy(record, fields, 32);
        const uint32_t type = EfiGcdMemoryTypeSystemMemory, image_handle = 0xeeee;
        memcpy(record + 32, &type, 4);
        memcpy(record + 36, &image_handle, 4);
    };
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
    // A non-zero pattern makes any field the accessor leaves unwritten show up in the checks
    // below.
    memset(&d, 0xcc, sizeof d);
    EXPECT_EQ(dxe_get_memory_space_descriptor((EFI_DXE_SERVICES *)protocol, 0x123456789, &d), EFI_SUCCESS);
    EXPECT_EQ(Thunk::slots[0], 0x23456789u);
    EXPECT_EQ(Thunk::slots[1], 0x1u);
    EXPECT_EQ(d.BaseAddress, 0x100000u);
    EXPECT_EQ(d.Length, 0x200000u);
    EXPECT_EQ(d.Attributes, EFI_MEMORY_XP);
    EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
    // The record holds 0xeeee as its image handle, yet the caller gets null: the accessor does not
    // carry this field over, and clears it instead of leaving the 0xcc pattern.
    EXPECT_EQ(d.ImageHandle, nullptr);
}

} // namespace

// The accessors of the platform-state steps: their IA-32 slots (written out from the UEFI IA-32
// layouts, not derived), their argument slots, and the fields they read from IA-32 structures.
TEST_F(Firmware32, PlatformStateAccessors) {
    auto *p = protocol;
    const struct Case {
        const char *name;
        uint32_t table, offset;
        std::function<void()> call;
    } cases[] = {
        {"SetVariable", RT, 0x38, [] { (void)efi_set_variable(u"x", EFI_GLOBAL_VARIABLE_GUID, 7, 1, "\1"); }},
        {"CreateEvent", BS, 0x34, [] { EFI_EVENT e; (void)efi_create_timer_event(&e); }},
        {"SetTimer", BS, 0x38, [] { (void)efi_set_timer((EFI_EVENT)0x10, TimerRelative, 1); }},
        {"WaitForEvent", BS, 0x3c, [] { UINTN i; (void)efi_wait_for_two_events((EFI_EVENT)0x10, (EFI_EVENT)0x20, &i); }},
        {"CloseEvent", BS, 0x44, [] { (void)efi_close_event((EFI_EVENT)0x10); }},
        {"Stall", BS, 0x88, [] { (void)efi_stall(10); }},
        {"DisconnectController", BS, 0x94, [] { (void)efi_disconnect_controller((EFI_HANDLE)0x10); }},
        {"LocateHandleBuffer", BS, 0xa8, [] { UINTN n; EFI_HANDLE *h; (void)efi_locate_handle_buffer(EFI_PCI_IO_PROTOCOL_GUID, &n, &h); }},
        {"ReadKeyStroke", PROTOCOL, 0x04, [p] { EFI_INPUT_KEY k; (void)con_in_read_key((EFI_SIMPLE_TEXT_INPUT_PROTOCOL *)p, &k); }},
        {"GetRNG", PROTOCOL, 0x04, [p] { uint8_t b[8]; (void)rng_get_rng((EFI_RNG_PROTOCOL *)p, nullptr, 8, b); }},
        {"Pci.Read", PROTOCOL, 0x18, [p] { uint16_t v; (void)pci_io_config_read((PCI_IO_PROTOCOL *)p, 1, 2, 1, &v); }},
        {"Pci.Write", PROTOCOL, 0x1c, [p] { uint16_t v = 0; (void)pci_io_config_write((PCI_IO_PROTOCOL *)p, 1, 4, 1, &v); }},
        {"GetLocation", PROTOCOL, 0x38, [p] { UINTN s, b, d, f; (void)pci_io_get_location((PCI_IO_PROTOCOL *)p, &s, &b, &d, &f); }},
        {"Smbios.GetNext", PROTOCOL, 0x0c, [p] { uint16_t h = 0xfffe; uint8_t t = 1; SMBIOS_RECORD_HEADER *r; (void)smbios_get_next((SMBIOS_PROTOCOL *)p, &h, &t, &r); }},
        {"QueryMode", PROTOCOL, 0x00, [p] { EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *i; (void)gop_query_mode((EFI_GRAPHICS_OUTPUT_PROTOCOL *)p, 1, &i); }},
        {"SetMode", PROTOCOL, 0x04, [p] { (void)gop_set_mode((EFI_GRAPHICS_OUTPUT_PROTOCOL *)p, 1); }},
        {"Tcg2GetEventLog", PROTOCOL, 0x04, [p] { uint64_t l, e; BOOLEAN t; (void)tcg2_get_event_log((EFI_TCG2_PROTOCOL *)p, 2, &l, &e, &t); }},
        {"CcGetEventLog", PROTOCOL, 0x04, [p] { uint64_t l, e; BOOLEAN t; (void)cc_get_event_log((EFI_CC_MEASUREMENT_PROTOCOL *)p, 2, &l, &e, &t); }},
        {"get_all", PROTOCOL, 0x10, [p] { uint32_t n = 0; (void)apple_properties_get_all((APPLE_PROPERTIES_PROTOCOL *)p, nullptr, &n); }},
        {"set_os_version", PROTOCOL, 0x08, [p] { (void)apple_set_os_version((APPLE_SET_OS_PROTOCOL *)p, "v"); }},
        {"set_os_vendor", PROTOCOL, 0x0c, [p] { (void)apple_set_os_vendor((APPLE_SET_OS_PROTOCOL *)p, "v"); }},
    };
    // The same check as in EachAccessorCallsItsIa32Slot. No case here leaves boot services, so the
    // order of the cases does not matter.
    for (const Case &c : cases) {
        Thunk::function = 0;
        c.call();
        EXPECT_EQ(Thunk::function, TAG | c.table << 16 | c.offset) << c.name;
    }

    // The 64-bit trigger time takes two slots; the event array holds 4-byte events.
    (void)efi_set_timer((EFI_EVENT)0x10, TimerRelative, 0x100000002);
    // 0x100000002 arrives as 2 and then 1, after the event and the timer type, which take one slot
    // each.
    EXPECT_EQ(Thunk::slots, (std::vector<uint64_t>{0x10, TimerRelative, 2, 1, 0, 0, 0, 0}));
    Thunk::effect = [](const uint64_t *a) {
        const uint32_t *events = (const uint32_t *)(uintptr_t)a[1];
        EXPECT_EQ(a[0], 2u);
        EXPECT_EQ(events[0], 0x10u);
        // With 8-byte events this element would be the zero upper half of the first event.
        EXPECT_EQ(events[1], 0x20u);
        *(uint32_t *)(uintptr_t)a[2] = 1;
    };
    // The starting value differs from the 1 that the firmware writes, so an index that is not
    // copied back would be noticed.
    UINTN index = 7;
    EXPECT_EQ(efi_wait_for_two_events((EFI_EVENT)0x10, (EFI_EVENT)0x20, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 1u);
    Thunk::effect = nullptr;

    // Fields read from IA-32 structures: handle buffers, the PCI ROM, the graphics mode record,
    // the console input's key event, the properties version.
    const uint32_t handles[3] = {0x111, 0x222, 0x333};
    // Entry 2 is read at byte 8. A native 8-byte stride would read at byte 16, past the end of
    // this 12-byte array.
    EXPECT_EQ(handle_buffer_entry((const EFI_HANDLE *)handles, 2), (EFI_HANDLE)0x333);
    uint8_t *pci = protocol + 0x100;
    // The size is above 4 GiB on purpose: a 32-bit read would return 0x200. The field stays 8
    // bytes wide on IA-32, while the image pointer after it at 0x50 has 4.
    const uint64_t rom_size = 0x100000200;
    memcpy(pci + 0x48, &rom_size, 8);
    put32(pci + 0x50, 0xabc000);
    uint64_t size = 0;
    const void *image = nullptr;
    pci_io_rom((const PCI_IO_PROTOCOL *)pci, &size, &image);
    EXPECT_EQ(size, rom_size);
    EXPECT_EQ(image, (const void *)0xabc000);

    uint8_t *gop = protocol + 0x200, *mode = protocol + 0x300;
    // The mode pointer comes after three 4-byte function slots, at 0x0c, so the accessor has to
    // follow a 32-bit pointer to reach the mode record.
    put32(gop + 0x0c, low_address(mode));
    put32(mode + 0x00, 30);
    put32(mode + 0x04, 7);
    put32(mode + 0x08, 0x5000);
    // A framebuffer above 4 GiB shows that all 64 bits of the base are read, even with 32-bit
    // firmware.
    const uint64_t base = 0x180000000;
    memcpy(mode + 0x10, &base, 8);
    gop_mode_state state{};
    ASSERT_TRUE(gop_current_mode((EFI_GRAPHICS_OUTPUT_PROTOCOL *)gop, &state));
    EXPECT_EQ(state.max_mode, 30u);
    EXPECT_EQ(state.mode, 7u);
    EXPECT_EQ(state.info, (const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *)0x5000);
    EXPECT_EQ(state.framebuffer_base, base);

    uint8_t *input = protocol + 0x400;
    // The key event follows the two function slots of the input interface, reset and read key.
    put32(input + 0x08, 0x4444);
    EXPECT_EQ(con_in_wait_for_key((EFI_SIMPLE_TEXT_INPUT_PROTOCOL *)input), (EFI_EVENT)0x4444);
    put32(st + 0x24, low_address(input));
    EXPECT_EQ(con_in(), (EFI_SIMPLE_TEXT_INPUT_PROTOCOL *)input);

    uint8_t *properties = protocol + 0x500;
    put32(properties, 0x10000);
    put32(properties + 4, 0xdead);   // the next slot, not part of a 4-byte version
    // An 8-byte read would also take in the next slot and give 0xdead00010000.
    EXPECT_EQ(apple_properties_version((const APPLE_PROPERTIES_PROTOCOL *)properties), 0x10000u);
}
